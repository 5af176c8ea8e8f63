// The stand-in beside a full application heap (the runtime layer's heap limit): its
// records come from memory of its own, so identities, thread-local blocks, mailboxes
// and timers keep working, and what does fail answers a failure value and recovers.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "heap_limit.h"
#include "sys_layer.h"
#include "velk_test_support.h"

namespace {

class VelkBesideAFullHeap : public velk_test::VelkTest {};

// The application heap with no room left while it lives.
class HeapFull : public HeapLimitGuard {
 public:
  HeapFull() : HeapLimitGuard(0) {}
};

TEST_F(VelkBesideAFullHeap, AThreadsFirstIdentityAndThreadLocalBlockNeedNoHeap) {
  struct Seen {
    bool heap_full;
    velk_thread_t id;
    bool block_made;
  } seen{};
  ASSERT_TRUE(velk_test::run_on_host_thread(
      [](void* p) -> void* {
        auto* s = static_cast<Seen*>(p);
        HeapFull full;
        void* volatile probe = std::malloc(16);  // volatile: the call must stay
        s->heap_full = probe == nullptr;
        std::free(probe);
        s->id = velk_thread_get_id();
        static const unsigned char image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
        velk_tls_info module = {9, start, start + 8, start + 64};
        // The block is the thread's: looked at before the thread ends.
        auto* block = static_cast<unsigned char*>(velk_thread_get_tls_base(&module));
        s->block_made = block != nullptr && block[7] == 8 && block[8] == 0;
        return nullptr;
      },
      &seen));
  ASSERT_TRUE(seen.heap_full);
  EXPECT_NE(seen.id, 0u);
  EXPECT_NE(seen.id, VELK_NO_THREAD_ID);
  EXPECT_TRUE(seen.block_made);
}

TEST_F(VelkBesideAFullHeap, MailboxesCarryWords) {
  velk_mailbox_t box;
  uint64_t word = 0;
  {
    HeapFull full;
    box = velk_mailbox_create("full", 0);
    ASSERT_NE(box, 0u);
    for (uint64_t i = 1; i <= 100; ++i) ASSERT_EQ(velk_mailbox_send(box, 0, i), 0);
    for (uint64_t i = 1; i <= 100; ++i) {
      ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
      ASSERT_EQ(word, i);
    }
    EXPECT_EQ(velk_mailbox_delete(box), 0);
  }
}

TEST_F(VelkBesideAFullHeap, AFailedFirstTimerLeavesTimersWorking) {
  // Each test runs in a process of its own, so this is the run's first timer. Its
  // service thread may not start without heap (the host's thread set-up uses it); the
  // create then fails, and timers work once the heap has room again.
  velk_timer_attr_t attr = velk_test::timer_attr(1000);
  velk_signal_t signal = 0;
  velk_timer_t timer = 0;
  int first;
  {
    HeapFull full;
    first = velk_timer_create(&timer, &attr, &signal, 1);
  }
  if (first == 0) {
    EXPECT_EQ(velk_signal_wait(&signal, 1, 0) & 1, 1u);
    EXPECT_EQ(velk_timer_delete(timer), 0);
  }
  velk_signal_t later = 0;
  ASSERT_EQ(velk_timer_create(&timer, &attr, &later, 2), 0);
  EXPECT_EQ(velk_signal_wait(&later, 2, 0) & 2, 2u);
  EXPECT_EQ(velk_timer_delete(timer), 0);
}

}  // namespace
