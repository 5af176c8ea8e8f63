// The cache-lock services from several real threads at once: the first calls race to
// set up the manager and the pool, and locks and unlocks of pool ranges and of the one
// caller range interleave. A deadlock ends in the test's time limit.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "cachelock.h"
#include "cachelock_fixture.h"
#include "stdout_capture.h"

using namespace cachelock_test;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;
constexpr unsigned kRegion = CACHELOCK_REGION_SIZE;

struct PoolWorkerResult {
  int granted = 0;
  int refused = 0;
  int overwritten = 0;   // ranges another thread wrote into while this one held them
  int outside_pool = 0;  // addresses outside the one pool
  int unlock_failures = 0;
};

// Fills each range it gets with its own mark, lets others run, and checks the mark
// is intact before giving the range back. Sizes are large enough that the threads
// together ask for more than the region, so some requests are refused.
void pool_worker(int index, std::barrier<>& start, PoolWorkerResult& result) {
  const unsigned char mark = static_cast<unsigned char>(0x10 + index);
  start.arrive_and_wait();
  for (int round = 0; round < kRounds; ++round) {
    unsigned size = 64 * (1 + ((index * 131 + round * 17) % 1024));  // up to 64 KB
    unsigned char* range = static_cast<unsigned char*>(PYX_cache_lock(size, nullptr));
    if (range == nullptr) {
      ++result.refused;
      std::this_thread::yield();
      continue;
    }
    ++result.granted;
    char* base = static_cast<char*>(cachelock_client_info.start_vaddr_ptr);
    uintptr_t offset = reinterpret_cast<uintptr_t>(range) - reinterpret_cast<uintptr_t>(base);
    if (offset + size > kRegion) ++result.outside_pool;
    memset(range, mark, size);
    std::this_thread::yield();
    for (unsigned i = 0; i < size; i += 61) {
      if (range[i] != mark) {
        ++result.overwritten;
        break;
      }
    }
    if (range[size - 1] != mark) ++result.overwritten;
    if (PYX_cache_unlock(range) != 0) ++result.unlock_failures;
  }
}

TEST(CacheLockConcurrency, ThreadsNeverShareARangeAndEverythingComesBack) {
  StdoutCapture capture;  // refusals are logged; keep them off the console
  std::barrier<> start(kThreads);
  std::vector<PoolWorkerResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(pool_worker, i, std::ref(start), std::ref(results[i]));
  for (std::thread& t : threads) t.join();

  int granted = 0;
  int refused = 0;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(format("thread %d", i));
    EXPECT_EQ(results[i].overwritten, 0);
    EXPECT_EQ(results[i].outside_pool, 0);
    EXPECT_EQ(results[i].unlock_failures, 0);
    granted += results[i].granted;
    refused += results[i].refused;
  }
  EXPECT_EQ(granted + refused, kThreads * kRounds);
  EXPECT_GT(granted, 0);

  EXPECT_EQ(PYX_query_total_cachelock(), 0);
  EXPECT_EQ(PYX_query_avail_cachelock(), static_cast<int>(kRegion));
  Lists lists = snapshot();
  EXPECT_EQ(lists.problems, "");
  EXPECT_EQ(lists.free_ranges, (std::vector<Range>{{0, kRegion, CACHELOCK_NO_ASID}}));
  EXPECT_EQ(lists.spare.size(), 99u);
}

// Each thread tries to lock its own caller range; at most one may hold it at a time,
// and every refusal is the manager's 1.
TEST(CacheLockConcurrency, OneCallerRangeAtATime) {
  StdoutCapture capture;
  alignas(64) static unsigned char buffers[kThreads][256];
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::atomic<int> unexpected{0};
  std::barrier<> start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        int result = PYX_cache_lock_addr(buffers[i], sizeof buffers[i]);
        if (result == 1) {
          std::this_thread::yield();
          continue;
        }
        if (result != 0) {
          ++unexpected;
          continue;
        }
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++wins;
        std::this_thread::yield();
        holders.fetch_sub(1);
        if (PYX_cache_unlock_addr(buffers[i]) != 0) ++unexpected;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(wins.load(), 0);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
  EXPECT_EQ(cachelock_info.codelock_asid, CACHELOCK_NO_ASID);
}

// Pool ranges and the caller range share the manager's mutex but not their state.
TEST(CacheLockConcurrency, PoolAndCallerRangeCallsInterleave) {
  StdoutCapture capture;
  alignas(64) static unsigned char code[128];
  std::atomic<int> failures{0};
  std::barrier<> start(2);
  std::thread pool_thread([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      void* range = PYX_cache_lock(4096, nullptr);
      if (range == nullptr || PYX_cache_unlock(range) != 0) ++failures;
    }
  });
  std::thread code_thread([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      if (PYX_cache_lock_addr(code, sizeof code) != 0 || PYX_cache_unlock_addr(code) != 0)
        ++failures;
    }
  });
  pool_thread.join();
  code_thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
  EXPECT_EQ(snapshot().problems, "");
}

}  // namespace
