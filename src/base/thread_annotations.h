// Clang's thread-safety attributes (checked by -Wthread-safety); nothing on other compilers.
// With libc++ and _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS (the clang build defines it),
// std::mutex, std::lock_guard and std::scoped_lock carry them, so fields name a plain mutex:
//   std::mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
#pragma once

#if defined(__clang__)
#define ORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex class).
#define CAPABILITY(x) ORVEL_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (a lock_guard class).
#define SCOPED_CAPABILITY ORVEL_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the given lock held.
#define GUARDED_BY(x) ORVEL_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only with the given lock held.
#define PT_GUARDED_BY(x) ORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks taken in this order.
#define ACQUIRED_BEFORE(...) ORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the lock held (and returning with it held).
#define REQUIRES(...) ORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes or releases the lock.
#define ACQUIRE(...) ORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function called without the lock held (it takes the lock itself).
#define EXCLUDES(...) ORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here.
#define ASSERT_CAPABILITY(x) ORVEL_THREAD_ANNOTATION(assert_capability(x))
// A function returning a reference to the given lock.
#define RETURN_CAPABILITY(x) ORVEL_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS ORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
