// Opens and closes that race each other and the unlocked queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "open_fixture.h"

using namespace opentest;

namespace {

// Runs every task on its own thread, released together, and joins them.
void run_together(const std::vector<std::function<void()>>& tasks) {
  // Each thread bumps ready once it has started. The caller sets go only when ready equals the
  // number of tasks, so every task is already spinning when they are all released together, which
  // makes them overlap as much as possible.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& task : tasks)
    threads.emplace_back([&, task] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      task();
    });
  while (ready.load() != static_cast<int>(tasks.size())) std::this_thread::yield();
  go = true;
  // The joins must finish before returning, because the threads use ready and go on this stack
  // frame by reference.
  for (std::thread& t : threads) t.join();
}

}  // namespace

TEST(Concurrency, OpensOfOneNameGiveOneHandleAndOneInitialiserCall) {
  start_loader();
  constexpr int kThreads = 8;
  const std::string path = path_of("libop_slow.so");
  std::vector<void*> handles(kThreads);
  std::vector<std::function<void()>> tasks;
  // Each task writes only its own slot of handles, which is sized up front, so no lock is needed
  // and no reallocation can move the slots.
  for (int i = 0; i < kThreads; ++i) tasks.push_back([&, i] { handles[i] = dlopen(path.c_str(), RTLD_LAZY); });
  run_together(tasks);

  ASSERT_NE(handles[0], nullptr) << error_text();
  for (void* h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_EQ(event_count("init op_slow"), 1);
  EXPECT_EQ(listed_count(path), 1);
  // All eight opens must count on the one object, so its finaliser must run only after the eighth
  // dlclose.
  EXPECT_EQ(static_cast<Obj_Entry*>(handles[0])->dl_refcount, kThreads);
  for (void* h : handles) EXPECT_EQ(dlclose(h), 0);
  EXPECT_EQ(event_count("fini op_slow"), 1);
  EXPECT_EQ(listed(path), nullptr);
}

TEST(Concurrency, TwoNamesOfOnePathGiveOneObjectAndOneInitialiserCall) {
  start_loader();
  // The working folder is the object folder, so the bare name and the "./" name both reach the
  // same file there.
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  // Different registry names, one path: the second open must not take over
  // the first one's object while its dependency is still being mapped.
  for (int round = 1; round <= 5; ++round) {
    void* bare = nullptr;
    void* dotted = nullptr;
    run_together({[&] { bare = dlopen("libop_left.so", RTLD_LAZY); },
                  [&] { dotted = dlopen("./libop_left.so", RTLD_LAZY); }});
    ASSERT_NE(bare, nullptr) << error_text();
    EXPECT_EQ(bare, dotted);
    // Events are never cleared between rounds, so the counts add up: round 3 expects 3 initialiser
    // lines in all, one per round.
    EXPECT_EQ(event_count("init op_left"), round);
    EXPECT_EQ(event_count("init op_shared"), round);
    EXPECT_EQ(listed_count("./libop_left.so"), 1);
    EXPECT_EQ(function_of<int (*)()>(bare, "op_left_value")(), 2);
    EXPECT_EQ(dlclose(bare), 0);
    EXPECT_EQ(dlclose(dotted), 0);
    EXPECT_EQ(_rtld_objlist->next, nullptr);
  }
}

TEST(Concurrency, TwoSpellingsOfOneFileOpenedAtOnceGiveOneObject) {
  start_loader();
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  struct Case {
    std::string first, second;  // opened at once; the second names a file the first reaches
    bool one_handle;            // the first names it too
  } const cases[] = {
      {path_of("libop_slow.so"), "./libop_slow.so", true},
      // Left's needed name, found through its run-time path, against the file's other name.
      {path_of("libop_left.so"), "./libop_shared.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    for (int round = 1; round <= 5; ++round) {
      void* first = nullptr;
      void* second = nullptr;
      run_together({[&] { first = dlopen(c.first.c_str(), RTLD_LAZY); },
                    [&] { second = dlopen(c.second.c_str(), RTLD_LAZY); }});
      ASSERT_NE(first, nullptr) << error_text();
      ASSERT_NE(second, nullptr) << error_text();
      // Objects are matched by inode and device rather than by path, so two records of one file
      // would count 2 even when their names differ.
      int mapped = 0;  // objects of the file both reach
      const Obj_Entry* reached = static_cast<Obj_Entry*>(second);
      for (const Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
        mapped += obj->ino == reached->ino && obj->dev == reached->dev;
      EXPECT_EQ(mapped, 1);
      // In the second case the second handle is the shared dependency and not Left itself, so only
      // the count of mapped objects is compared.
      if (c.one_handle) EXPECT_EQ(first, second);
      EXPECT_EQ(dlclose(first), 0);
      EXPECT_EQ(dlclose(second), 0);
      EXPECT_EQ(_rtld_objlist->next, nullptr);
    }
  }
  // Five rounds per case, with one initialiser per round, give 5 for each file.
  EXPECT_EQ(event_count("init op_slow"), 5);
  EXPECT_EQ(event_count("init op_shared"), 5);
}

TEST(Concurrency, OpensOfDifferentNamesLoadTheirSharedDependencyOnce) {
  start_loader();
  const HookCounts before = hook_counts();
  const std::string left_path = path_of("libop_left.so");
  const std::string right_path = path_of("libop_right.so");
  for (int round = 1; round <= 10; ++round) {
    void* left = nullptr;
    void* right = nullptr;
    // One open is lazy and the other immediate, so the shared dependency is reached under both
    // binding modes at once.
    run_together({[&] { left = dlopen(left_path.c_str(), RTLD_LAZY); },
                  [&] { right = dlopen(right_path.c_str(), RTLD_NOW); }});
    ASSERT_NE(left, nullptr) << error_text();
    ASSERT_NE(right, nullptr) << error_text();
    EXPECT_EQ(event_count("init op_shared"), round);
    EXPECT_EQ(listed_count(path_of("libop_shared.so")), 1);
    // The count of 2 is one reference from each user; the racing closes below must drop both
    // before the single finaliser runs.
    EXPECT_EQ(listed(path_of("libop_shared.so"))->refcount, 2);
    EXPECT_EQ(function_of<int (*)()>(left, "op_left_value")(), 2);
    EXPECT_EQ(function_of<int (*)()>(right, "op_right_value")(), 2);
    // Each object was initialised once, after the dependency.
    EXPECT_EQ(event_count("init op_left"), round);
    EXPECT_EQ(event_count("init op_right"), round);
    run_together({[&] { EXPECT_EQ(dlclose(left), 0); }, [&] { EXPECT_EQ(dlclose(right), 0); }});
    EXPECT_EQ(event_count("fini op_shared"), round);
    EXPECT_EQ(_rtld_objlist->next, nullptr);
  }
  EXPECT_EQ(hook_counts(), before);
}

TEST(Concurrency, OpenCloseChurnAgainstQueriesLeaksNothing) {
  start_loader();
  const HookCounts before = hook_counts();
  const std::string stable_path = path_of("libop_stable.so");
  void* stable = dlopen(stable_path.c_str(), RTLD_LAZY);
  ASSERT_NE(stable, nullptr) << error_text();
  // The thread-local accessor of the stable object is looked up once, before the churn begins, and
  // is called from both query threads.
  auto stable_tls = function_of<int* (*)()>(stable, "op_stable_tls_address");
  ASSERT_NE(stable_tls, nullptr);

  std::atomic<bool> churning{true};
  std::atomic<int> failures{0};
  auto query = [&](int id) {
    int rounds = 0;
    // Each query keeps going while the churn runs, and for at least 50 rounds even if the churn
    // ends first.
    while (churning.load() || rounds < 50) {
      ++rounds;
      auto value = function_of<int (*)()>(stable, "op_stable_value");
      if (value == nullptr || value() != 1) ++failures;
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(value), &info) != 1 || info.dli_fname == nullptr ||
          stable_path != info.dli_fname)
        ++failures;
      int* slot = stable_tls();
      // The value 5 is checked only in round 1, while the slot is still untouched. Each thread
      // then writes its own mark, for example 2003 for thread 2 in round 3, and reads it back, so
      // two threads sharing one slot would fail the check.
      if (rounds == 1 && *slot != 5) ++failures;  // the initial value, once per thread
      *slot = id * 1000 + rounds;
      if (*stable_tls() != id * 1000 + rounds) ++failures;
    }
  };
  auto churn = [&] {
    const std::string path = path_of("libop_churn.so");
    for (int i = 0; i < 60; ++i) {
      // The modes alternate: odd i opens with RTLD_NOW and even i lazily, 30 opens each.
      void* h = dlopen(path.c_str(), i % 2 ? RTLD_NOW : RTLD_LAZY);
      if (h == nullptr) {
        ++failures;
        continue;
      }
      auto value = function_of<int (*)()>(h, "op_churn_value");
      auto tls = function_of<int* (*)()>(h, "op_churn_tls_address");
      if (value == nullptr || value() != 2 || tls == nullptr || *tls() != 5) ++failures;
      // Every open is closed before the next one, so each of the 60 rounds maps and frees the
      // object again; the init and fini counts below check this.
      if (dlclose(h) != 0) ++failures;
    }
    // Clearing churning lets the queries stop once they have done their 50 rounds.
    churning = false;
  };
  run_together({churn, [&] { query(1); }, [&] { query(2); }});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(event_count("init op_churn"), 60);
  EXPECT_EQ(event_count("fini op_churn_dep"), 60);
  EXPECT_EQ(dlclose(stable), 0);
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  // The hook counts must match the ones taken before the stable open, so the churn must leave
  // nothing behind that the hooks count.
  EXPECT_EQ(hook_counts(), before);
}
