// Plain KESM blocks through the PYX_ calls, with the real manager and real time-out threads.
#include <stdint.h>

#include <atomic>

#include "client_fixture.h"
#include "stdout_capture.h"

namespace {

// Opens the driver first, so the manager's start-up lines stay out of captured logs.
class KesmClientPyx : public ::testing::Test {
 protected:
  // A failed open fails every test built on this fixture at once instead of later mid-test.
  void SetUp() override { ASSERT_EQ(kesmMgr_rimo_init(), 0); }
};

TEST_F(KesmClientPyx, RequestQueryAndRelease) {
  unsigned int page_size = 0, page_count = 0;
  // The page size times the page count must come to the whole KESM.
  ASSERT_EQ(PYX_query_total_KESM(&page_size, &page_count), 0);
  EXPECT_EQ(page_size * page_count, kKesmSize);

  void* block = PYX_request_KESM(64 * KB, 0);
  ASSERT_NE(block, nullptr);
  memset(block, 0x5A, 64 * KB);  // the block is real, writable memory

  unsigned int largest = 0, best = 0, count = 0;
  ASSERT_EQ(PYX_query_avail_KESM(&largest, &best, &count), 0);
  // The largest free piece is all that remains after the 64 KB block.
  EXPECT_EQ(largest, kKesmSize - 64 * KB);

  EXPECT_EQ(PYX_release_KESM(block), 0);
  // Releasing the same block a second time finds nothing and returns non-zero.
  EXPECT_NE(PYX_release_KESM(block), 0);  // the manager's code for an unknown block
  // The best-fit and count outputs may be null when only the largest piece is wanted.
  ASSERT_EQ(PYX_query_avail_KESM(&largest, nullptr, nullptr), 0);
  EXPECT_EQ(largest, kKesmSize);
}

// Time-outs below 100 microseconds never wait: null at once when the KESM is full.
TEST_F(KesmClientPyx, ShortTimeoutNeverWaits) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  // The plain request never waits, so with the KESM full it returns null at once.
  EXPECT_EQ(PYX_request_KESM(4 * KB, 0), nullptr);
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, 0), nullptr);
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, 99), nullptr);
  ASSERT_EQ(PYX_release_KESM(all), 0);
  // A 99-microsecond time-out still grants at once when room exists.
  void* block = PYX_request_async_KESM(4 * KB, 0, 99);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(PYX_release_KESM(block), 0);
}

TEST_F(KesmClientPyx, GrantedAtOnceStartsNoWait) {
  StdoutCapture capture;
  void* block = PYX_request_async_KESM(16 * KB, 0, kLongTimeoutUs);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(PYX_release_KESM(block), 0);
  // A grant made at once starts no time-out thread, so nothing is printed.
  EXPECT_EQ(capture.text(), "");
}

TEST_F(KesmClientPyx, WaitEndsWithTimeout) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  {
    StdoutCapture capture;
    // The short time-out runs out while the KESM is still full, so the time-out thread logs and
    // null comes back.
    EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, kShortTimeoutUs), nullptr);
    std::string log = capture.text();
    EXPECT_TRUE(contains(log, "PYX_request_async_KESM: timeout triggered:  HIGH:")) << log;
    EXPECT_TRUE(contains(log, ":ravlo_kesm_mgr_client\n")) << "[" << log << "]";
  }
  // The cancelled wait left nothing behind: the KESM comes back whole.
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
  ASSERT_EQ(PYX_release_KESM(all), 0);
  void* again = PYX_request_KESM(kKesmSize, 0);
  EXPECT_NE(again, nullptr);
}

// With 100 microseconds the time is used up before the timer can be made (the stand-in
// refuses timers under 100 microseconds): the wait is cancelled and null comes back.
TEST_F(KesmClientPyx, HundredMicrosecondsGivesUpAtOnce) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  StdoutCapture capture;
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, 100), nullptr);
  std::string log = capture.text();
  EXPECT_FALSE(contains(log, "timeout triggered")) << log;
  // No time-out line is printed, and the wait queue is empty again.
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

TEST_F(KesmClientPyx, WaitGrantedWhenBlockIsReleased) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  std::atomic<void*> granted{nullptr};
  StdoutCapture capture;
  PriorityThread waiter(100, [&] { granted = PYX_request_async_KESM(64 * KB, 0, kLongTimeoutUs); });
  // Waits until the waiter is queued, so the release below answers a real wait instead of a fresh
  // request.
  wait_for_waiters(1);
  ASSERT_EQ(PYX_release_KESM(all), 0);
  waiter.join();
  ASSERT_NE(granted.load(), nullptr);
  // The granted memory must be writable in full.
  memset(granted.load(), 0x11, 64 * KB);
  // The time-out thread saw the answer first: nothing logged, the wait retired.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
  EXPECT_EQ(PYX_release_KESM(granted.load()), 0);
}

TEST_F(KesmClientPyx, TimeoutThreadNotCreated) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  // Only the next thread creation fails, with an out-of-memory code.
  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 1, VELK_STANDIN_ENOMEM);
  StdoutCapture capture;
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, kLongTimeoutUs), nullptr);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_request_async_KESM: failed to create timer thread: ERROR:")) << log;
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);  // the requester cancelled its wait
}

TEST_F(KesmClientPyx, TimerNotCreated) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  velk_standin_inject_failure(VELK_STANDIN_CALL_TIMER_CREATE, 1, VELK_STANDIN_ENOMEM);
  StdoutCapture capture;
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, kLongTimeoutUs), nullptr);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_request_async_KESM: failed to create a timer instance: ERROR:"))
      << log;
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

TEST_F(KesmClientPyx, NoHeapForTheTimeoutBlock) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  StdoutCapture capture;
  void* block;
  {
    // The heap is left with too little room for the time-out block for as long as this scope
    // lasts.
    HeapRoom room(kRoomWithoutTimeoutBlock);
    block = PYX_request_async_KESM(4 * KB, 0, kLongTimeoutUs);
  }
  EXPECT_EQ(block, nullptr);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_request_async_KESM: Failed to allocate from heap for timeout: ERROR:"))
      << log;
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);  // the requester cancelled its wait
}

TEST_F(KesmClientPyx, NoMailboxForTheWait) {
  void* all = PYX_request_KESM(kKesmSize, 0);
  ASSERT_NE(all, nullptr);
  // Every mailbox creation fails, not only the next one.
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, VELK_STANDIN_FAIL_ALWAYS,
                              VELK_STANDIN_ENOMEM);
  StdoutCapture capture;
  EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, kLongTimeoutUs), nullptr);
  std::string log = capture.text();
  // The logged return code is 3, while the request itself gives back null.
  EXPECT_TRUE(contains(log, "PYX_request_async_KESM: SRM driver didn't return a mailboxId, return = 3"))
      << log;
}

TEST(KesmClientPyxOpen, FailureAndRetry) {
  // Holds all driver objects, so each call below fails to open the driver.
  DriverObjectsExhausted exhausted;
  ASSERT_EQ(exhausted.count(), KESMMGR_NUM_RIMO_OBJS);
  {
    StdoutCapture capture;
    EXPECT_EQ(PYX_request_KESM(4 * KB, 0), nullptr);
    EXPECT_EQ(PYX_request_async_KESM(4 * KB, 0, 1000), nullptr);
    // A release with no driver returns -1 without looking up the address.
    EXPECT_EQ(PYX_release_KESM(reinterpret_cast<void*>(0xD8200000u)), -1);
    unsigned int a = 7, b = 7, n = 7;
    EXPECT_EQ(PYX_query_total_KESM(&a, &b), -1);
    // A failed open zeroes the outputs instead of leaving the caller's 7s in place.
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    a = 7;
    b = 7;
    EXPECT_EQ(PYX_query_avail_KESM(&a, nullptr, &n), -1);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(n, 0u);
    std::string log = capture.text();
    for (const char* message :
         {"PYX_request_KESM: driver open failed: ERROR:", "PYX_request_async_KESM: driver open failed",
          "PYX_release_KESM: driver open failed", "PYX_query_total_KESM: driver open failed",
          "PYX_query_avail_KESM: driver open failed"}) {
      EXPECT_TRUE(contains(log, message)) << message;
    }
  }
  // The manager cannot open either while every object is held.
  EXPECT_EQ(kesmMgr_rimo_init(), -1);
  // With one object given back, the next call can open the driver, and the manager's later init
  // succeeds.
  exhausted.give();  // the next call opens
  void* block = PYX_request_KESM(4 * KB, 0);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(kesmMgr_rimo_init(), 0);
}

// A query the manager refuses (not initialised: no open ever succeeded) zeroes the outputs.
TEST_F(KesmClientPyx, QueryFailureZeroesOutputs) {
  // Makes the manager refuse queries as if no open had ever succeeded.
  g_kesmMgr.bInitDone = 0;  // as before the first open
  unsigned int a = 7, b = 7, n = 7;
  StdoutCapture capture;
  // The manager refuses with -3, which is logged, while the caller gets -2.
  EXPECT_EQ(PYX_query_total_KESM(&a, &b), -2);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  a = b = 7;
  EXPECT_EQ(PYX_query_avail_KESM(&a, &b, &n), -2);
  EXPECT_EQ(a + b + n, 0u);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_query_total_KESM: query failed -3")) << log;
  EXPECT_TRUE(contains(log, "PYX_query_avail_KESM: query failed -3")) << log;
  // Restores the flag so later tests in the same process see an initialised manager.
  g_kesmMgr.bInitDone = 1;
}

// Many threads compete for more KESM than there is; every grant is exclusive memory.
TEST_F(KesmClientPyx, ConcurrentWaitersShareTheKesm) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> granted{0};
  std::atomic<int> corrupted{0};
  {
    PriorityThread* threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
      // Each thread runs at its own priority, from 100 to 103, so waiters with different urgency
      // compete.
      threads[t] = new PriorityThread(100 + t, [&, t] {
        for (int round = 0; round < kRounds; ++round) {
          auto* block = static_cast<unsigned char*>(PYX_request_async_KESM(96 * KB, 0, kLongTimeoutUs));
          if (block == nullptr) continue;
          ++granted;
          // Each thread writes its own byte, t + 1, so a block overlapping another thread's block
          // would show a foreign value.
          memset(block, t + 1, 96 * KB);
          usleep(200);
          // Every 512th byte is checked after a 200-microsecond pause, while other threads write
          // their blocks.
          for (uint32_t i = 0; i < 96 * KB; i += 512) {
            if (block[i] != t + 1) {
              ++corrupted;
              break;
            }
          }
          PYX_release_KESM(block);
        }
      });
    }
    // The counts are read only after every thread object is deleted and the scope has closed.
    for (PriorityThread* thread : threads) delete thread;
  }
  // The long time-out means every request is granted in the end, 4 threads times 10 rounds.
  EXPECT_EQ(granted.load(), kThreads * kRounds);
  EXPECT_EQ(corrupted.load(), 0);
  // No wait is left queued once all threads are done.
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

}  // namespace
