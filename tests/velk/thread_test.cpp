// Threads: creation, exit status, join rules, identities, attributes, names, stacks.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "velk_test_support.h"

namespace {

using velk_test::join;
using velk_test::make_attr;
using velk_test::start;
using velk_test::Task;

class VelkThreads : public velk_test::VelkTest {};

// The pointer argument carries the exit status as an integer, so argument 7 becomes status 7.
void exit_with_arg(void* arg) { velk_thread_exit(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }
void return_at_once(void*) {}

TEST_F(VelkThreads, JoinGivesExitStatusOrZeroWhenTheEntryReturns) {
  struct Case {
    velk_thread_entry_t entry;
    int arg;
    bool callers_stack;
    int expected;
  };
  // Statuses include -1 and 0, so negative and zero values must pass through unchanged; the last
  // two cases repeat on a caller-given 0x40000-byte stack.
  const Case cases[] = {{return_at_once, 99, false, 0}, {exit_with_arg, 7, false, 7},
                        {exit_with_arg, -1, false, -1}, {exit_with_arg, 0, false, 0},
                        {return_at_once, 99, true, 0},  {exit_with_arg, 7, true, 7}};
  // One buffer serves every caller-stack case; each thread is joined before the next starts, so no
  // two use it at once.
  std::vector<unsigned char> stack(0x40000);
  for (const Case& c : cases) {
    velk_thread_attr_t attr = c.callers_stack ? make_attr("status", 48, stack.data(), stack.size())
                                              : make_attr("status", 48, nullptr, 4096);
    velk_thread_t id = 0;
    ASSERT_EQ(velk_thread_create(&id, &attr, c.entry, reinterpret_cast<void*>(intptr_t{c.arg})), 0);
    // 12345 is preset so a join that wrote no status would show.
    int status = 12345;
    ASSERT_EQ(velk_thread_join(id, &status), 0);
    EXPECT_EQ(status, c.expected) << "arg " << c.arg << (c.callers_stack ? " on the caller's stack" : "");
  }
  // The status may be left unasked.
  velk_thread_attr_t attr = make_attr("status", 48, nullptr, 4096);
  velk_thread_t id = 0;
  ASSERT_EQ(velk_thread_create(&id, &attr, exit_with_arg, reinterpret_cast<void*>(intptr_t{3})), 0);
  // A null status pointer is accepted.
  EXPECT_EQ(velk_thread_join(id, nullptr), 0);
}

TEST_F(VelkThreads, ExitFromDeepInsideTheThreadEndsIt) {
  std::atomic<bool> after_exit{false};
  Task task{[&] {
    std::function<void(int)> descend = [&](int depth) {
      // Exit is called 20 calls deep and must end the whole thread, so after_exit is never set.
      if (depth == 0) velk_thread_exit(41);
      descend(depth - 1);
    };
    descend(20);
    after_exit = true;
  }};
  // The helper join answers the thread's exit status, 41 here.
  EXPECT_EQ(join(start(task)), 41);
  EXPECT_FALSE(after_exit);
}

TEST_F(VelkThreads, JoinWaitsForTheEndWhateverTheDetachState) {
  for (uint16_t detach_state : {0, 1}) {
    std::atomic<bool> finished{false};
    Task task{[&] {
      usleep(50 * 1000);  // the joiner is blocked in the join by now
      finished = true;
    }};
    // The fourth argument is the detach state, and a detached thread (1) is still waited for by
    // join.
    velk_thread_t id = start(task, "detach", 100, detach_state);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(join(id), 0);
    EXPECT_TRUE(finished) << "detach state " << detach_state;
  }
}

TEST_F(VelkThreads, UnknownIdentifiersAndSecondJoinsFailCleanly) {
  // Zero, an identifier never handed out and VELK_NO_THREAD_ID all fail for join, attributes and
  // priority.
  for (velk_thread_t unknown : {0u, 0x7FFFFFF0u, VELK_NO_THREAD_ID}) {
    EXPECT_NE(velk_thread_join(unknown, nullptr), 0) << unknown;
    velk_thread_attr_t attr;
    EXPECT_NE(velk_thread_attr_get(unknown, &attr), 0) << unknown;
    EXPECT_NE(velk_thread_get_priority(unknown), 0) << unknown;
  }
  Task task{[] {}};
  velk_thread_t id = start(task);
  EXPECT_EQ(join(id), 0);
  int status = 77;
  // Once joined, an identifier is spent: a second join fails and leaves status at 77, and its
  // attributes are gone too.
  EXPECT_NE(velk_thread_join(id, &status), 0);
  EXPECT_EQ(status, 77);
  velk_thread_attr_t attr;
  EXPECT_NE(velk_thread_attr_get(id, &attr), 0);
}

TEST_F(VelkThreads, ConcurrentJoinsOfOneThreadLetExactlyOneSucceed) {
  std::atomic<bool> release{false};
  Task target{[&] {
    while (!release) usleep(1000);
  }};
  velk_thread_t target_id = start(target);
  std::atomic<int> successes{0}, failures{0};
  Task joiner{[&] { (velk_thread_join(target_id, nullptr) == 0 ? successes : failures)++; }};
  velk_thread_t joiners[4];
  for (velk_thread_t& id : joiners) id = start(joiner);
  // The target runs until release, so all four joins are in flight before it ends.
  usleep(20 * 1000);
  release = true;
  for (velk_thread_t id : joiners) join(id);
  EXPECT_EQ(successes, 1);
  // One joiner reaps the thread and the other three fail, none of them hanging.
  EXPECT_EQ(failures, 3);
}

TEST_F(VelkThreads, AThreadCannotJoinItself) {
  std::atomic<int> self_join{0};
  // Joining itself must fail at once, since waiting for its own end would never finish.
  Task task{[&] { self_join = velk_thread_join(velk_thread_get_id(), nullptr); }};
  velk_thread_t id = start(task);
  EXPECT_EQ(join(id), 0);
  EXPECT_NE(self_join, 0);
}

TEST_F(VelkThreads, IdentifiersAreUniqueNonZeroAndNeverReused) {
  constexpr int kRounds = 8;
  constexpr int kPerRound = 32;
  std::set<velk_thread_t> seen;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<velk_thread_t> asked(kPerRound);
    std::vector<Task> tasks;
    tasks.reserve(kPerRound);
    for (int i = 0; i < kPerRound; ++i) {
      // Each thread writes only its own slot, and the joins below make the writes visible before
      // they are read.
      tasks.push_back(Task{[&asked, i] { asked[i] = velk_thread_get_id(); }});
    }
    std::vector<velk_thread_t> created;
    for (Task& task : tasks) created.push_back(start(task));
    for (velk_thread_t id : created) join(id);
    for (int i = 0; i < kPerRound; ++i) {
      EXPECT_EQ(asked[i], created[i]) << "the thread's own answer matches its creator's";
      EXPECT_NE(created[i], 0u);
      EXPECT_NE(created[i], VELK_NO_THREAD_ID);
      EXPECT_TRUE(seen.insert(created[i]).second) << "identifier " << created[i] << " reused";
    }
  }
  // 8 rounds × 32 threads = 256 identifiers, all distinct even though each round was joined before
  // the next began.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRounds * kPerRound));
}

TEST_F(VelkThreads, ThreadsNotCreatedThroughVelkGetAnIdentityOnFirstAsk) {
  // The test body runs on a thread no velk create made; asking gives it an identity, and asking
  // again gives the same one.
  velk_thread_t root = velk_thread_get_id();
  EXPECT_NE(root, 0u);
  EXPECT_NE(root, VELK_NO_THREAD_ID);
  EXPECT_EQ(velk_thread_get_id(), root);
  EXPECT_EQ(velk_thread_get_priority(root), VELK_STANDIN_DEFAULT_PRIORITY);
  velk_thread_attr_t attr;
  ASSERT_EQ(velk_thread_attr_get(root, &attr), 0);
  int local = 0;
  uintptr_t low = reinterpret_cast<uintptr_t>(attr.stack_addr);
  // The reported stack range holds a local of this function, so it describes the stack this thread
  // really runs on.
  EXPECT_LT(low, reinterpret_cast<uintptr_t>(&local));
  EXPECT_GT(low + attr.stack_size, reinterpret_cast<uintptr_t>(&local));
  EXPECT_NE(velk_thread_join(root, nullptr), 0) << "only threads created through Velk are joined";

  struct Seen {
    velk_thread_t first, second;
  } seen{};
  ASSERT_TRUE(velk_test::run_on_host_thread(
      [](void* p) -> void* {
        auto* s = static_cast<Seen*>(p);
        s->first = velk_thread_get_id();
        s->second = velk_thread_get_id();
        return nullptr;
      },
      &seen));
  // A second host thread gets its own identity, distinct from this one and stable between asks.
  EXPECT_NE(seen.first, 0u);
  EXPECT_EQ(seen.first, seen.second);
  EXPECT_NE(seen.first, root);
  EXPECT_NE(velk_thread_attr_get(seen.first, &attr), 0) << "a foreign thread's identity ends with it";
}

TEST_F(VelkThreads, AttributesAndPriorityAnswerWhatTheCreatorGave) {
  constexpr uint32_t kStackSize = 0x40000;
  // The 8 spare bytes let the stack be rounded up to 8-byte alignment and still keep kStackSize
  // bytes inside the block: a block at 0x1003 gives a stack at 0x1008.
  void* block = std::calloc(1, kStackSize + 8);
  ASSERT_NE(block, nullptr);
  void* stack = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7});
  velk_thread_attr_t given = make_attr("brolt_launcher", 48, stack, kStackSize, 1);
  given.tcb_partition = 3;
  given.stid = 2;
  given.group_id = 5;
  given.autostack = 1;

  struct Observed {
    int attr_result = -1;
    velk_thread_attr_t attr{};
    int priority = -1;
    uintptr_t local = 0;
  } observed;
  auto body = [](void* p) {
    auto* o = static_cast<Observed*>(p);
    int local = 0;
    o->local = reinterpret_cast<uintptr_t>(&local);
    velk_thread_t self = velk_thread_get_id();
    o->attr_result = velk_thread_attr_get(self, &o->attr);
    o->priority = velk_thread_get_priority(self);
  };
  velk_thread_t id = 0;
  ASSERT_EQ(velk_thread_create(&id, &given, body, &observed), 0);
  // Another thread can ask the priority while the created thread may still be running.
  EXPECT_EQ(velk_thread_get_priority(id), 48) << "answered by other threads as well";
  ASSERT_EQ(velk_thread_join(id, nullptr), 0);

  ASSERT_EQ(observed.attr_result, 0);
  EXPECT_EQ(observed.priority, 48);
  // expect_same_attr compares what the thread read about itself with what its creator passed,
  // including the fields set just above.
  velk_test::expect_same_attr(observed.attr, given);
  uintptr_t low = reinterpret_cast<uintptr_t>(stack);
  EXPECT_GE(observed.local, low) << "a large enough caller's stack is used as given";
  EXPECT_LT(observed.local, low + kStackSize);
  std::free(block);
}

TEST_F(VelkThreads, NameKeepsFifteenCharactersAndBecomesTheHostName) {
  struct Case {
    const char* given;
    const char* kept;
  };
  // The second name is 29 characters and keeps its first 15, COMPUTE_RES_CAL, which also fits the
  // 16-byte host thread name with its terminator.
  const Case cases[] = {{"KESM_TIMEOUT", "KESM_TIMEOUT"},
                        {"COMPUTE_RES_CALLBACK_LISTENER", "COMPUTE_RES_CAL"},
                        {"", ""}};
  for (const Case& c : cases) {
    velk_thread_attr_t attr = make_attr("", 10, nullptr, 4096);
    // The field may be filled to its end without a terminator.
    std::memset(attr.name, 0, sizeof(attr.name));
    // A name at least as long as the field is copied without terminator, filling it to the end.
    std::memcpy(attr.name, c.given, std::min(std::strlen(c.given), sizeof(attr.name)));
    struct Observed {
      char host[32];
      velk_thread_attr_t attr;
    } observed{};
    auto body = [](void* p) {
      auto* o = static_cast<Observed*>(p);
      pthread_getname_np(pthread_self(), o->host, sizeof(o->host));
      velk_thread_attr_get(velk_thread_get_id(), &o->attr);
    };
    velk_thread_t id = 0;
    ASSERT_EQ(velk_thread_create(&id, &attr, body, &observed), 0);
    ASSERT_EQ(velk_thread_join(id, nullptr), 0);
    EXPECT_STREQ(observed.attr.name, c.kept);
    // An empty name is checked only in the attributes, not against the host name.
    if (c.kept[0]) EXPECT_STREQ(observed.host, c.kept);
  }
}

TEST_F(VelkThreads, SmallCallerStacksAreReplacedLeftUntouchedAndTheRealOneIsReported) {
  struct Case {
    uint32_t size;
    bool with_address;
    uint32_t reported_size;  // the stand-in's block: 256 KiB, or more when asked without address
  };
  // Each case gives either too small a size at an address or no address, so the thread gets a
  // block of its own of VELK_STANDIN_STACK_SIZE, or the asked size when that is larger.
  const Case cases[] = {{4096, true, VELK_STANDIN_STACK_SIZE},
                        {16 * 1024, true, VELK_STANDIN_STACK_SIZE},
                        {VELK_STANDIN_MIN_CALLER_STACK - 8, true, VELK_STANDIN_STACK_SIZE},
                        {0, false, VELK_STANDIN_STACK_SIZE},
                        {4096, false, VELK_STANDIN_STACK_SIZE},
                        {2 * VELK_STANDIN_STACK_SIZE, false, 2 * VELK_STANDIN_STACK_SIZE}};
  constexpr unsigned char kPoison = 0xA5;
  for (const Case& c : cases) {
    // Without an address or at size 0, a one-byte vector keeps block.data() valid for the checks
    // below.
    std::vector<unsigned char> block(c.size && c.with_address ? c.size : 1, kPoison);
    void* stack_addr = c.with_address ? block.data() : nullptr;
    velk_thread_attr_t attr = make_attr("KESM_TIMEOUT", 20, stack_addr, c.size);
    struct Observed {
      uintptr_t local;
      unsigned checksum;
      int attr_result;
      velk_thread_attr_t attr;
    } observed{};
    auto body = [](void* p) {
      auto* o = static_cast<Observed*>(p);
      // Far more stack than the caller gave: the host stack must carry it.
      volatile unsigned char scratch[32 * 1024];
      // Writing 32 KiB, far more than the 4 KiB cases give, would overrun a small caller stack if
      // that stack were used.
      for (size_t i = 0; i < sizeof(scratch); ++i) scratch[i] = static_cast<unsigned char>(i);
      unsigned sum = 0;
      for (size_t i = 0; i < sizeof(scratch); i += 512) sum += scratch[i];
      o->checksum = sum;
      o->local = reinterpret_cast<uintptr_t>(&scratch[0]);
      o->attr_result = velk_thread_attr_get(velk_thread_get_id(), &o->attr);
    };
    velk_thread_t id = 0;
    ASSERT_EQ(velk_thread_create(&id, &attr, body, &observed), 0);
    ASSERT_EQ(velk_thread_join(id, nullptr), 0);
    uintptr_t low = reinterpret_cast<uintptr_t>(block.data());
    // The scratch array lies outside the caller's block, so the thread ran somewhere else.
    EXPECT_TRUE(observed.local < low || observed.local >= low + block.size()) << c.size;
    // Every byte still holds kPoison, so the caller's stack was neither used nor touched.
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == kPoison; }))
        << "the caller's small stack was written, size " << c.size;
    // The block reported is the one the thread runs on, so its top is the stack's top.
    ASSERT_EQ(observed.attr_result, 0) << c.size;
    uintptr_t reported = reinterpret_cast<uintptr_t>(observed.attr.stack_addr);
    EXPECT_EQ(observed.attr.stack_size, c.reported_size) << c.size;
    EXPECT_GE(observed.local, reported) << c.size;
    EXPECT_LT(observed.local, reported + observed.attr.stack_size) << c.size;
    // Only the stack fields change; priority and name stay as the creator gave them.
    EXPECT_EQ(observed.attr.priority, 20u) << "the creator's other values stay";
    EXPECT_STREQ(observed.attr.name, "KESM_TIMEOUT");
  }
}

TEST_F(VelkThreads, CreationRefusesMissingArgumentsAndInjectedFailures) {
  velk_thread_attr_t attr = make_attr("refused", 10, nullptr, 4096);
  velk_thread_t id = 0;
  std::atomic<int> runs{0};
  auto count = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
  // Each of the three required arguments, the id output, the attributes and the entry, is refused
  // when null.
  EXPECT_NE(velk_thread_create(nullptr, &attr, count, &runs), 0);
  EXPECT_NE(velk_thread_create(&id, nullptr, count, &runs), 0);
  EXPECT_NE(velk_thread_create(&id, &attr, nullptr, &runs), 0);

  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 1, 9);
  EXPECT_EQ(velk_thread_create(&id, &attr, count, &runs), 9);
  // The injected failure answers 9 and leaves id at 0.
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(velk_thread_create(&id, &attr, count, &runs), 0) << "only the next call fails";
  ASSERT_EQ(velk_thread_join(id, nullptr), 0);
  // runs is 1, so none of the refused or injected calls started the entry.
  EXPECT_EQ(runs, 1);
}

}  // namespace
