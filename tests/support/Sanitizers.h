// Whether the tests run under AddressSanitizer, which cannot work under a small address-space
// limit, or ThreadSanitizer; both own the fatal-signal handlers.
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

#if defined(__SANITIZE_THREAD__)
#define ZM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZM_UNDER_TSAN 1
#endif
#endif
#ifndef ZM_UNDER_TSAN
#define ZM_UNDER_TSAN 0
#endif
