// Compare-and-exchange and the spin lock. The DSP builds them on load-locked /
// store-conditional; here `lock cmpxchg` gives the same result without the retry a
// lost reservation costs. Sequentially consistent, so a successful exchange
// publishes the writes made before it.
#include "atomic_ops.h"

extern "C" uint32_t atomic_CompareAndExchange(volatile uint32_t* puDest, uint32_t uExchange,
                                              uint32_t uCompare) {
  uint32_t seen = uCompare;
  __atomic_compare_exchange_n(puDest, &seen, uExchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return seen;  // the word's value, whether or not the store happened
}

extern "C" uintptr_t atomic_CompareAndExchangeUP(volatile uintptr_t* puDest, uintptr_t uExchange,
                                                 uintptr_t uCompare) {
  uintptr_t seen = uCompare;
  __atomic_compare_exchange_n(puDest, &seen, uExchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return seen;
}

extern "C" void atomic_spin_lock(volatile unsigned int* lock) {
  const auto self = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(lock));
  for (;;) {
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
    }
    unsigned int expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
  }
}

extern "C" void atomic_spin_unlock(volatile unsigned int* lock) {
  __atomic_store_n(lock, 0u, __ATOMIC_RELEASE);
}
