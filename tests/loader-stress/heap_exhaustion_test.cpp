// Lazy binding while the heap has no byte left. The test object's initialiser
// takes the whole heap (lowered for the test) and makes its first calls there;
// later first calls bind with the heap still full, on one thread and on many at
// once; and a caller that reaches the PLT header without an entry index gets a
// report that names the word it left there, and the program ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader_test_support.h"
#include "rtld.h"
#include "heap_limit.h"
#include "sys_layer.h"

// Functions the test image exports to the object.
namespace {
std::atomic<int> counted_calls{0};
}

extern "C" {
__attribute__((regparm(3))) int brisco_stress_regparm(int a, int b, int c) {
  return a * 100 + b * 10 + c;
}
int brisco_stress_counted(void) {
  counted_calls.fetch_add(1);
  return 7;
}
}

namespace {

// The object's record of its initialiser's first calls (objects/heap_taker.c).
struct InitReport {
  int heap_full;
  int length;
  int formatted;
  char text[16];
  int regparm;
};

const char* const kBuiltinNames[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1",
                                     "libstdc++.so"};

// Heap left for the open; the object's initialiser takes all of it.
constexpr size_t kHeapRoom = 2u << 20;

Elf32_Addr addr32(const void* p) { return static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(p)); }

// A slot that still leads back into the object's own PLT code is unbound.
bool unbound(const Obj_Entry* obj, const Elf32_Addr* slot) {
  return _rtld_obj_from_addr(reinterpret_cast<void*>(static_cast<uintptr_t>(*slot))) == obj;
}

// Calls `fn` from a known place: the return address it pushes is
// stress_return_mark, which is never reached.
extern "C" void stress_call_marked(void (*fn)());
extern "C" const char stress_return_mark[];
asm(R"(
        .text
        .globl  stress_call_marked
        .globl  stress_return_mark
        .type   stress_call_marked, @function
stress_call_marked:
        movl    4(%esp), %eax
        call    *%eax
stress_return_mark:
        ud2
        .size   stress_call_marked, . - stress_call_marked
)");

bool heap_is_full() {
  // Kept in a volatile, or the compiler may drop the pair and call it a success.
  static void* volatile probe;
  probe = malloc(1);
  const bool full = probe == nullptr;
  free(probe);
  return full;
}

class HeapTaker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dlinit(5, const_cast<char**>(kBuiltinNames)), 1);
  }

  // The object gives its heap back before the limit comes back (heap_'s destructor).
  void TearDown() override {
    if (release_ != nullptr) release_();
  }

  // Opens the object lazily with only kHeapRoom bytes of heap, which its
  // initialiser takes; the heap stays full after the open.
  void open() {
    heap_.leave_room(kHeapRoom);
    handle_ = dlopen(STRESS_OBJECT_DIR "/libstress_heap_taker.so", RTLD_LAZY);
    ASSERT_NE(handle_, nullptr) << dlerror();
    // The open gives its own scratch blocks back after the initialiser: take
    // those bytes away too, so nothing is left for what follows.
    heap_.leave_room(0);
    obj_ = static_cast<Obj_Entry*>(handle_);
    release_ = function<int (*)()>("hs_release");
    ASSERT_NE(release_, nullptr);
  }

  // Gives the object's blocks back: the first call of free binds with the heap full.
  int release() {
    int freed = release_();
    release_ = nullptr;
    return freed;
  }

  template <typename Fn>
  Fn function(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  HeapLimitGuard heap_;
  void* handle_ = nullptr;
  Obj_Entry* obj_ = nullptr;
  int (*release_)() = nullptr;
};

}  // namespace

TEST_F(HeapTaker, InitialiserThatTakesTheWholeHeapStillBindsItsFirstCalls) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto* report = static_cast<const InitReport*>(dlsym(handle_, "hs_init_report"));
  auto compare = function<int (*)(const char*, const char*)>("hs_compare");
  auto held = function<int (*)()>("hs_held_count");
  ASSERT_NE(report, nullptr);
  ASSERT_NE(compare, nullptr);
  ASSERT_NE(held, nullptr);
  Elf32_Addr* memcmp_slot = plt_slot(obj_, "memcmp");
  Elf32_Addr* free_slot = plt_slot(obj_, "free");
  ASSERT_NE(memcmp_slot, nullptr);
  ASSERT_NE(free_slot, nullptr);

  // Observed while the heap is full; checked once it is back, so that a failed
  // check has memory for its message.
  const bool full_after_open = heap_is_full();
  const bool memcmp_was_unbound = unbound(obj_, memcmp_slot);
  const bool free_was_unbound = unbound(obj_, free_slot);
  const int same = compare("abcd", "abcd");
  const int before = compare("abcc", "abcd");
  const bool memcmp_bound = !unbound(obj_, memcmp_slot);
  const bool full_before_release = heap_is_full();
  const int blocks = held();
  const int freed = release();
  const bool free_bound = !unbound(obj_, free_slot);

  EXPECT_TRUE(report->heap_full);
  EXPECT_EQ(report->length, 9);
  EXPECT_EQ(report->formatted, 5);
  EXPECT_STREQ(report->text, "42-ok");
  EXPECT_EQ(report->regparm, 123);  // eax, edx and ecx kept through the trampoline
  EXPECT_EQ(*plt_slot(obj_, "brisco_stress_regparm"),
            addr32(reinterpret_cast<void*>(&brisco_stress_regparm)));

  EXPECT_TRUE(full_after_open);
  EXPECT_TRUE(full_before_release);
  EXPECT_TRUE(memcmp_was_unbound);
  EXPECT_TRUE(memcmp_bound);
  EXPECT_EQ(same, 0);
  EXPECT_LT(before, 0);
  EXPECT_TRUE(free_was_unbound);
  EXPECT_TRUE(free_bound);
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(freed, blocks);
  // Every byte came back: the room the object took is free again.
  EXPECT_GE(sys_heap_limit() - sys_heap_in_use(), kHeapRoom / 2);
  EXPECT_EQ(dlclose(handle_), 0) << dlerror();
}

// The close of an object while the heap has no byte left: the unload's working lists
// (the order of finalisers, the walk over what still references what) need memory,
// yet the close succeeds, and the loader is free for the next call afterwards.
TEST_F(HeapTaker, AnObjectClosesWithTheHeapFullAndTheLoaderStaysUsable) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(heap_is_full());
  release_ = nullptr;  // its blocks stay taken; the limit comes back with heap_
  EXPECT_EQ(dlclose(handle_), 0) << dlerror();
  EXPECT_EQ(dlclose(handle_), -1);  // closed for good
  EXPECT_EQ(dlopen("./no_such_object.so", RTLD_NOW), nullptr);
  EXPECT_EQ(strstr(dlerror(), "called from an initialiser"), nullptr) << dlerror();
}

TEST_F(HeapTaker, ManyThreadsBindOneEntryWithNoHeapLeft) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> round{-1};
  std::atomic<int> finished{0};
  std::atomic<int> right{0};
  std::atomic<int (*)()> call{nullptr};

  // Threads need heap to start, so they start before the object takes it.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        if (call.load()() == 7) right.fetch_add(1);
        finished.fetch_add(1);
      }
    });

  ASSERT_NO_FATAL_FAILURE(open());
  Elf32_Addr* slot = plt_slot(obj_, "brisco_stress_counted");
  ASSERT_NE(slot, nullptr);
  const Elf32_Addr unbound_value = *slot;
  const bool was_unbound = unbound(obj_, slot);
  call.store(function<int (*)()>("hs_call_counted"));

  bool full_every_round = true;
  int rounds_bound = 0;
  for (int r = 0; r < kRounds; ++r) {
    __atomic_store_n(slot, unbound_value, __ATOMIC_SEQ_CST);  // unbound again for this round
    full_every_round = full_every_round && heap_is_full();
    round.store(r);
    while (finished.load() < kThreads * (r + 1)) std::this_thread::yield();
    if (__atomic_load_n(slot, __ATOMIC_SEQ_CST) ==
        addr32(reinterpret_cast<void*>(&brisco_stress_counted)))
      ++rounds_bound;
  }
  for (std::thread& t : threads) t.join();
  release();

  EXPECT_TRUE(was_unbound);
  EXPECT_TRUE(full_every_round);
  EXPECT_EQ(right.load(), kThreads * kRounds);
  EXPECT_EQ(counted_calls.load(), kThreads * kRounds);
  EXPECT_EQ(rounds_bound, kRounds);
}

TEST_F(HeapTaker, PltHeaderReachedWithoutAnIndexReportsTheWordItFoundAndEnds) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto enter = function<void (*)()>("hs_enter_plt_header");
  ASSERT_NE(enter, nullptr);
  release();  // the death test's own bookkeeping needs heap

  // The word where the index belongs is the caller's return address: the
  // report must show exactly that word.
  char expected[160];
  snprintf(expected, sizeof expected,
           "PLT index [0-9]+ \\(0x%X\\) out of range in .*libstress_heap_taker\\.so",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(stress_return_mark)));
  EXPECT_DEATH(
      {
        sys_heap_set_limit(sys_heap_in_use());  // and the report gets out with no heap left
        stress_call_marked(enter);
      },
      std::string("lazy binding of PLT entry [0-9]+ in .*libstress_heap_taker\\.so failed: ") +
          expected);
}
