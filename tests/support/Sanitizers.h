// Whether the tests run under AddressSanitizer, which owns the fatal-signal handlers and
// cannot work under a small address-space limit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZM_UNDER_ASAN 1
#endif
#endif
#ifndef ZM_UNDER_ASAN
#define ZM_UNDER_ASAN 0
#endif
