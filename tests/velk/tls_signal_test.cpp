// Thread-local blocks asked for in a signal handler: made without the allocator or a
// lock, they are the thread's own afterwards, and they go at the module's release or
// the thread's end like any other; blocks of released modules wait for the thread's
// next request outside a handler.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "signal_context.h"
#include "velk_test_support.h"

namespace {

using velk_test::join;
using velk_test::start;
using velk_test::Task;

alignas(64) const unsigned char kImage[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

velk_tls_info module(uint32_t id) {
  const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kImage));
  return velk_tls_info{id, start, start + 12, start + 32};
}

// What the handler is asked for and what it saw. One signal at a time.
const velk_tls_info* g_request = nullptr;
unsigned char* g_block = nullptr;
bool g_image_copied = false;
bool g_found_again = false;
uint32_t g_live_in_handler = 0;
bool g_counted = false;

void request_in_handler(int) {
  g_counted = brolt::in_signal_handler();  // by the image's handler wrapper
  g_block = static_cast<unsigned char*>(velk_thread_get_tls_base(g_request));
  g_image_copied = std::memcmp(g_block, kImage, sizeof kImage) == 0 && g_block[12] == 0;
  g_block[0] = 0x5A;
  g_found_again = velk_standin_tls_block(g_request->module_id) == g_block;
  g_live_in_handler = velk_standin_tls_live_blocks();
}

// Raises the signal on the calling thread with the handler asking for `info`.
unsigned char* ask_in_handler(const velk_tls_info& info) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = request_in_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  g_request = &info;
  g_block = nullptr;
  g_counted = false;
  raise(SIGUSR1);
  return g_block;
}

// The block the thread finds outside the handler is the handler's, with its write.
void expect_the_threads_own(const velk_tls_info& info, unsigned char* made) {
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(g_counted);
  EXPECT_TRUE(g_image_copied);
  EXPECT_TRUE(g_found_again);
  EXPECT_EQ(velk_thread_get_tls_base(&info), made);
  EXPECT_EQ(velk_standin_tls_block(info.module_id), made);
  EXPECT_EQ(made[0], 0x5A);
}

class VelkTlsInHandler : public velk_test::VelkTest {};

TEST_F(VelkTlsInHandler, AHandlersBlockIsTheThreadsAndGoesAtTheRelease) {
  const uint32_t before = velk_standin_tls_live_blocks();
  const velk_tls_info earlier = module(41), in_handler = module(42);
  velk_thread_get_tls_base(&earlier);  // the thread has a table already
  unsigned char* made = ask_in_handler(in_handler);
  expect_the_threads_own(in_handler, made);
  EXPECT_EQ(velk_thread_get_tls_base(&earlier), velk_standin_tls_block(41));
  EXPECT_EQ(velk_standin_tls_live_blocks(), before + 2);
  velk_tls_module_release(42);
  EXPECT_EQ(velk_standin_tls_block(42), nullptr);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before + 1);
  velk_tls_module_release(41);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);
}

TEST_F(VelkTlsInHandler, AThreadWhoseFirstRequestIsInAHandlerFreesItAtItsEnd) {
  const uint32_t before = velk_standin_tls_live_blocks();
  static const velk_tls_info info = module(43);
  ASSERT_TRUE(velk_test::run_on_host_thread(
      [](void*) -> void* {
        expect_the_threads_own(info, ask_in_handler(info));
        return nullptr;
      },
      nullptr));
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);
}

TEST_F(VelkTlsInHandler, BlocksOfReleasedModulesWaitForTheNextRequestOutsideAHandler) {
  const uint32_t before = velk_standin_tls_live_blocks();
  const velk_tls_info gone = module(44), in_handler = module(45);
  std::atomic<int> step{0};
  uint32_t after_handler = 0, after_request = 0;
  Task holder{[&] {
    velk_thread_get_tls_base(&gone);
    step = 1;
    while (step.load() < 2) usleep(1000);
    unsigned char* made = ask_in_handler(in_handler);
    after_handler = g_live_in_handler;
    expect_the_threads_own(in_handler, made);  // a request outside the handler: drops `gone`
    after_request = velk_standin_tls_live_blocks();
  }};
  const velk_thread_t id = start(holder);
  while (step.load() < 1) usleep(1000);
  velk_tls_module_release(44);  // this thread holds no block of it; the holder does
  step = 2;
  join(id);
  EXPECT_EQ(after_handler, before + 2);  // the released block still there in the handler
  EXPECT_EQ(after_request, before + 1);
  EXPECT_EQ(velk_standin_tls_live_blocks(), before);
}

}  // namespace
