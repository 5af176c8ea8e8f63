// Thread-local blocks: made on first request from the module's image, one per thread
// and module, kept for the thread's life and freed when it ends.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "velk_test_support.h"

namespace {

using velk_test::join;
using velk_test::start;
using velk_test::Task;

class VelkTls : public velk_test::VelkTest {};

// A module's initial image: 12 bytes of data, then 20 zero-initialised bytes.
alignas(64) const unsigned char kImage[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

velk_tls_info module(uint32_t id, const void* image, uint32_t data, uint32_t total) {
  uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
  return velk_tls_info{id, start, start + data, start + total};
}

void expect_fresh_block(const unsigned char* block, uint32_t data, uint32_t total) {
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, kImage, data), 0);
  for (uint32_t i = data; i < total; ++i) EXPECT_EQ(block[i], 0) << "byte " << i;
}

TEST_F(VelkTls, FirstRequestCopiesTheImageZeroesTheRestAndRepeatsGiveTheSameBlock) {
  struct Case {
    uint32_t module_id, data, total;
  };
  const Case cases[] = {{2, 12, 32}, {3, 0, 24}, {4, 12, 12}, {5, 5, 4096}};
  for (const Case& c : cases) {
    velk_tls_info info = module(c.module_id, kImage, c.data, c.total);
    auto* block = static_cast<unsigned char*>(velk_thread_get_tls_base(&info));
    expect_fresh_block(block, c.data, c.total);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    std::memset(block, 0xEE, c.total);
    EXPECT_EQ(velk_thread_get_tls_base(&info), block) << "module " << c.module_id;
  }
  // Distinct modules own distinct blocks.
  velk_tls_info a = module(2, kImage, 12, 32), b = module(3, kImage, 0, 24);
  EXPECT_NE(velk_thread_get_tls_base(&a), velk_thread_get_tls_base(&b));
}

TEST_F(VelkTls, EveryThreadGetsItsOwnFreshBlock) {
  velk_tls_info info = module(7, kImage, 12, 32);
  auto* mine = static_cast<unsigned char*>(velk_thread_get_tls_base(&info));
  std::memset(mine, 0xEE, 32);  // another thread must still see the module's image
  unsigned char* theirs[2] = {};
  unsigned char* theirs_again[2] = {};
  unsigned char copy[2][32] = {};
  Task tasks[2] = {Task{}, Task{}};
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    tasks[i].body = [&, i] {
      theirs[i] = static_cast<unsigned char*>(velk_thread_get_tls_base(&info));
      std::memcpy(copy[i], theirs[i], 32);
      theirs[i][0] = static_cast<unsigned char>(0x40 + i);
      theirs_again[i] = static_cast<unsigned char*>(velk_thread_get_tls_base(&info));
      // Both threads hold their blocks at the same time (a block freed at one thread's
      // end could come back as the other's); the test's time limit ends a hang.
      ++holding;
      while (holding.load() < 2) usleep(1000);
    };
  }
  velk_thread_t ids[2] = {start(tasks[0]), start(tasks[1])};
  for (velk_thread_t id : ids) join(id);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(theirs[i], mine);
    EXPECT_EQ(theirs_again[i], theirs[i]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(theirs[i]) % 16, 0u);
    expect_fresh_block(copy[i], 12, 32);
  }
  EXPECT_NE(theirs[0], theirs[1]);
  EXPECT_EQ(mine[0], 0xEE);
}

TEST_F(VelkTls, BlocksFollowTheAlignmentOfTheImage) {
  alignas(64) static const unsigned char image64[64] = {42};
  velk_tls_info info = module(9, image64, 1, 64);
  void* block = velk_thread_get_tls_base(&info);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  EXPECT_EQ(*static_cast<unsigned char*>(block), 42);
}

TEST_F(VelkTls, BlocksAreFreedWhenTheThreadEnds) {
  uint32_t before = velk_standin_tls_live_blocks();
  velk_tls_info infos[3] = {module(2, kImage, 12, 32), module(3, kImage, 0, 8), module(11, kImage, 4, 4)};
  std::atomic<uint32_t> while_running{0};
  Task task{[&] {
    for (const velk_tls_info& info : infos) velk_thread_get_tls_base(&info);
    while_running = velk_standin_tls_live_blocks();
  }};
  join(start(task));
  EXPECT_EQ(while_running, before + 3);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);

  // Also when the thread ends through velk_thread_exit, and for a thread of the host.
  Task exiting{[&] {
    velk_thread_get_tls_base(&infos[0]);
    velk_thread_exit(5);
  }};
  EXPECT_EQ(join(start(exiting)), 5);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);

  ASSERT_TRUE(velk_test::run_on_host_thread(
      [](void* p) -> void* {
        velk_thread_get_tls_base(static_cast<velk_tls_info*>(p));
        return nullptr;
      },
      &infos[1]));
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);
}

TEST_F(VelkTls, ReleasedModuleBlocksGoAtTheReleaseTheNextRequestOrTheThreadsEnd) {
  const uint32_t before = velk_standin_tls_live_blocks();
  velk_tls_info gone = module(21, kImage, 12, 32), kept = module(22, kImage, 12, 32);
  std::atomic<int> step{0};
  auto wait_for = [&](int n) {
    while (step.load() < n) usleep(1000);
  };
  // One thread comes back for another module after the release, one only ends.
  Task returning{[&] {
    velk_thread_get_tls_base(&gone);
    step = 1;
    wait_for(2);
    velk_thread_get_tls_base(&kept);
    step = 3;
    wait_for(5);
  }};
  Task ending{[&] {
    velk_thread_get_tls_base(&gone);
    wait_for(4);
  }};
  velk_thread_t returning_id = start(returning);
  wait_for(1);
  velk_thread_t ending_id = start(ending);
  velk_thread_get_tls_base(&gone);
  while (velk_standin_tls_live_blocks() < before + 3) usleep(1000);

  velk_tls_module_release(21);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before + 2);  // the caller's block went at once
  step = 2;
  wait_for(3);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before + 2);  // one of 21 dropped, one of 22 made
  step = 4;
  join(ending_id);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before + 1);
  step = 5;
  join(returning_id);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);

  // Releasing a module that only the caller holds, or one it never asked for,
  // leaves nothing behind.
  velk_tls_info single = module(23, kImage, 12, 32);
  EXPECT_NE(velk_thread_get_tls_base(&single), nullptr);
  velk_tls_module_release(23);
  velk_tls_module_release(24);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);
}

using VelkTlsDeathTest = VelkTls;

TEST_F(VelkTlsDeathTest, ADescriptionWithBoundsOutOfOrderStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");  // re-running the program is not possible under the emulator
  velk_tls_info backwards{2, 0x1000, 0x1010, 0x1008};
  EXPECT_DEATH(velk_thread_get_tls_base(&backwards), "bounds out of order");
}

}  // namespace
