// One-shot timers, synchronous delete, and the 19.2 MHz counter.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "velk_test_support.h"

namespace {

// Each test starts from velk_standin_reset() with an alarm as a time limit, both from VelkTest;
// the fixture adds nothing.
class VelkTimers : public velk_test::VelkTest {};

using velk_test::timer_attr;

// Durations of 0, 1 and 99 must fail; 100 is the first one accepted, and that timer is waited for
// before it is deleted.
TEST_F(VelkTimers, DurationsUnderOneHundredMicrosecondsAreRefused) {
  for (uint64_t duration : {uint64_t{0}, uint64_t{1}, uint64_t{99}}) {
    velk_signal_t signal = 0;
    // A nonzero sentinel shows that a refused create leaves the caller's handle as it was.
    velk_timer_t timer = 0xABCD;
    velk_timer_attr_t attr = timer_attr(duration);
    EXPECT_NE(velk_timer_create(&timer, &attr, &signal, 1), 0) << duration;
    EXPECT_EQ(timer, 0xABCDu) << "nothing created";
  }
  velk_signal_t signal = 0;
  velk_timer_t timer = 0;
  velk_timer_attr_t attr = timer_attr(100);
  ASSERT_EQ(velk_timer_create(&timer, &attr, &signal, 1), 0);
  EXPECT_NE(timer, 0u);
  velk_signal_wait(&signal, 1, 0);
  EXPECT_EQ(velk_timer_delete(timer), 0);
}

// Bit 0x10 is set before the timer starts; expiry must OR in its mask 0x2 and keep 0x10, giving
// 0x12.
TEST_F(VelkTimers, ExpirySetsTheMaskOnceAndKeepsOtherBits) {
  velk_signal_t signal;
  velk_signal_init(&signal);
  velk_anysignal_set(&signal, 0x10);
  velk_timer_t timer = 0;
  velk_timer_attr_t attr = timer_attr(2000);
  ASSERT_EQ(velk_timer_create(&timer, &attr, &signal, 0x2), 0);
  EXPECT_EQ(velk_signal_wait(&signal, 0x2, 0) & 0x2, 0x2u);
  EXPECT_EQ(signal, 0x12u);
  // One-shot: cleared bits stay clear while a later timer proves time went on.
  signal = 0;
  // This timer starts after the first expired, so its expiry shows 20 ms passed in which a
  // repeating first timer would have set 0x2 again.
  velk_signal_t later = 0;
  velk_timer_t later_timer = 0;
  velk_timer_attr_t later_attr = timer_attr(20000);
  ASSERT_EQ(velk_timer_create(&later_timer, &later_attr, &later, 0x1), 0);
  velk_signal_wait(&later, 0x1, 0);
  EXPECT_EQ(signal, 0u);
  EXPECT_EQ(velk_timer_delete(timer), 0) << "an expired timer is deleted normally";
  EXPECT_EQ(velk_timer_delete(later_timer), 0);
  // The handle was freed by the delete above, so deleting it again must fail; 0x7FFFFFFF was never
  // returned here.
  EXPECT_NE(velk_timer_delete(timer), 0) << "a second delete fails";
  EXPECT_NE(velk_timer_delete(0x7FFFFFFF), 0) << "unknown timer";
}

TEST_F(VelkTimers, ADeletedTimerNeverFires) {
  velk_signal_t cancelled = 0, witness = 0;
  velk_timer_t cancelled_timer = 0, witness_timer = 0;
  velk_timer_attr_t short_attr = timer_attr(50000), long_attr = timer_attr(100000);
  ASSERT_EQ(velk_timer_create(&cancelled_timer, &short_attr, &cancelled, 0x1), 0);
  ASSERT_EQ(velk_timer_delete(cancelled_timer), 0);
  // The check compares with this snapshot rather than 0, so an expiry before the delete still
  // passes and only a change after it fails.
  uint32_t at_delete = cancelled;  // 0 unless the host was slow enough to let it expire first
  ASSERT_EQ(velk_timer_create(&witness_timer, &long_attr, &witness, 0x1), 0);
  // The witness is due at 100 ms against the cancelled timer's 50 ms, so any pending expiry of the
  // cancelled timer runs before this wait returns.
  velk_signal_wait(&witness, 0x1, 0);  // expiries run in deadline order: the short one is past
  EXPECT_EQ(cancelled, at_delete);
  velk_timer_delete(witness_timer);
}

// Microseconds of CLOCK_MONOTONIC, the same unit as timer durations.
uint64_t monotonic_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Durations are out of order, so creation order and deadline order differ.
TEST_F(VelkTimers, TimersExpireNotBeforeTheirDeadlinesAndInDeadlineOrder) {
  const uint64_t durations[] = {60000, 20000, 40000, 1000, 2000};
  constexpr size_t kTimers = sizeof(durations) / sizeof(durations[0]);
  constexpr uint32_t kAll = (1u << kTimers) - 1;
  velk_signal_t landed = 0;  // timer i sets bit i
  uint64_t earliest_deadline[kTimers], latest_deadline[kTimers];
  velk_timer_t timers[kTimers];
  for (size_t i = 0; i < kTimers; ++i) {
    velk_timer_attr_t attr = timer_attr(durations[i]);
    // Reading the clock before and after create brackets the timer's start; its deadline lies
    // between the two bounds, and the +1 covers truncation to whole microseconds.
    earliest_deadline[i] = monotonic_us() + durations[i];
    ASSERT_EQ(velk_timer_create(&timers[i], &attr, &landed, 1u << i), 0);
    latest_deadline[i] = monotonic_us() + durations[i] + 1;
  }
  uint32_t seen = 0;
  while (seen != kAll) {
    // Waits only for bits not yet seen; the loop ends once all five bits have arrived.
    seen = velk_signal_wait(&landed, ~seen & kAll, 0) & kAll;
    uint64_t now = monotonic_us();
    for (size_t j = 0; j < kTimers; ++j) {
      if (!(seen & (1u << j))) continue;
      EXPECT_GE(now, earliest_deadline[j]) << "timer " << j << " expired early";
      // Every timer whose deadline surely came before j's has expired too.
      for (size_t i = 0; i < kTimers; ++i) {
        // Only windows that cannot overlap are compared; e.g. timer 3 (1000 us) was created before
        // timer 4 (2000 us), so its latest deadline is about 1000 us before timer 4's earliest,
        // and bit 4 requires bit 3.
        if (latest_deadline[i] < earliest_deadline[j]) {
          EXPECT_TRUE(seen & (1u << i)) << "timer " << j << " expired before timer " << i;
        }
      }
    }
  }
  for (velk_timer_t timer : timers) EXPECT_EQ(velk_timer_delete(timer), 0);
}

TEST_F(VelkTimers, TheLongestDurationsWaitQuietlyBesideOtherTimers) {
  // Deadlines past what a 32-bit time can say, and the longest duration of all.
  const uint64_t far_durations[] = {(uint64_t{1} << 31) * 1000000 + 10000000,
                                    (uint64_t{1} << 32) * 1000000, UINT64_MAX};
  // The first is 2^31 seconds plus 10 seconds in microseconds and the second 2^32 seconds; a
  // deadline that wrapped in a narrower type could land before the 2 ms timer and set far_signal.
  for (uint64_t duration : far_durations) {
    velk_signal_t far_signal = 0, near_signal = 0;
    velk_timer_t far_timer = 0, near_timer = 0;
    velk_timer_attr_t far_attr = timer_attr(duration), near_attr = timer_attr(2000);
    ASSERT_EQ(velk_timer_create(&far_timer, &far_attr, &far_signal, 0x1), 0);
    ASSERT_EQ(velk_timer_create(&near_timer, &near_attr, &near_signal, 0x1), 0);
    velk_signal_wait(&near_signal, 0x1, 0);
    EXPECT_EQ(velk_timer_delete(near_timer), 0);
    EXPECT_EQ(far_signal, 0u) << duration;
    EXPECT_EQ(velk_timer_delete(far_timer), 0);
  }
}

TEST_F(VelkTimers, ExpiryRacingDeleteNeverTouchesTheSignalAfterDelete) {
  constexpr int kIterations = 1500;
  // With bit 0 clear, a late expiry ORing mask 0x1 changes the value.
  constexpr uint32_t kPoison = 0xA5A5A5A4u;  // mask bit 0 clear: any late expiry shows
  // Every signal stays allocated to the end, so a late expiry writes into memory the test still
  // owns and shows up in the count.
  std::vector<std::unique_ptr<velk_signal_t>> signals;
  std::mt19937 random(1234);
  int fired_before_delete = 0;
  for (int i = 0; i < kIterations; ++i) {
    auto signal = std::make_unique<velk_signal_t>(0);
    velk_timer_t timer = 0;
    // Deadlines between 100 and 299 us.
    velk_timer_attr_t attr = timer_attr(100 + random() % 200);
    ASSERT_EQ(velk_timer_create(&timer, &attr, signal.get(), 0x1), 0);
    // Delete around the deadline: sometimes before, sometimes while, sometimes after it fires.
    for (unsigned spin = random() % 4000; spin; --spin) asm volatile("" ::: "memory");
    if (random() % 2) usleep(random() % 300);
    ASSERT_EQ(velk_timer_delete(timer), 0);
    // Counted only for the printed ratio; either outcome passes.
    if (*signal & 0x1) ++fired_before_delete;
    *signal = kPoison;
    signals.push_back(std::move(signal));
  }
  // A last timer later than every deadline above: once it fired, any pending expiry had its turn.
  velk_signal_t last = 0;
  velk_timer_t last_timer = 0;
  // 20 ms is far past the longest deadline above, 299 us.
  velk_timer_attr_t attr = timer_attr(20000);
  ASSERT_EQ(velk_timer_create(&last_timer, &attr, &last, 0x1), 0);
  velk_signal_wait(&last, 0x1, 0);
  velk_timer_delete(last_timer);
  int touched = 0;
  for (const auto& signal : signals) touched += (*signal != kPoison);
  EXPECT_EQ(touched, 0);
  std::printf("expired before their delete: %d of %d\n", fired_before_delete, kIterations);
}

TEST_F(VelkTimers, CreationRefusesBadArgumentsAndInjectedFailures) {
  velk_signal_t signal = 0;
  velk_timer_t timer = 0;
  velk_timer_attr_t attr = timer_attr(1000);
  EXPECT_NE(velk_timer_create(nullptr, &attr, &signal, 1), 0);
  EXPECT_NE(velk_timer_create(&timer, nullptr, &signal, 1), 0);
  EXPECT_NE(velk_timer_create(&timer, &attr, nullptr, 1), 0);
  velk_timer_attr_t periodic = attr;
  periodic.type = 1;
  EXPECT_NE(velk_timer_create(&timer, &periodic, &signal, 1), 0) << "only one-shot timers";
  // The next create returns the injected 6 and leaves timer at 0, and the create after it
  // succeeds.
  velk_standin_inject_failure(VELK_STANDIN_CALL_TIMER_CREATE, 1, 6);
  EXPECT_EQ(velk_timer_create(&timer, &attr, &signal, 1), 6);
  EXPECT_EQ(timer, 0u);
  ASSERT_EQ(velk_timer_create(&timer, &attr, &signal, 1), 0);
  velk_signal_wait(&signal, 1, 0);
  EXPECT_EQ(velk_timer_delete(timer), 0);
}

// 19.2 MHz is 192 ticks per 10 us, so 20 ms is 384,000 ticks.
TEST_F(VelkTimers, HardwareTicksRunAt19Point2MHzOfTheMonotonicClock) {
  auto now_ns = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  uint64_t before_first = now_ns();
  uint64_t first = velk_sysclock_get_hw_ticks();
  uint64_t after_first = now_ns();
  usleep(20 * 1000);
  uint64_t before_second = now_ns();
  uint64_t second = velk_sysclock_get_hw_ticks();
  uint64_t after_second = now_ns();
  ASSERT_GT(second, first);
  // The counter's interval lies between the clock intervals that bracket it (192 ticks per 10 us).
  uint64_t shortest_ns = before_second - after_first;
  uint64_t longest_ns = after_second - before_first;
  // The +1 on each side allows for a tick boundary falling between the clock reads.
  EXPECT_GE(second - first + 1, shortest_ns * 192 / 10000);
  EXPECT_LE(second - first, longest_ns * 192 / 10000 + 1);
  // And its absolute value is the monotonic clock's time in ticks.
  EXPECT_GE(first + 1, before_first / 1000 * 192 / 10);
  EXPECT_LE(first, after_first / 1000 * 192 / 10 + 20);
}

}  // namespace
