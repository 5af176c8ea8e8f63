// The locks of the platform services as capabilities the compiler's thread-safety analysis
// tracks. Each names a primitive that lives elsewhere (an exported spin word, a mutex inside
// a C record), so the primitive keeps its layout and its C interface; hold one for a scope
// with ScopedLock. Image-internal and C++ only: loaded code uses the C calls.
#ifndef SERVICE_LOCKS_H
#define SERVICE_LOCKS_H

#include "atomic_ops.h"
#include "thread_safety.h"
#include "velk.h"

// A spin word taken with atomic_spin_lock. Not recursive.
class CAPABILITY("mutex") SpinWordLock {
 public:
  // constexpr: a lock at namespace scope is ready before any constructor runs.
  explicit constexpr SpinWordLock(volatile unsigned int* word) : word_(word) {}
  SpinWordLock(const SpinWordLock&) = delete;
  SpinWordLock& operator=(const SpinWordLock&) = delete;

  void lock() ACQUIRE() { atomic_spin_lock(word_); }
  void unlock() RELEASE() { atomic_spin_unlock(word_); }

 private:
  volatile unsigned int* const word_;
};

// A velk recursive mutex. The analysis counts it as a plain mutex: no service takes one
// it already holds.
class CAPABILITY("mutex") VelkRecursiveMutex {
 public:
  explicit constexpr VelkRecursiveMutex(velk_rmutex2_t* mutex) : mutex_(mutex) {}
  VelkRecursiveMutex(const VelkRecursiveMutex&) = delete;
  VelkRecursiveMutex& operator=(const VelkRecursiveMutex&) = delete;

  void lock() ACQUIRE() { velk_rmutex_lock(mutex_); }
  void unlock() RELEASE() { velk_rmutex_unlock(mutex_); }

 private:
  velk_rmutex2_t* const mutex_;
};

#endif
