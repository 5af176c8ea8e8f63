// Add, exchange and compare-or-add, each a loop over compare-and-exchange, so they
// share its guarantees on every word.
#include "atomic_ops.h"

extern "C" uint32_t atomic_Add(volatile uint32_t* puDest, int nAdd) {
  for (;;) {
    uint32_t current = *puDest;
    uint32_t next = current + static_cast<uint32_t>(nAdd);
    if (atomic_CompareAndExchange(puDest, next, current) == current) return next;
  }
}

extern "C" uint32_t atomic_Exchange(volatile uint32_t* puDest, uint32_t uVal) {
  for (;;) {
    uint32_t current = *puDest;
    if (atomic_CompareAndExchange(puDest, uVal, current) == current) return current;
  }
}

extern "C" uint32_t atomic_CompareOrAdd(volatile uint32_t* puDest, uint32_t uCompare, int nAdd) {
  for (;;) {
    uint32_t current = *puDest;
    if (current == uCompare) return uCompare;
    uint32_t next = current + static_cast<uint32_t>(nAdd);
    if (atomic_CompareAndExchange(puDest, next, current) == current) return next;
  }
}
