// Thread-local blocks of unloaded objects: the closing thread's block goes at
// the close, another thread's at its next thread-local access or its end.
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "open_fixture.h"
#include "velk_standin.h"

using namespace opentest;

namespace {

// Bytes the C library's heap has handed out and not taken back.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Opens the object, touches its thread-local variable and closes it.
void open_touch_close(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  auto tls = function_of<int* (*)()>(handle, "op_stable_tls_address");
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(*tls(), 5);
  *tls() = 6;
  EXPECT_EQ(dlclose(handle), 0);
  clear_events();  // the initialiser's and finaliser's lines would grow the heap
}

}  // namespace

TEST(TlsBlocks, OpenTouchCloseLoopEndsWithTheHeapWhereItStarted) {
  start_loader();
  const std::string path = path_of("libop_stable.so");
  // The first rounds make what stays for the process, and fill the C library's
  // per-thread caches of freed chunks (which count as in use).
  for (int i = 0; i < 100; ++i) open_touch_close(path);
  const HookCounts hooks = hook_counts();
  const uint32_t blocks = velk_standin_tls_live_blocks();
  const size_t heap = heap_in_use();
  for (int i = 0; i < 1000; ++i) {
    open_touch_close(path);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks);
  EXPECT_EQ(hook_counts(), hooks);
  EXPECT_EQ(heap_in_use(), heap);
}

TEST(TlsBlocks, OtherThreadsGiveBackTheirBlocksAtTheirNextAccessOrTheirEnd) {
  start_loader();
  void* stable = dlopen(path_of("libop_stable.so").c_str(), RTLD_LAZY);
  ASSERT_NE(stable, nullptr) << error_text();
  auto stable_tls = function_of<int* (*)()>(stable, "op_stable_tls_address");
  const uint32_t blocks = velk_standin_tls_live_blocks();

  // Two threads touch the churn object (and its dependency); one then comes
  // back for another module's variable, the other just ends.
  void* churn = dlopen(path_of("libop_churn.so").c_str(), RTLD_LAZY);
  ASSERT_NE(churn, nullptr) << error_text();
  auto churn_tls = function_of<int* (*)()>(churn, "op_churn_tls_address");
  ASSERT_NE(churn_tls, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  auto wait_for = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step >= n; });
  };
  auto advance = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++step;
    changed.notify_all();
  };
  std::thread returning([&] {
    EXPECT_EQ(*churn_tls(), 5);
    advance();  // 1
    wait_for(3);
    EXPECT_EQ(*stable_tls(), 5);  // another module's variable, after the close
    advance();  // 4
    wait_for(5);
  });
  wait_for(1);
  std::thread ending([&] {
    EXPECT_EQ(*churn_tls(), 5);
    advance();  // 2
  });
  wait_for(2);
  ending.join();
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks + 1);  // the one that ended gave its back
  EXPECT_EQ(*churn_tls(), 5);
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks + 2);

  EXPECT_EQ(dlclose(churn), 0);
  EXPECT_EQ(listed(path_of("libop_churn.so")), nullptr);
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks + 1);  // the closing thread's went at once
  advance();  // 3
  wait_for(4);
  // The returning thread dropped its churn block and took one of the stable object.
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks + 1);
  advance();  // 5
  returning.join();
  EXPECT_EQ(velk_standin_tls_live_blocks(), blocks);
  EXPECT_EQ(dlclose(stable), 0);
}
