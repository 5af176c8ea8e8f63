// Recursive mutex, signal words and the matrix-unit lock.
#include <atomic>
#include <vector>

#include "velk_test_support.h"

namespace {

using velk_test::join;
using velk_test::start;
using velk_test::Task;

class VelkSync : public velk_test::VelkTest {};

// Runs `body` on `count` Velk threads at once and joins them.
void run_on_threads(int count, const std::function<void(int)>& body) {
  // tasks is sized once before any start, so the Task references held by started threads stay
  // valid until the joins below, and body outlives them all.
  std::vector<Task> tasks(count);
  std::vector<velk_thread_t> ids;
  for (int i = 0; i < count; ++i) tasks[i].body = [&body, i] { body(i); };
  for (Task& task : tasks) ids.push_back(start(task));
  for (velk_thread_t id : ids) join(id);
}

TEST_F(VelkSync, RecursiveMutexNestsForItsHolderAndExcludesOthers) {
  velk_rmutex2_t mutex;
  velk_rmutex2_init(&mutex);
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  int occupants = 0;  // guarded by the mutex itself
  // overlaps is touched only while the mutex is held, and counts any entry that found another
  // holder already inside.
  int overlaps = 0;
  long total = 0;
  run_on_threads(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      velk_rmutex_lock(&mutex);
      velk_rmutex_lock(&mutex);
      // The counter rises at depth two and falls at depth two, so nesting by the holder must never
      // let another thread in between.
      if (++occupants != 1) ++overlaps;
      velk_rmutex_lock(&mutex);
      ++total;
      velk_rmutex_unlock(&mutex);
      --occupants;
      velk_rmutex_unlock(&mutex);
      velk_rmutex_unlock(&mutex);
    }
  });
  EXPECT_EQ(overlaps, 0);
  // 6 threads × 400 rounds = 2400 increments, all made under the lock.
  EXPECT_EQ(total, long{kThreads} * kRounds);
}

TEST_F(VelkSync, RecursiveMutexIsHeldUntilTheLastUnlockAndIgnoresOtherThreadsUnlocks) {
  velk_rmutex2_t mutex;
  velk_rmutex2_init(&mutex);
  velk_rmutex_lock(&mutex);
  velk_rmutex_lock(&mutex);
  std::atomic<bool> acquired{false};
  Task contender{[&] {
    velk_rmutex_unlock(&mutex);  // not the holder: must change nothing
    velk_rmutex_lock(&mutex);
    acquired = true;
    velk_rmutex_unlock(&mutex);
  }};
  velk_thread_t id = start(contender);
  // The 50 ms sleeps are windows for the contender to run; the mutex was taken twice, so one
  // unlock leaves it held.
  usleep(50 * 1000);
  EXPECT_FALSE(acquired);
  velk_rmutex_unlock(&mutex);
  usleep(50 * 1000);
  EXPECT_FALSE(acquired) << "still held once";
  velk_rmutex_unlock(&mutex);
  join(id);
  EXPECT_TRUE(acquired);
}

TEST_F(VelkSync, SignalSetOrsBitsAndWaitReturnsWithoutClearing) {
  velk_signal_t signal;
  velk_signal_init(&signal);
  EXPECT_EQ(signal, 0u);
  velk_anysignal_set(&signal, 0x10);
  velk_anysignal_set(&signal, 0x01);
  EXPECT_EQ(signal, 0x11u);
  // The wait returns the whole word, not only the masked bits, as the zero-mask call below that
  // answers 0x11 shows.
  uint32_t got = velk_signal_wait(&signal, 0x3, 0);
  EXPECT_EQ(got & 0x3, 0x1u);
  EXPECT_EQ(signal, 0x11u) << "waiting does not clear";
  EXPECT_EQ(velk_signal_wait(&signal, 0x3, 0) & 0x3, 0x1u) << "a second wait returns at once";
  EXPECT_EQ(velk_signal_wait(&signal, 0, 0), 0x11u) << "an empty mask cannot end a wait: returns at once";
  velk_signal_init(&signal);
  EXPECT_EQ(signal, 0u);
}

TEST_F(VelkSync, SignalWaitSleepsUntilAMaskBitIsSet) {
  velk_signal_t signal;
  velk_signal_init(&signal);
  std::atomic<uint32_t> woke_with{0};
  std::atomic<bool> woke{false};
  Task waiter{[&] {
    woke_with = velk_signal_wait(&signal, 0x6, 0);
    woke = true;
  }};
  velk_thread_t id = start(waiter);
  usleep(20 * 1000);
  velk_anysignal_set(&signal, 0x1);  // outside the mask: the waiter keeps waiting
  usleep(50 * 1000);
  EXPECT_FALSE(woke);
  velk_anysignal_set(&signal, 0x4);
  join(id);
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_with & 0x6, 0x4u);
  // 0x1 then 0x4 are set and nothing clears them, leaving 0x5.
  EXPECT_EQ(signal, 0x5u);
}

TEST_F(VelkSync, ConcurrentSettersLoseNoBitAndWakeEveryWaiter) {
  velk_signal_t signal;
  velk_signal_init(&signal);
  std::atomic<int> woken{0};
  std::vector<Task> waiters(4);
  std::vector<velk_thread_t> waiter_ids;
  for (Task& w : waiters) {
    w.body = [&] {
      // Waiters watch only bit 31, so only the setter with bit = 31 can wake them, and all four
      // must wake.
      velk_signal_wait(&signal, 0x80000000u, 0);
      ++woken;
    };
    waiter_ids.push_back(start(w));
  }
  // Thread number bit sets 1 << bit for bits 0 to 31, so all ones afterwards means no concurrent
  // OR lost a bit.
  run_on_threads(32, [&](int bit) { velk_anysignal_set(&signal, 1u << bit); });
  for (velk_thread_t id : waiter_ids) join(id);
  EXPECT_EQ(signal, 0xFFFFFFFFu);
  EXPECT_EQ(woken, 4);
}

TEST_F(VelkSync, MatrixUnitIsABinarySemaphore) {
  // Taken by one thread, given back by another.
  ASSERT_EQ(velk_kuvo_lock(), 0);
  std::atomic<bool> second_taken{false};
  Task second{[&] {
    EXPECT_EQ(velk_kuvo_lock(), 0);
    second_taken = true;
  }};
  velk_thread_t id = start(second);
  usleep(50 * 1000);
  EXPECT_FALSE(second_taken) << "the unit is held";
  // The giver is a different thread, so the unit is released without being owned, which lets the
  // blocked second thread take it.
  Task giver{[] { EXPECT_EQ(velk_kuvo_unlock(), 0); }};
  join(start(giver));
  join(id);
  EXPECT_TRUE(second_taken);
  // This releases the unit the second thread took; nothing is held after it, so the next unlock
  // fails.
  EXPECT_EQ(velk_kuvo_unlock(), 0);
  EXPECT_NE(velk_kuvo_unlock(), 0) << "nothing left to give back";

  int occupants = 0, overlaps = 0;
  run_on_threads(4, [&](int) {
    for (int i = 0; i < 200; ++i) {
      velk_kuvo_lock();
      // The same exclusion check as for the mutex, over 4 threads × 200 rounds.
      if (++occupants != 1) ++overlaps;
      --occupants;
      velk_kuvo_unlock();
    }
  });
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
