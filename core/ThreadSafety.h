#pragma once

// clang's thread-safety attributes, for -Wthread-safety. Other compilers see
// nothing. A lock is a capability; a field names the lock that guards it, a
// function the locks it needs held (or must not hold) and those it takes or
// lets go, and clang then checks every access and every call against them.
//
//     Mutex m_mutex;
//     int m_count GUARDED_BY(m_mutex) = 0;
//     void bumpLocked() REQUIRES(m_mutex);
//
// The checks follow one function at a time: a lambda is a function of its
// own and knows nothing of the locks its maker holds, so a condition
// variable's predicate is written as a loop around the wait instead.
#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TAVRIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)
