// Atomic operations: results and effects on the edge cases, contention between
// threads, and the spin lock's word.
#include <pthread.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include "atomic_ops.h"

namespace {

// before is the word's starting value, result is the expected return of op, and after is the
// word's expected value.
struct Case {
  const char* what;
  uint32_t before;
  uint32_t (*op)(volatile uint32_t*);
  uint32_t result;
  uint32_t after;
};

TEST(AtomicOps, ResultsAndEffects) {
  // The cases show atomic_CompareAndExchange(word, new, expected) returning the old value,
  // atomic_Add returning the new value with 32-bit wrap, atomic_Exchange returning the old value,
  // and atomic_CompareOrAdd(word, bound, step) leaving a word equal to bound and otherwise adding
  // step and returning the new value.
  const Case cases[] = {
      {"CAE stores when expected", 7, [](volatile uint32_t* w) { return atomic_CompareAndExchange(w, 5, 7); }, 7, 5},
      {"CAE leaves a different word", 6, [](volatile uint32_t* w) { return atomic_CompareAndExchange(w, 5, 7); }, 6, 6},
      {"CAE of equal values", 4, [](volatile uint32_t* w) { return atomic_CompareAndExchange(w, 4, 4); }, 4, 4},
      {"Add -1 to 1", 1, [](volatile uint32_t* w) { return atomic_Add(w, -1); }, 0, 0},
      {"Add -1 to 0 wraps", 0, [](volatile uint32_t* w) { return atomic_Add(w, -1); }, 0xFFFFFFFF, 0xFFFFFFFF},
      {"Add 1 to all ones wraps", 0xFFFFFFFF, [](volatile uint32_t* w) { return atomic_Add(w, 1); }, 0, 0},
      {"Exchange returns the old value", 3, [](volatile uint32_t* w) { return atomic_Exchange(w, 9); }, 3, 9},
      {"CompareOrAdd at the bound", 0, [](volatile uint32_t* w) { return atomic_CompareOrAdd(w, 0, 1); }, 0, 0},
      {"CompareOrAdd adds otherwise", 4, [](volatile uint32_t* w) { return atomic_CompareOrAdd(w, 0, 1); }, 5, 5},
      {"CompareOrAdd with a negative step", 4, [](volatile uint32_t* w) { return atomic_CompareOrAdd(w, 0, -1); }, 3, 3},
  };
  for (const Case& c : cases) {
    // A fresh word for each case, so no case sees another's result.
    volatile uint32_t word = c.before;
    EXPECT_EQ(c.op(&word), c.result) << c.what;
    EXPECT_EQ(word, c.after) << c.what;
  }
}

TEST(AtomicOps, PointerSizedCompareAndExchange) {
  int a = 0, b = 0;
  volatile uintptr_t word = reinterpret_cast<uintptr_t>(&a);
  // The comparand &b does not match &a, so the word stays &a and the old value comes back.
  EXPECT_EQ(atomic_CompareAndExchangeUP(&word, reinterpret_cast<uintptr_t>(&b), reinterpret_cast<uintptr_t>(&b)),
            reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(&a));
  // Now the comparand &a matches, &b is stored, and the old value &a is returned.
  EXPECT_EQ(atomic_CompareAndExchangeUP(&word, reinterpret_cast<uintptr_t>(&b), reinterpret_cast<uintptr_t>(&a)),
            reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(&b));
}

constexpr int kAddsPerThread = 1000000;

void* add_many(void* word) {
  for (int i = 0; i < kAddsPerThread; ++i) atomic_Add(static_cast<volatile uint32_t*>(word), 1);
  return nullptr;
}

TEST(AtomicOpsContention, TwoThreadsAddAMillionEach) {
  // Starting from 17 rather than 0 means a lost start value would also show. The expected result
  // is 17 + 2,000,000.
  volatile uint32_t word = 17;
  pthread_t threads[2];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, add_many, const_cast<uint32_t*>(&word));
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(word, 17u + 2u * kAddsPerThread);
}

// Only the thread that moves the counter from `expected` on succeeds each round.
TEST(AtomicOpsContention, CompareOrAddStopsAtTheBoundUnderContention) {
  // Three threads make 600,000 attempts against a bound of 100,000, so the counter reaches the
  // bound and every later attempt must leave it there.
  volatile uint32_t word = 0;
  struct Args {
    volatile uint32_t* word;
  } args{&word};
  auto body = [](void* p) -> void* {
    auto* a = static_cast<Args*>(p);
    for (int i = 0; i < 200000; ++i) atomic_CompareOrAdd(a->word, 100000, 1);
    return nullptr;
  };
  pthread_t threads[3];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, body, &args);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(word, 100000u);
}

TEST(SpinLock, WordHoldsItsOwnAddressWhileHeld) {
  volatile unsigned int lock = 0;
  atomic_spin_lock(&lock);
  // While held, the lock word stores its own address truncated to unsigned int; unlocking returns
  // it to 0.
  EXPECT_EQ(lock, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&lock)));
  atomic_spin_unlock(&lock);
  EXPECT_EQ(lock, 0u);
}

struct Shared {
  volatile unsigned int lock = 0;
  long counter = 0;  // guarded by lock only
};

void* count_under_lock(void* p) {
  auto* shared = static_cast<Shared*>(p);
  for (int i = 0; i < 100000; ++i) {
    atomic_spin_lock(&shared->lock);
    // The read and the write are separate steps, so without mutual exclusion concurrent increments
    // would be lost and the total would fall below 300,000.
    long value = shared->counter;
    shared->counter = value + 1;
    atomic_spin_unlock(&shared->lock);
  }
  return nullptr;
}

TEST(SpinLock, ExcludesOtherThreads) {
  Shared shared;
  pthread_t threads[3];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, count_under_lock, &shared);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(shared.counter, 300000);
  // After the final unlock the lock word is back to 0.
  EXPECT_EQ(shared.lock, 0u);
}

// Any thread may release: a lock taken here is freed by another thread.
TEST(SpinLock, ReleaseByAnotherThreadFreesIt) {
  volatile unsigned int lock = 0;
  atomic_spin_lock(&lock);
  pthread_t t;
  pthread_create(&t, nullptr, [](void* p) -> void* {
    atomic_spin_unlock(static_cast<volatile unsigned int*>(p));
    return nullptr;
  }, const_cast<unsigned int*>(&lock));
  pthread_join(t, nullptr);
  atomic_spin_lock(&lock);  // would spin for ever if still held
  atomic_spin_unlock(&lock);
  EXPECT_EQ(lock, 0u);
}

}  // namespace
