// Failure injection, fatal stops and futex primitives of the stand-in.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "fatal_stop.h"
#include "velk_internal.h"

namespace velk {
namespace {

// remaining counts the calls still to fail; VELK_STANDIN_FAIL_ALWAYS is never decremented.
struct Injection {
  std::atomic<uint32_t> remaining{0};
  std::atomic<int> status{0};
};

// Constant-initialised, so usable before any constructor has run.
Injection g_injections[VELK_STANDIN_CALL_COUNT];

}  // namespace

// The compare-exchange spends each counted failure exactly once among racing callers; on a lost
// race remaining reloads and the loop rechecks it. For example, with count 2 the first two calls
// fail and the third passes.
bool take_injected_failure(velk_standin_call_t call, int* status) {
  if (call < 0 || call >= VELK_STANDIN_CALL_COUNT) return false;
  Injection& injection = g_injections[call];
  uint32_t remaining = injection.remaining.load(std::memory_order_acquire);
  while (remaining != 0) {
    if (remaining == VELK_STANDIN_FAIL_ALWAYS ||
        injection.remaining.compare_exchange_weak(remaining, remaining - 1,
                                                  std::memory_order_acq_rel)) {
      *status = injection.status.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void fatal(const char* message) { brolt_fatal_stop("velk: %s", message); }

void futex_wait(uint32_t* word, uint32_t expected) {
  // Spurious returns (EINTR, EAGAIN) are fine: every caller re-checks its condition.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// count is the most waiters woken on the word.
void futex_wake(uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace velk

extern "C" {

// remaining is zeroed before the status changes and stored last with release, so a caller that
// sees the new count also sees its status. A zero status disables the call.
void velk_standin_inject_failure(velk_standin_call_t call, uint32_t count, int status) {
  if (call < 0 || call >= VELK_STANDIN_CALL_COUNT) return;
  velk::Injection& injection = velk::g_injections[call];
  if (status == 0) count = 0;
  injection.remaining.store(0, std::memory_order_release);
  injection.status.store(status, std::memory_order_relaxed);
  injection.remaining.store(count, std::memory_order_release);
}

// Disables every injection and restores the KESM configuration defaults.
void velk_standin_reset(void) {
  for (int call = 0; call < VELK_STANDIN_CALL_COUNT; ++call) {
    velk_standin_inject_failure(static_cast<velk_standin_call_t>(call), 0, 0);
  }
  velk::reset_config();
}

}  // extern "C"
