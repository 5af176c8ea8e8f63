/* Clang thread-safety annotations and the one scoped-guard template of the image.
 *
 * A lock becomes a capability type: a small class marked CAPABILITY whose lock() and
 * unlock() (and, for reader-writer locks, lock_shared() and unlock_shared()) are
 * annotated. Globals name the capability that guards them with GUARDED_BY, functions
 * that expect it held say REQUIRES. Code built with -Wthread-safety is then checked by
 * the compiler; other compilers see empty macros. */
#ifndef THREAD_SAFETY_H
#define THREAD_SAFETY_H

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(cap) THREAD_ANNOTATION(guarded_by(cap))
#define PT_GUARDED_BY(cap) THREAD_ANNOTATION(pt_guarded_by(cap))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

#ifdef __cplusplus
/* Holds a capability exclusively for one scope. */
template <class Lock>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ScopedLock() RELEASE() { lock_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& lock_;
};

/* Holds a reader-writer capability shared for one scope. */
template <class Lock>
class SCOPED_CAPABILITY ScopedSharedLock {
 public:
  explicit ScopedSharedLock(Lock& lock) ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.lock_shared();
  }
  ~ScopedSharedLock() RELEASE() { lock_.unlock_shared(); }
  ScopedSharedLock(const ScopedSharedLock&) = delete;
  ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

 private:
  Lock& lock_;
};

/* Raises a shared hold of a capability to an exclusive one for one scope and lowers
 * it again at the end; the capability type says how (upgrade() and downgrade()). */
template <class Lock>
class SCOPED_CAPABILITY ScopedUpgrade {
 public:
  explicit ScopedUpgrade(Lock& lock) RELEASE_SHARED(lock) ACQUIRE(lock) : lock_(lock) {
    lock_.upgrade();
  }
  ~ScopedUpgrade() RELEASE() { lock_.downgrade(); }
  ScopedUpgrade(const ScopedUpgrade&) = delete;
  ScopedUpgrade& operator=(const ScopedUpgrade&) = delete;

 private:
  Lock& lock_;
};
#endif

#endif /* THREAD_SAFETY_H */
