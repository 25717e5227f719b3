// Lock annotations checked by clang's -Wthread-safety. Under other compilers they expand to
// nothing, so they cost nothing and only document. A member marked GUARDED_BY(mu) may be read
// or written only with mu held; a function marked REQUIRES(mu) must be called with mu held.
#pragma once

#if defined(__clang__)
#define JX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define JX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) JX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY JX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) JX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) JX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) JX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) JX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) JX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) JX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) JX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) JX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) JX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) JX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) JX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS JX_THREAD_ANNOTATION(no_thread_safety_analysis)
