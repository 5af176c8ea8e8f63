// Mailboxes: FIFO of 64-bit words, names, identifiers, delete against blocked receivers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "velk_test_support.h"

namespace {

using velk_test::join;
using velk_test::start;
using velk_test::Task;

class VelkMailboxes : public velk_test::VelkTest {};

TEST_F(VelkMailboxes, WordsComeOutWholeInSendingOrderWithoutBound) {
  // Twenty thousand words are queued before any is taken out, so the mailbox must hold them all
  // without hitting a limit, and receive must hand them back in the same order.
  velk_mailbox_t box = velk_mailbox_create("fifo", 2);
  ASSERT_NE(box, 0u);
  constexpr uint64_t kCount = 20000;
  for (uint64_t i = 0; i < kCount; ++i) {
    // Both halves of each word vary, so a word cut to 32 bits or swapped with another would not
    // match: for i = 1 it is (1 << 40) | 0xFFFFFFFE = 0x00000100FFFFFFFE, and i stays below 2^24,
    // so the shifted part stays inside 64 bits.
    ASSERT_EQ(velk_mailbox_send(box, 0, (i << 40) | (0xFFFFFFFFull ^ i)), 0);
  }
  for (uint64_t i = 0; i < kCount; ++i) {
    uint64_t word = 0;
    ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
    ASSERT_EQ(word, (i << 40) | (0xFFFFFFFFull ^ i));
  }
  EXPECT_EQ(velk_mailbox_delete(box), 0);
}

TEST_F(VelkMailboxes, ANameInUseIsRefusedUntilItsMailboxIsDeleted) {
  velk_mailbox_t first = velk_mailbox_create("kesm\x01", 2);
  ASSERT_NE(first, 0u);
  // A second create with a name still held answers 0, the identifier that means failure here.
  EXPECT_EQ(velk_mailbox_create("kesm\x01", 2), 0u);
  velk_mailbox_t other = velk_mailbox_create("kesm\x02", 2);
  EXPECT_NE(other, 0u);
  // Only the first 8 bytes name a mailbox, and they need no terminator.
  const char long_a[] = "ABCDEFGHx", long_b[] = "ABCDEFGHy";
  // This array holds exactly eight bytes and no terminator, so create may read no further than
  // eight bytes; it equals the prefix of long_a and is refused as a duplicate.
  const char unterminated[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  velk_mailbox_t eight = velk_mailbox_create(long_a, 2);
  ASSERT_NE(eight, 0u);
  EXPECT_EQ(velk_mailbox_create(long_b, 2), 0u);
  EXPECT_EQ(velk_mailbox_create(unterminated, 2), 0u);
  EXPECT_EQ(velk_mailbox_create(nullptr, 2), 0u);

  ASSERT_EQ(velk_mailbox_delete(first), 0);
  // Deleting the first mailbox frees its name, so the same name can be taken again.
  velk_mailbox_t again = velk_mailbox_create("kesm\x01", 2);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, first) << "identifiers are not reused";
  for (velk_mailbox_t box : {other, eight, again}) EXPECT_EQ(velk_mailbox_delete(box), 0);
}

TEST_F(VelkMailboxes, IdentifiersAreNonZeroAndNeverReused) {
  std::set<velk_mailbox_t> seen;
  // Creating and deleting 300 times under one name shows that each delete releases the name while
  // identifiers keep moving on; the set catches any repeat.
  for (int i = 0; i < 300; ++i) {
    velk_mailbox_t box = velk_mailbox_create("same", 2);
    ASSERT_NE(box, 0u);
    EXPECT_TRUE(seen.insert(box).second) << box;
    ASSERT_EQ(velk_mailbox_delete(box), 0);
  }
}

TEST_F(VelkMailboxes, CallsOnUnknownOrDeletedMailboxesFailAtOnce) {
  velk_mailbox_t deleted = velk_mailbox_create("gone", 2);
  ASSERT_NE(deleted, 0u);
  ASSERT_EQ(velk_mailbox_send(deleted, 0, 1), 0);  // words still queued are dropped with it
  ASSERT_EQ(velk_mailbox_delete(deleted), 0);
  // These are 0, an identifier that was valid and is now deleted, and one never handed out; every
  // call on them must fail at once rather than block.
  for (velk_mailbox_t box : {velk_mailbox_t{0}, deleted, velk_mailbox_t{0xFFFFFFFFFFFFull}}) {
    uint64_t word = 42;
    EXPECT_NE(velk_mailbox_receive(box, 0, &word), 0) << box;
    // A failed receive leaves the caller's word as it was, here the 42 written before.
    EXPECT_EQ(word, 42u);
    EXPECT_NE(velk_mailbox_send(box, 0, 7), 0) << box;
    EXPECT_NE(velk_mailbox_delete(box), 0) << box;
  }
  velk_mailbox_t live = velk_mailbox_create("live", 2);
  // A live mailbox with a null destination pointer is refused, not waited on.
  EXPECT_NE(velk_mailbox_receive(live, 0, nullptr), 0) << "no place for the word";
  EXPECT_EQ(velk_mailbox_delete(live), 0);
}

TEST_F(VelkMailboxes, DeleteWakesEveryBlockedReceiverWithAnError) {
  velk_mailbox_t box = velk_mailbox_create("wait", 2);
  ASSERT_NE(box, 0u);
  constexpr int kReceivers = 4;
  std::atomic<int> results[kReceivers];
  std::vector<Task> tasks(kReceivers);
  std::vector<velk_thread_t> ids;
  for (int i = 0; i < kReceivers; ++i) {
    // Each slot starts at -100, a value receive is not expected to return, so -100 later means
    // that receiver never came back.
    results[i] = -100;
    tasks[i].body = [&, i] {
      uint64_t word = 0;
      results[i] = velk_mailbox_receive(box, 0, &word);
    };
    ids.push_back(start(tasks[i]));
  }
  usleep(100 * 1000);  // let them block
  for (auto& result : results) EXPECT_EQ(result, -100) << "nothing was sent";
  ASSERT_EQ(velk_mailbox_delete(box), 0);
  // These joins would hang if delete left any receiver blocked.
  for (velk_thread_t id : ids) join(id);
  for (auto& result : results) {
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -100);
  }
}

TEST_F(VelkMailboxes, DeleteRacingAReceiveEitherDeliversOrFailsNeverHangs) {
  for (int round = 0; round < 200; ++round) {
    velk_mailbox_t box = velk_mailbox_create("race", 2);
    ASSERT_NE(box, 0u);
    std::atomic<int> result{-100};
    uint64_t word = 0;
    Task receiver{[&] { result = velk_mailbox_receive(box, 0, &word); }};
    velk_thread_t id = start(receiver);
    // Odd rounds wait round % 7 * 100 microseconds, so round 5 waits 500 µs and round 7 none,
    // which moves where delete lands in the receiver's progress; even rounds go straight on.
    if (round % 2) usleep(round % 7 * 100);
    // Only rounds divisible by 3 send, so rounds 0, 3, 6 and so on may deliver; all others can
    // only end with delete's error.
    bool sent = round % 3 == 0 && velk_mailbox_send(box, 0, 0x1234) == 0;
    ASSERT_EQ(velk_mailbox_delete(box), 0);
    // Joining first makes the receiver's writes to result and word visible before they are
    // checked.
    join(id);
    if (result == 0) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(word, 0x1234u);
    } else {
      EXPECT_NE(result, -100);
    }
  }
}

TEST_F(VelkMailboxes, ConcurrentSendersAndReceiversLoseNothing) {
  velk_mailbox_t box = velk_mailbox_create("many", 2);
  ASSERT_NE(box, 0u);
  constexpr int kSenders = 4, kReceivers = 4;
  constexpr uint64_t kPerSender = 5000;
  // The stop word decodes to sender 0xFFFF, above any real sender index, so it cannot pass for
  // data.
  constexpr uint64_t kStop = ~uint64_t{0};
  std::vector<std::vector<uint64_t>> received(kReceivers);
  std::vector<Task> tasks;
  tasks.reserve(kSenders + kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    tasks.push_back(Task{[&, r] {
      for (;;) {
        uint64_t word = 0;
        // A failed ASSERT here returns from this task body only, not from the test.
        ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
        if (word == kStop) return;
        received[r].push_back(word);
      }
    }});
  }
  for (int s = 0; s < kSenders; ++s) {
    tasks.push_back(Task{[&, s] {
      for (uint64_t i = 0; i < kPerSender; ++i) {
        // Sender in bits 48 and up, sequence in bits 8 to 47, 0x5A in the low byte: sender 2 with
        // i = 3 gives 0x000200000000035A.
        ASSERT_EQ(velk_mailbox_send(box, 0, (uint64_t(s) << 48) | (i << 8) | 0x5A), 0);
      }
    }});
  }
  std::vector<velk_thread_t> receivers, senders;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(start(tasks[i]));
  for (int i = 0; i < kSenders; ++i) senders.push_back(start(tasks[kReceivers + i]));
  for (velk_thread_t id : senders) join(id);
  // The stop words are sent only after every sender has finished, so FIFO puts them behind all
  // data, and each receiver leaves on the first one it gets.
  for (int i = 0; i < kReceivers; ++i) ASSERT_EQ(velk_mailbox_send(box, 0, kStop), 0);
  for (velk_thread_t id : receivers) join(id);

  std::vector<uint64_t> all;
  for (const auto& words : received) {
    // FIFO: each receiver sees any one sender's words in sending order.
    uint64_t last_seq[kSenders];
    std::fill(std::begin(last_seq), std::end(last_seq), 0);
    bool first[kSenders] = {true, true, true, true};
    for (uint64_t word : words) {
      int sender = static_cast<int>(word >> 48);
      uint64_t seq = (word >> 8) & 0xFFFFFFFFFFull;
      ASSERT_LT(sender, kSenders);
      // A receiver sees gaps in a sender's sequence, because other receivers take some words, but
      // never a step backwards.
      EXPECT_TRUE(first[sender] || seq > last_seq[sender]);
      first[sender] = false;
      last_seq[sender] = seq;
    }
    all.insert(all.end(), words.begin(), words.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kSenders * kPerSender);
  // With the right total and no two equal neighbours after sorting, no word was lost or delivered
  // twice.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a word came out twice";
  EXPECT_EQ(velk_mailbox_delete(box), 0);
}

TEST_F(VelkMailboxes, InjectedFailuresAnswerWithoutEffect) {
  // The arguments are the call to fail, how many upcoming calls fail, and the status they answer;
  // here the next create answers 0.
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, 1, 1);
  EXPECT_EQ(velk_mailbox_create("inj", 2), 0u);
  velk_mailbox_t box = velk_mailbox_create("inj", 2);
  ASSERT_NE(box, 0u) << "the failed create took no name";
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_SEND, 1, 8);
  EXPECT_EQ(velk_mailbox_send(box, 0, 1), 8);
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_DELETE, 1, 4);
  // The injected failure answers 4 yet leaves the mailbox alive, as the send and receive that
  // follow show.
  EXPECT_EQ(velk_mailbox_delete(box), 4);
  ASSERT_EQ(velk_mailbox_send(box, 0, 2), 0);
  uint64_t word = 0;
  ASSERT_EQ(velk_mailbox_receive(box, 0, &word), 0);
  EXPECT_EQ(word, 2u) << "the failed send queued nothing";
  EXPECT_EQ(velk_mailbox_delete(box), 0);
}

}  // namespace
