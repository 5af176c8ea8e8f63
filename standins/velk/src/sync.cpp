// Recursive mutex, signal words and the matrix-unit lock.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "velk.h"
#include "velk_internal.h"

namespace velk {
namespace {

// Layout of velk_rmutex2_t: a three-state futex lock word (0 free, 1 held, 2 held with
// waiters), the holder's token and the nesting depth. All-zero is an unlocked mutex.
enum RMutexWord { kLockWord = 0, kOwnerWord = 1, kDepthWord = 2 };
enum : uint32_t { kFree = 0, kHeld = 1, kContended = 2 };

uint32_t owner_token() {
  // pthread_self is non-zero and unique among live threads.
  return static_cast<uint32_t>(pthread_self());
}

void futex_lock(uint32_t* word) {
  std::atomic_ref<uint32_t> state(*word);
  uint32_t expected = kFree;
  if (state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return;
  if (expected != kContended) expected = state.exchange(kContended, std::memory_order_acquire);
  while (expected != kFree) {
    futex_wait(word, kContended);
    expected = state.exchange(kContended, std::memory_order_acquire);
  }
}

void futex_unlock(uint32_t* word) {
  std::atomic_ref<uint32_t> state(*word);
  if (state.exchange(kFree, std::memory_order_release) == kContended) futex_wake(word, 1);
}

// The matrix unit is one binary semaphore: any thread may give it back.
pthread_mutex_t g_kuvo_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_kuvo_freed = PTHREAD_COND_INITIALIZER;
bool g_kuvo_taken = false;

}  // namespace
}  // namespace velk

using namespace velk;

extern "C" {

void velk_rmutex2_init(velk_rmutex2_t* mutex) {
  for (uint32_t& word : mutex->words) std::atomic_ref<uint32_t>(word).store(0);
}

void velk_rmutex_lock(velk_rmutex2_t* mutex) {
  std::atomic_ref<uint32_t> owner(mutex->words[kOwnerWord]);
  uint32_t self = owner_token();
  if (owner.load(std::memory_order_relaxed) == self) {
    ++mutex->words[kDepthWord];
    return;
  }
  futex_lock(&mutex->words[kLockWord]);
  owner.store(self, std::memory_order_relaxed);
  mutex->words[kDepthWord] = 1;
}

void velk_rmutex_unlock(velk_rmutex2_t* mutex) {
  std::atomic_ref<uint32_t> owner(mutex->words[kOwnerWord]);
  // Only the holder may unlock; anyone else's unlock would break the holder's exclusion.
  if (owner.load(std::memory_order_relaxed) != owner_token()) return;
  if (--mutex->words[kDepthWord] != 0) return;
  owner.store(0, std::memory_order_relaxed);
  futex_unlock(&mutex->words[kLockWord]);
}

void velk_signal_init(velk_signal_t* signal) {
  std::atomic_ref<uint32_t>(*signal).store(0, std::memory_order_release);
}

uint32_t velk_anysignal_set(velk_anysignal_t* signal, uint32_t mask) {
  uint32_t value = std::atomic_ref<uint32_t>(*signal).fetch_or(mask, std::memory_order_acq_rel) | mask;
  futex_wake(signal, INT32_MAX);
  return value;
}

uint32_t velk_signal_wait(velk_signal_t* signal, uint32_t mask, int /*option: any bit*/) {
  std::atomic_ref<uint32_t> word(*signal);
  if (mask == 0) return word.load(std::memory_order_acquire);  // nothing could ever end the wait
  for (;;) {
    uint32_t value = word.load(std::memory_order_acquire);
    if (value & mask) return value;
    futex_wait(signal, value);
  }
}

int velk_kuvo_lock(void) {
  pthread_mutex_lock(&g_kuvo_lock);
  while (g_kuvo_taken) pthread_cond_wait(&g_kuvo_freed, &g_kuvo_lock);
  g_kuvo_taken = true;
  pthread_mutex_unlock(&g_kuvo_lock);
  return 0;
}

int velk_kuvo_unlock(void) {
  pthread_mutex_lock(&g_kuvo_lock);
  bool was_taken = g_kuvo_taken;
  g_kuvo_taken = false;
  pthread_mutex_unlock(&g_kuvo_lock);
  if (!was_taken) return VELK_STANDIN_EBUSY;  // nothing to give back
  pthread_cond_signal(&g_kuvo_freed);
  return 0;
}

}  // extern "C"
