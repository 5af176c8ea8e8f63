// Process-local storage: a lock-free list of entries, newest first. An entry is built
// completely before a compare-and-exchange on the head publishes it, and published
// entries never change or go away before teardown, so readers need no lock.
#include <stdint.h>
#include <stdlib.h>

#include "atomic_ops.h"
#include "pyx_pls.h"

namespace {

// One heap block: this header, then the caller's data area.
struct alignas(8) PLS {
  PLS* next;
  uint64_t key64;  // type in the upper, key in the lower 32 bits
  pyx_pls_dtor_t dtor;
};
static_assert(sizeof(PLS) % 8 == 0, "the data area must start 8-byte aligned");

struct pls_table {
  PLS* lst;
  uint32_t uRefs;       // 0: not initialised, or torn down
  uint32_t primThread;  // cleared on initialisation; nothing reads it
};

pls_table pls;  // no lock: atomic operations only, as above

void* data_of(PLS* entry) { return reinterpret_cast<unsigned char*>(entry) + sizeof(PLS); }

uint64_t combined_key(uintptr_t type, uintptr_t key) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32) | static_cast<uint32_t>(key);
}

// Pairs with the publishing exchange: a reader that sees an entry sees it whole.
PLS* head() { return __atomic_load_n(&pls.lst, __ATOMIC_ACQUIRE); }

volatile uintptr_t* head_word() { return reinterpret_cast<volatile uintptr_t*>(&pls.lst); }

// Several threads may do this at once; they all store the same values.
void ensure_initialised() {
  if (__atomic_load_n(&pls.uRefs, __ATOMIC_ACQUIRE) == 0) {
    __atomic_store_n(&pls.primThread, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&pls.uRefs, 1, __ATOMIC_RELEASE);
  }
}

PLS* find(PLS* from, uint64_t key64) {
  for (PLS* entry = from; entry != nullptr; entry = entry->next) {
    if (entry->key64 == key64) return entry;
  }
  return nullptr;
}

// Allocates and constructs an unpublished entry, or answers null.
PLS* make_entry(uint64_t key64, int size, pyx_pls_ctor_t ctor, void* ctx, pyx_pls_dtor_t dtor) {
  // A negative size would wrap into a block too small for its own header.
  if (size < 0) return nullptr;
  auto* entry = static_cast<PLS*>(calloc(1, sizeof(PLS) + static_cast<size_t>(size)));
  if (entry == nullptr) return nullptr;
  if (ctor != nullptr && ctor(ctx, data_of(entry)) != 0) {
    free(entry);  // never constructed, so not destroyed
    return nullptr;
  }
  entry->dtor = dtor;
  entry->key64 = key64;
  return entry;
}

// Links the entry in front of `expected`; true when no other push came first.
bool try_publish(PLS* entry, PLS* expected) {
  entry->next = expected;
  uintptr_t seen = atomic_CompareAndExchangeUP(head_word(), reinterpret_cast<uintptr_t>(entry),
                                               reinterpret_cast<uintptr_t>(expected));
  return seen == reinterpret_cast<uintptr_t>(expected);
}

// Detaches the whole list in one step.
PLS* take_all() {
  for (;;) {
    PLS* current = head();
    auto expected = reinterpret_cast<uintptr_t>(current);
    if (atomic_CompareAndExchangeUP(head_word(), 0, expected) == expected) return current;
  }
}

void hand_out(PLS* entry, void** ppo) {
  if (ppo != nullptr) *ppo = data_of(entry);
}

}  // namespace

extern "C" int PYX_pls_lookup(uintptr_t type, uintptr_t key, void** ppo) {
  ensure_initialised();
  PLS* entry = find(head(), combined_key(type, key));
  if (entry == nullptr) return -1;
  hand_out(entry, ppo);
  return 0;
}

extern "C" int PYX_pls_add(uintptr_t type, uintptr_t key, int size, pyx_pls_ctor_t ctor, void* ctx,
                           pyx_pls_dtor_t dtor, void** ppo) {
  ensure_initialised();
  PLS* entry = make_entry(combined_key(type, key), size, ctor, ctx, dtor);
  if (entry == nullptr) return -1;
  while (!try_publish(entry, head())) {
  }
  hand_out(entry, ppo);
  return 0;
}

extern "C" int PYX_pls_add_lookup(uintptr_t type, uintptr_t key, int size, pyx_pls_ctor_t ctor,
                                  void* ctx, pyx_pls_dtor_t dtor, void** ppo) {
  ensure_initialised();
  uint64_t key64 = combined_key(type, key);
  if (PLS* existing = find(head(), key64)) {
    hand_out(existing, ppo);
    return 0;
  }
  PLS* entry = make_entry(key64, size, ctor, ctx, dtor);
  if (entry == nullptr) return -1;
  // Every retry rescans from the head it would link to, so a racing creator of the
  // same key that published first is always found: one entry per key survives.
  for (;;) {
    PLS* expected = head();
    if (PLS* winner = find(expected, key64)) {
      hand_out(winner, ppo);
      if (entry->dtor != nullptr) entry->dtor(data_of(entry));
      free(entry);
      return 0;
    }
    if (try_publish(entry, expected)) break;
  }
  hand_out(entry, ppo);
  return 0;
}

extern "C" void test_util_pls_deinit(void) {
  // Test-and-decrement in one exchange: two concurrent calls must not both pass the
  // zero test and wrap the count, which would keep the table alive for ever.
  uint32_t refs = __atomic_load_n(&pls.uRefs, __ATOMIC_ACQUIRE);
  for (;;) {
    if (refs == 0) return;
    uint32_t seen = atomic_CompareAndExchange(&pls.uRefs, refs - 1, refs);
    if (seen == refs) break;
    refs = seen;
  }
  if (refs - 1 != 0) return;
  PLS* entry = take_all();
  while (entry != nullptr) {
    PLS* next = entry->next;
    if (entry->dtor != nullptr) entry->dtor(data_of(entry));
    free(entry);
    entry = next;
  }
}
