// Process-local storage: entries, keys, constructors and destructors, teardown, the
// heap running out, and lock-free insertion under real threads. Each test runs in a
// process of its own, so every one starts with an empty table.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pyx_pls.h"
#include "heap_limit.h"
#include "sys_layer.h"

namespace {

// What constructors and destructors did; destructors get no context, so it is global.
struct Journal {
  // Serialises destroy, which threads losing a race in the add_lookup tests can run at the same
  // moment. The constructed counter is atomic instead, because construct takes no lock.
  std::mutex lock;
  // The order lets the teardown tests check that entries are destroyed newest first.
  std::vector<uint32_t> destroyed_tags;      // the tag the constructor wrote, in call order
  // Maps each serial to how many times it was destroyed. Its size is therefore the number of
  // distinct constructions destroyed so far, which the race test compares against the count of
  // constructions.
  std::map<uint32_t, int> destructions;      // per construction serial
  std::atomic<int> constructed{0};
};
// A single global instance, because destroy receives only the data pointer and has no context
// argument.
Journal journal;

struct Payload {
  uint32_t tag;
  uint32_t serial;  // unique per construction: freed addresses come back
};

// ctx carries the tag; a tag of 0 makes the constructor fail.
int construct(void* ctx, void* data) {
  // fetch_add returns the previous count, so the first call gets serial 1. Failing calls are
  // counted too, which is how the failure test sees that the constructor ran.
  int serial = journal.constructed.fetch_add(1) + 1;
  // ctx is not a real pointer: tag() packs a 32-bit integer into it, and this line unpacks it.
  auto tag = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  // A nonzero result reports failure, and the data is left unwritten. The tests expect the table
  // then to return -1 and keep no entry.
  if (tag == 0) return 1;
  static_cast<Payload*>(data)->tag = tag;
  static_cast<Payload*>(data)->serial = static_cast<uint32_t>(serial);
  return 0;
}

// Reads back the tag and serial that construct wrote, so the journal names the exact construction
// being destroyed.
void destroy(void* data) {
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.destroyed_tags.push_back(static_cast<Payload*>(data)->tag);
  ++journal.destructions[static_cast<Payload*>(data)->serial];
}

// tag(0) yields a null ctx, which is the value that makes construct fail.
void* tag(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// A non-null sentinel: if it is still there after a call, that call did not write to its output
// argument.
void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

// Fixes the size to one Payload and wires in the journal's constructor and destructor, so a test
// chooses only the key, the tag and the output.
int add(uintptr_t type, uintptr_t key, uint32_t t, void** out) {
  return PYX_pls_add(type, key, sizeof(Payload), construct, tag(t), destroy, out);
}

// The same wiring as add, but with the find-or-create entry point.
int add_lookup(uintptr_t type, uintptr_t key, uint32_t t, void** out) {
  return PYX_pls_add_lookup(type, key, sizeof(Payload), construct, tag(t), destroy, out);
}

// Each case starts with an empty table and an empty journal, also when several cases
// run in one process.
class PlsCase : public ::testing::Test {
 protected:
  // Teardown must come before the journal is cleared. If the order were reversed, destroying
  // entries left by an earlier case in this process would record into this case's fresh journal.
  void SetUp() override {
    test_util_pls_deinit();
    journal.destroyed_tags.clear();
    journal.destructions.clear();
    journal.constructed = 0;
  }
};
using PlsAdd = PlsCase;
using PlsAddLookup = PlsCase;
using PlsConstructor = PlsCase;
using PlsData = PlsCase;
using PlsHeap = PlsCase;
using PlsKeys = PlsCase;
using PlsLookup = PlsCase;
using PlsOutput = PlsCase;
using PlsTeardown = PlsCase;
using PlsThreads = PlsCase;

// A null output pointer is accepted on a miss as well as on a hit.
TEST_F(PlsLookup, EmptyTableAnswersMinusOneAndLeavesTheOutputAlone) {
  void* out = kUntouched;
  EXPECT_EQ(PYX_pls_lookup(1, 2, &out), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(PYX_pls_lookup(1, 2, nullptr), -1);
  // Teardown of the table the lookup started, then the table works as new.
  test_util_pls_deinit();
  void* data = nullptr;
  // An add after that teardown succeeds, and lookup finds exactly the data it returned.
  ASSERT_EQ(add(1, 2, 7, &data), 0);
  EXPECT_EQ(PYX_pls_lookup(1, 2, &out), 0);
  EXPECT_EQ(out, data);
  test_util_pls_deinit();
}

// PYX_pls_add does not check for an existing key, so both calls construct and both entries stay.
TEST_F(PlsAdd, SameKeyTwiceMakesTwoEntriesAndLookupFindsTheNewest) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(add(3, 4, 11, &first), 0);
  ASSERT_EQ(add(3, 4, 22, &second), 0);
  EXPECT_NE(first, second);
  void* found = nullptr;
  ASSERT_EQ(PYX_pls_lookup(3, 4, &found), 0);
  EXPECT_EQ(found, second);
  EXPECT_EQ(static_cast<Payload*>(found)->tag, 22u);
  test_util_pls_deinit();
  // Teardown runs destructors newest first, 22 before 11, the same order in which lookup finds the
  // newer entry.
  EXPECT_EQ(journal.destroyed_tags, (std::vector<uint32_t>{22, 11}));
}

// Find-or-create: the second call's tag 44 is ignored and the stored tag stays 33, with one
// construction in total.
TEST_F(PlsAddLookup, ExistingKeyAnswersItsDataWithoutConstructing) {
  void* created = nullptr;
  ASSERT_EQ(add_lookup(5, 6, 33, &created), 0);
  EXPECT_EQ(journal.constructed.load(), 1);
  void* again = nullptr;
  ASSERT_EQ(add_lookup(5, 6, 44, &again), 0);
  EXPECT_EQ(again, created);
  EXPECT_EQ(static_cast<Payload*>(again)->tag, 33u);
  EXPECT_EQ(journal.constructed.load(), 1);
  EXPECT_TRUE(journal.destroyed_tags.empty());
  // It also finds an entry that PYX_pls_add made.
  void* plain = nullptr;
  // The entry was made with plain add, yet add_lookup with tag 66 returns that same data.
  ASSERT_EQ(add(7, 8, 55, &plain), 0);
  ASSERT_EQ(add_lookup(7, 8, 66, &again), 0);
  EXPECT_EQ(again, plain);
  test_util_pls_deinit();
}

TEST_F(PlsConstructor, RunsOnZeroFilledDataWithItsContext) {
  struct Seen {
    void* ctx = nullptr;
    bool zero = false;
  };
  // Static because check must be a captureless lambda, so that it converts to the constructor
  // function pointer, and such a lambda cannot capture locals.
  static Seen seen;
  constexpr int kSize = 40;
  auto check = [](void* ctx, void* data) {
    seen.ctx = ctx;
    unsigned char zeros[kSize] = {};
    // Compares the data against zeros before the constructor has written anything, so the table
    // itself must have zero-filled the area.
    seen.zero = memcmp(data, zeros, kSize) == 0;
    return 0;
  };
  int context = 0;
  void* data = nullptr;
  // A null destructor is accepted.
  ASSERT_EQ(PYX_pls_add(1, 1, kSize, check, &context, nullptr, &data), 0);
  EXPECT_EQ(seen.ctx, &context);
  EXPECT_TRUE(seen.zero);
  // Reset so the add_lookup path cannot pass on values left over from the add call.
  seen = Seen{};
  ASSERT_EQ(PYX_pls_add_lookup(1, 2, kSize, check, &context, nullptr, &data), 0);
  EXPECT_EQ(seen.ctx, &context);
  EXPECT_TRUE(seen.zero);
  test_util_pls_deinit();
}

TEST_F(PlsConstructor, FailureAddsNothingAndDestroysNothing) {
  struct Case {
    const char* name;
    // Both entries are captureless lambdas, so they convert to this plain function pointer.
    int (*call)(void**);
  } const cases[] = {
      {"add", [](void** out) { return add(9, 9, 0, out); }},
      {"add_lookup", [](void** out) { return add_lookup(9, 9, 0, out); }},
  };
  for (const Case& c : cases) {
    void* out = kUntouched;
    // Tag 0 makes construct return 1, and both entry points then report -1.
    EXPECT_EQ(c.call(&out), -1) << c.name;
    void* found = kUntouched;
    EXPECT_EQ(PYX_pls_lookup(9, 9, &found), -1) << c.name;
    EXPECT_EQ(found, kUntouched) << c.name;
  }
  // One constructor call per case shows that the constructor did run, and that its failure alone
  // kept the entry out.
  EXPECT_EQ(journal.constructed.load(), 2);
  test_util_pls_deinit();
  // Data whose construction failed is never passed to the destructor.
  EXPECT_TRUE(journal.destroyed_tags.empty());
}

TEST_F(PlsKeys, TypeAndKeyHalvesAreDistinct) {
  // Swapped pairs such as {1,2} and {2,1}, zeros, and all-ones halves must each name a separate
  // entry, so type and key cannot be merged in a way that lets two pairs collide.
  const std::pair<uintptr_t, uintptr_t> keys[] = {
      {1, 2}, {2, 1}, {0, 1}, {1, 0}, {0, 0}, {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF},
  };
  std::vector<void*> data;
  uint32_t t = 1;
  for (auto [type, key] : keys) {
    void* out = nullptr;
    ASSERT_EQ(add_lookup(type, key, t++, &out), 0) << type << "/" << key;
    data.push_back(out);
  }
  // Eight distinct pointers for eight pairs.
  EXPECT_EQ(std::set<void*>(data.begin(), data.end()).size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    void* out = nullptr;
    ASSERT_EQ(PYX_pls_lookup(keys[i].first, keys[i].second, &out), 0);
    EXPECT_EQ(out, data[i]) << keys[i].first << "/" << keys[i].second;
    // t started at 1 and rose once per pair, so pair i carries tag i + 1.
    EXPECT_EQ(static_cast<Payload*>(out)->tag, i + 1);
  }
  test_util_pls_deinit();
}

TEST_F(PlsData, AlignedZeroFilledAndSizeZeroIsValid) {
  const int sizes[] = {0, 1, 3, 8, 13, 4096};
  for (int size : sizes) {
    void* out = nullptr;
    // The size doubles as the key, giving each size its own entry. No constructor or destructor is
    // given, so only the table's own zero-fill is seen.
    ASSERT_EQ(PYX_pls_add(20, static_cast<uintptr_t>(size), size, nullptr, nullptr, nullptr, &out), 0)
        << size;
    // Even size 0 yields a non-null pointer.
    ASSERT_NE(out, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 8, 0u) << size;
    std::vector<unsigned char> zeros(static_cast<size_t>(size));
    EXPECT_EQ(memcmp(out, zeros.data(), zeros.size()), 0) << size;
    memset(out, 0xEE, static_cast<size_t>(size));  // the area is really the caller's
  }
  // Neighbouring entries kept their own bytes.
  for (int size : sizes) {
    void* out = nullptr;
    ASSERT_EQ(PYX_pls_lookup(20, static_cast<uintptr_t>(size), &out), 0);
    std::vector<unsigned char> filled(static_cast<size_t>(size), 0xEE);
    EXPECT_EQ(memcmp(out, filled.data(), filled.size()), 0) << size;
  }
  test_util_pls_deinit();
}

// Both -8 and -1 are refused by both add entry points, the output is left alone, and no entry
// appears for the key.
TEST_F(PlsData, NegativeSizeIsRefused) {
  void* out = kUntouched;
  EXPECT_EQ(PYX_pls_add(1, 1, -8, nullptr, nullptr, nullptr, &out), -1);
  EXPECT_EQ(PYX_pls_add_lookup(1, 1, -1, nullptr, nullptr, nullptr, &out), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(PYX_pls_lookup(1, 1, &out), -1);
  test_util_pls_deinit();
}

TEST_F(PlsOutput, NullOutputIsAcceptedEverywhere) {
  EXPECT_EQ(add(1, 1, 1, nullptr), 0);
  // Key (1,1) already exists, so tag 2 is never constructed and no pointer is needed back.
  EXPECT_EQ(add_lookup(1, 1, 2, nullptr), 0);  // found
  EXPECT_EQ(add_lookup(1, 2, 3, nullptr), 0);  // created
  EXPECT_EQ(PYX_pls_lookup(1, 2, nullptr), 0);
  void* out = nullptr;
  ASSERT_EQ(PYX_pls_lookup(1, 2, &out), 0);
  // Tag 3 confirms that the null-output add_lookup really created and constructed the entry.
  EXPECT_EQ(static_cast<Payload*>(out)->tag, 3u);
  test_util_pls_deinit();
}

TEST_F(PlsTeardown, DestroysEachEntryOnceNewestFirstAndStartsAfresh) {
  // Keys 1 to 5, each tagged with its own number.
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(add(1, i, i, nullptr), 0);
  ASSERT_EQ(PYX_pls_add(1, 6, 8, nullptr, nullptr, nullptr, nullptr), 0);  // no destructor
  test_util_pls_deinit();
  // Six entries but only five destructor calls: the entry without a destructor is freed silently,
  // and the others go newest first.
  EXPECT_EQ(journal.destroyed_tags, (std::vector<uint32_t>{5, 4, 3, 2, 1}));
  for (const auto& [serial, count] : journal.destructions) EXPECT_EQ(count, 1);

  // After teardown the table is empty; per the comments below, this lookup starts a fresh table.
  void* out = kUntouched;
  EXPECT_EQ(PYX_pls_lookup(1, 3, &out), -1);
  EXPECT_EQ(out, kUntouched);
  test_util_pls_deinit();  // the lookup's fresh table, empty
  test_util_pls_deinit();  // already torn down: nothing
  // Still five, so neither extra teardown destroyed anything.
  EXPECT_EQ(journal.destroyed_tags.size(), 5u);

  // Key 3 is usable again. Its new tag 30 is appended by the next teardown after the five earlier
  // ones.
  ASSERT_EQ(add(1, 3, 30, nullptr), 0);
  test_util_pls_deinit();
  EXPECT_EQ(journal.destroyed_tags, (std::vector<uint32_t>{5, 4, 3, 2, 1, 30}));
}

TEST_F(PlsTeardown, WithoutAnyUseDoesNothing) {
  // Tearing down a table that was never created is a no-op, and the table works normally
  // afterwards.
  test_util_pls_deinit();
  EXPECT_EQ(add(1, 1, 1, nullptr), 0);
  test_util_pls_deinit();
  EXPECT_EQ(journal.destroyed_tags, (std::vector<uint32_t>{1}));
}

// Leaves no room on the heap for the life of the object.
class HeapExhausted : public HeapLimitGuard {
 public:
  HeapExhausted() : HeapLimitGuard(0) {}
};

TEST_F(PlsHeap, ExhaustedHeapFailsWithoutConstructing) {
  // Created before the cap, so only the new entries need memory inside it.
  ASSERT_EQ(add(1, 1, 1, nullptr), 0);  // the table exists before the heap runs out
  {
    HeapExhausted exhausted;
    void* out = kUntouched;
    EXPECT_EQ(add(1, 2, 2, &out), -1);
    EXPECT_EQ(add_lookup(1, 3, 3, &out), -1);
    EXPECT_EQ(out, kUntouched);
    // An existing key needs no memory.
    EXPECT_EQ(add_lookup(1, 1, 4, &out), 0);
    EXPECT_EQ(static_cast<Payload*>(out)->tag, 1u);
  }
  // Only the first add constructed. The refused adds failed before calling the constructor, unlike
  // a constructor that itself fails.
  EXPECT_EQ(journal.constructed.load(), 1);
  // The refused keys left no entries behind.
  EXPECT_EQ(PYX_pls_lookup(1, 2, nullptr), -1);
  EXPECT_EQ(PYX_pls_lookup(1, 3, nullptr), -1);
  test_util_pls_deinit();
}

// ---------------------------------------------------------------- threads

constexpr int kThreads = 12;
// Each thread makes one pass over these keys per round: once under the shared type and once under
// its own type.
constexpr uint32_t kSharedKeys = 40;
constexpr int kRounds = 25;

// Releases every waiting thread at once, so they collide on the list head.
class StartLine {
 public:
  // parties must equal the number of threads that call arrive_and_wait, or those threads spin for
  // ever. The count never resets, so each round builds a new StartLine.
  explicit StartLine(int parties) : waiting_(parties) {}
  void arrive_and_wait() {
    // Each arrival decrements the count. Every thread then spins until the count reaches zero,
    // which happens only when the last one has arrived.
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST_F(PlsThreads, OneEntryPerKeyAmongRacingCreators) {
  for (int round = 0; round < kRounds; ++round) {
    // Reset each round, because every round ends with a teardown that refills the journal.
    journal.constructed = 0;
    journal.destroyed_tags.clear();
    journal.destructions.clear();
    // Per thread and key, the pointer that add_lookup returned. Each slot is written by one thread
    // only, so no lock is needed.
    std::vector<std::vector<void*>> shared(kThreads, std::vector<void*>(kSharedKeys));
    std::vector<std::vector<void*>> own(kThreads, std::vector<void*>(kSharedKeys));
    std::atomic<int> failures{0};
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (uint32_t k = 0; k < kSharedKeys; ++k) {
          // Threads walk the shared keys from different ends, so some meet on a key.
          uint32_t key = t % 2 == 0 ? k : kSharedKeys - 1 - k;
          // Type 100 is shared by all threads, so creators race on the same key, and only one
          // construction per key may be kept.
          if (add_lookup(100, key, 1000 + key, &shared[t][key]) != 0) failures.fetch_add(1);
          // Type 200 + t belongs to this thread alone. Its keys never collide, but the inserts
          // still race with the other threads' inserts into the same table.
          if (add_lookup(200 + t, key, 2000 + key, &own[t][key]) != 0) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);

    std::set<uint32_t> published;  // serials
    for (uint32_t key = 0; key < kSharedKeys; ++key) {
      void* found = nullptr;
      ASSERT_EQ(PYX_pls_lookup(100, key, &found), 0);
      // All twelve threads must have received the one published pointer for this key.
      for (int t = 0; t < kThreads; ++t) ASSERT_EQ(shared[t][key], found) << "key " << key;
      EXPECT_EQ(static_cast<Payload*>(found)->tag, 1000 + key);
      published.insert(static_cast<Payload*>(found)->serial);
      for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(PYX_pls_lookup(200 + t, key, &found), 0);
        EXPECT_EQ(found, own[t][key]);
        published.insert(static_cast<Payload*>(found)->serial);
      }
    }
    // 40 shared keys plus 40 keys for each of the 12 per-thread types: 40 × 13 = 520 entries.
    const size_t entries = kSharedKeys * (kThreads + 1);
    // 520 distinct serials mean every published entry is a separate construction.
    ASSERT_EQ(published.size(), entries);
    // Every loser of a race destroyed its own data, never a published entry.
    const int constructed = journal.constructed.load();
    // Every construction not kept was already destroyed before teardown. For example, 530
    // constructions leave 10 loser serials in destructions.
    ASSERT_EQ(journal.destructions.size() + entries, static_cast<size_t>(constructed));
    for (const auto& [serial, count] : journal.destructions) EXPECT_EQ(published.count(serial), 0u);

    test_util_pls_deinit();
    // After teardown the destructor calls equal the constructions: losers plus published entries,
    // each destroyed once.
    ASSERT_EQ(journal.destroyed_tags.size(), static_cast<size_t>(constructed));
    for (uint32_t serial : published) EXPECT_EQ(journal.destructions[serial], 1);
    ASSERT_EQ(journal.destructions.size(), static_cast<size_t>(constructed));
  }
}

TEST_F(PlsThreads, ConcurrentAddsAreNeverLost) {
  constexpr uint32_t kPerThread = 300;
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The same key from every thread: duplicates are allowed with PYX_pls_add.
      for (uint32_t i = 0; i < kPerThread; ++i) add(7, 7, static_cast<uint32_t>(t) * kPerThread + i + 1, nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  test_util_pls_deinit();
  std::vector<uint32_t> tags = journal.destroyed_tags;
  std::sort(tags.begin(), tags.end());
  // 12 × 300 = 3600 destructor calls.
  ASSERT_EQ(tags.size(), kThreads * kPerThread);
  // Sorted tags equal to exactly 1..3600 show that no add was lost and none was destroyed twice.
  for (uint32_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], i + 1);
}

TEST_F(PlsThreads, ConcurrentTeardownsDestroyOnceAndLeaveATableThatWorks) {
  for (int round = 0; round < kRounds * 4; ++round) {
    journal.destroyed_tags.clear();
    // Each round starts with a single entry, so exactly one destruction is expected.
    ASSERT_EQ(add(1, 1, 1, nullptr), 0);
    StartLine start(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // Four teardowns run at once, yet the entry may be destroyed only once.
        test_util_pls_deinit();
      });
    }
    for (std::thread& thread : threads) thread.join();
    // A wrapped reference count would keep the table from ever tearing down again.
    ASSERT_EQ(journal.destroyed_tags, (std::vector<uint32_t>{1})) << "round " << round;
  }
}

}  // namespace
