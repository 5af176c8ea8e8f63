/* Atomic read-modify-write operations on 32-bit (pointer-sized) words, and spin locks
 * on a lock word that holds its own address while taken. Note the argument order of
 * the compare-and-exchange operations: the new value comes before the expected one. */
#ifndef ATOMIC_OPS_H
#define ATOMIC_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores uExchange if the word held uCompare; returns what the word held. */
uint32_t atomic_CompareAndExchange(volatile uint32_t* puDest, uint32_t uExchange,
                                   uint32_t uCompare);
uintptr_t atomic_CompareAndExchangeUP(volatile uintptr_t* puDest, uintptr_t uExchange,
                                      uintptr_t uCompare);
/* Adds (wrapping); returns the new value. */
uint32_t atomic_Add(volatile uint32_t* puDest, int nAdd);
/* Stores uVal; returns the old value. */
uint32_t atomic_Exchange(volatile uint32_t* puDest, uint32_t uVal);
/* Returns uCompare, word unchanged, if the word equals it; else adds and returns the
 * new value. */
uint32_t atomic_CompareOrAdd(volatile uint32_t* puDest, uint32_t uCompare, int nAdd);

/* Busy-waits until the word is 0, then stores the word's own address into it. No owner
 * check and no recursion: taking a lock one holds spins for ever. */
void atomic_spin_lock(volatile unsigned int* lock);
/* Stores 0, whoever calls it. */
void atomic_spin_unlock(volatile unsigned int* lock);

#ifdef __cplusplus
}

/* Holds a spin lock for one scope: the plain form for loaded code. The image's services
 * name a spin word as a SpinWordLock (service_locks.h) and hold it with ScopedLock, which
 * the compiler's thread-safety analysis checks. */
class SpinGuard {
 public:
  explicit SpinGuard(volatile unsigned int* word) : word_(word) { atomic_spin_lock(word_); }
  ~SpinGuard() { atomic_spin_unlock(word_); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  volatile unsigned int* word_;
};
#endif

#endif
