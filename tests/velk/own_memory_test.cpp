// The stand-in's own memory running out: every call that needs a record answers its
// failure value, changes nothing, and works again once memory is back.
#include <pthread.h>

#include <cstdint>

#include "velk_test_support.h"

namespace {

using velk_test::make_attr;

class VelkOwnMemory : public velk_test::VelkTest {};

// On makes every own-memory allocation fail with status 1 until turned off, and off clears the
// injection.
void short_of_memory(bool on) {
  velk_standin_inject_failure(VELK_STANDIN_CALL_KERNEL_MEMORY, on ? VELK_STANDIN_FAIL_ALWAYS : 0,
                              on ? 1 : 0);
}

using velk_test::timer_attr;

TEST_F(VelkOwnMemory, ANewThreadHasNoIdentityUntilMemoryIsBack) {
  struct Seen {
    velk_thread_t without, with, again;
  } seen{};
  // The body runs on a thread not made by velk_thread_create, so its identity is made on first ask
  // and needs memory.
  ASSERT_TRUE(velk_test::run_on_host_thread(
      [](void* p) -> void* {
        auto* s = static_cast<Seen*>(p);
        short_of_memory(true);
        s->without = velk_thread_get_id();
        short_of_memory(false);
        s->with = velk_thread_get_id();
        s->again = velk_thread_get_id();
        return nullptr;
      },
      &seen));
  // The failed ask recorded nothing, so the next ask made a fresh identity and the third answered
  // the same one.
  EXPECT_EQ(seen.without, VELK_NO_THREAD_ID);
  EXPECT_NE(seen.with, 0u);
  EXPECT_NE(seen.with, VELK_NO_THREAD_ID);
  EXPECT_EQ(seen.again, seen.with);
}

TEST_F(VelkOwnMemory, TheFirstTimerFailsAndLaterTimersStillRun) {
  // Each test runs in a process of its own, so this is the run's first timer.
  velk_signal_t signal = 0;
  velk_timer_t timer = 0xABCD;
  velk_timer_attr_t attr = timer_attr(1000);
  short_of_memory(true);
  EXPECT_NE(velk_timer_create(&timer, &attr, &signal, 1), 0);
  // The preset 0xABCD shows the failed create left the output alone.
  EXPECT_EQ(timer, 0xABCDu);
  short_of_memory(false);
  ASSERT_EQ(velk_timer_create(&timer, &attr, &signal, 1), 0);
  // Only the timer was given this signal word, so bit 0x1 being set means the second timer fired.
  EXPECT_EQ(velk_signal_wait(&signal, 1, 0) & 1, 1u);
  EXPECT_EQ(velk_timer_delete(timer), 0);
}

TEST_F(VelkOwnMemory, MailboxesAndTheirWordsFailWithoutEffect) {
  short_of_memory(true);
  EXPECT_EQ(velk_mailbox_create("short", 0), 0u);
  short_of_memory(false);
  velk_mailbox_t box = velk_mailbox_create("short", 0);
  ASSERT_NE(box, 0u) << "the failed create took no name";
  ASSERT_EQ(velk_mailbox_send(box, 0, 1), 0);
  short_of_memory(true);
  EXPECT_NE(velk_mailbox_send(box, 0, 2), 0);
  short_of_memory(false);
  ASSERT_EQ(velk_mailbox_send(box, 0, 3), 0);
  uint64_t word = 0;
  ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
  EXPECT_EQ(word, 1u);
  ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
  // The receives get 1 then 3 with no 2 between, so the send refused while memory was short
  // changed nothing.
  EXPECT_EQ(word, 3u) << "the failed send queued nothing";
  EXPECT_EQ(velk_mailbox_delete(box), 0);
}

TEST_F(VelkOwnMemory, ThreadCreationFailsCleanlyAndThenRuns) {
  velk_thread_attr_t attr = make_attr("short", 20, nullptr, 4096);
  int runs = 0;
  auto count = [](void* p) { ++*static_cast<int*>(p); };
  velk_thread_t id = 0;
  short_of_memory(true);
  EXPECT_NE(velk_thread_create(&id, &attr, count, &runs), 0);
  // The failed create leaves id at 0, and runs being 1 afterwards shows its entry never ran.
  EXPECT_EQ(id, 0u);
  short_of_memory(false);
  ASSERT_EQ(velk_thread_create(&id, &attr, count, &runs), 0);
  ASSERT_EQ(velk_thread_join(id, nullptr), 0);
  EXPECT_EQ(runs, 1);
}

}  // namespace
