// Clang's thread-safety attributes, as macros that vanish for other
// compilers. With -Wthread-safety the compiler checks that every member
// marked GUARDED_BY(mu) is touched only with `mu` held, that a function
// marked REQUIRES(mu) is called only with it held and EXCLUDES(mu) only
// without it, and that scoped locks are released. Only platform::Mutex and
// platform::RecursiveMutex (platform/mutex.h) carry the capability: the
// standard library's mutexes are not annotated.
// See https://clang.llvm.org/docs/ThreadSafetyAnalysis.html
#pragma once

#if defined(__clang__)
#define ORBLIB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORBLIB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORBLIB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORBLIB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORBLIB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORBLIB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORBLIB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORBLIB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORBLIB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORBLIB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORBLIB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORBLIB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORBLIB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORBLIB_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORBLIB_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a member
// written before any other thread can see the object); say why at each use.
#define NO_THREAD_SAFETY_ANALYSIS ORBLIB_THREAD_ANNOTATION(no_thread_safety_analysis)
