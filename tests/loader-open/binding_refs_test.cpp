// Bindings that reach outside an object's own dependencies (through the global list)
// keep the definition's object loaded while the binding object is: a close of the
// definition's handle unloads nothing, the definition goes with its user, and its
// finaliser runs after the user's.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#include "open_fixture.h"

using namespace opentest;

namespace {

using ValueFn = int (*)();

void expect_nothing_listed() {
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(_rtld_list_global.sqh_first, nullptr);
}

// The definition's close gives back its handle and unloads nothing: the user's call
// still answers. The user's close then finalises both, in `finalisers` order, and
// leaves nothing listed.
void expect_definition_kept_for_its_user(void* def, void* user, ValueFn call, int answer,
                                         const std::vector<std::string>& finalisers) {
  clear_events();
  EXPECT_EQ(dlclose(def), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(call(), answer);
  EXPECT_EQ(dlclose(user), 0);
  EXPECT_EQ(events(), finalisers);
  expect_nothing_listed();
}

struct BindMode {
  const char* name;
  int mode;
};

void PrintTo(const BindMode& mode, std::ostream* out) { *out << mode.name; }

class BindingKeepsDefinition : public testing::TestWithParam<BindMode> {};

}  // namespace

// op_bound_user calls op_c_value and op_c_ready without needing libop_c.so.
TEST_P(BindingKeepsDefinition, ClosingTheDefinitionsHandleKeepsItForItsUser) {
  start_loader();
  const HookCounts before = hook_counts();
  void* def = dlopen(path_of("libop_c.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(def, nullptr) << error_text();
  void* user = dlopen(path_of("libop_bound_user.so").c_str(), GetParam().mode);
  ASSERT_NE(user, nullptr) << error_text();
  const ValueFn value = function_of<ValueFn>(user, "op_bound_user_value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 2);

  clear_events();
  EXPECT_EQ(dlclose(def), 0);
  EXPECT_TRUE(events().empty());
  Obj_Entry* c = listed(path_of("libop_c.so"));
  ASSERT_EQ(c, def);
  // The handle is given back; what is left is the one reference of the user's two
  // bindings into it.
  EXPECT_EQ(c->dl_refcount, 0);
  EXPECT_EQ(c->refcount, 1);
  EXPECT_EQ(dlclose(def), -1);
  EXPECT_EQ(value(), 2);

  EXPECT_EQ(dlclose(user), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_bound_user", "fini op_bound_user: op_c ready",
                                                 "fini op_c"}));
  expect_nothing_listed();
  EXPECT_EQ(hook_counts(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, BindingKeepsDefinition,
                         testing::Values(BindMode{"lazy", RTLD_LAZY}, BindMode{"now", RTLD_NOW}),
                         [](const testing::TestParamInfo<BindMode>& info) { return std::string(info.param.name); });

// op_user, opened lazily before the object that defines op_c_value (globally), binds
// to it at its first call through op_user_value.
struct LazyUserFirst {
  void* user = nullptr;
  void* def = nullptr;
  ValueFn value = nullptr;
};

void open_lazy_user_first(LazyUserFirst& opened) {
  start_loader();
  opened.user = dlopen(path_of("libop_user.so").c_str(), RTLD_LAZY);
  ASSERT_NE(opened.user, nullptr) << error_text();
  opened.def = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY | RTLD_GLOBAL);
  ASSERT_NE(opened.def, nullptr) << error_text();
  opened.value = function_of<ValueFn>(opened.user, "op_user_value");
  ASSERT_NE(opened.value, nullptr);
}

TEST(BindingRefs, LazyUserOpenedBeforeTheDefinitionKeepsIt) {
  LazyUserFirst opened;
  ASSERT_NO_FATAL_FAILURE(open_lazy_user_first(opened));
  EXPECT_EQ(opened.value(), 2);
  expect_definition_kept_for_its_user(opened.def, opened.user, opened.value, 2, {"fini op_user", "fini op_c"});
}

// Threads that make the first call through one lazily bound slot at once all record
// the same pair: one entry, one reference.
TEST(BindingRefs, ConcurrentFirstCallsRecordThePairOnce) {
  LazyUserFirst opened;
  ASSERT_NO_FATAL_FAILURE(open_lazy_user_first(opened));
  void* const user = opened.user;
  void* const def = opened.def;
  const ValueFn value = opened.value;
  std::atomic<bool> go{false};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      right += value() == 2;
    });
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);

  int entries = 0;
  for (const Binding_Ref* r = static_cast<Obj_Entry*>(user)->bindings; r != nullptr; r = r->next) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(dlclose(def), 0);
  EXPECT_EQ(static_cast<Obj_Entry*>(def)->refcount, 1);
  EXPECT_EQ(value(), 2);
  EXPECT_EQ(dlclose(user), 0);
  expect_nothing_listed();
}

// Mapped first, the definition would otherwise be finalised first at the end as well.
TEST(BindingRefs, DefinitionIsFinalisedAfterItsUserAtTheEndOfTheProgram) {
  start_loader();
  void* def = dlopen(path_of("libop_c.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(def, nullptr) << error_text();
  void* user = dlopen(path_of("libop_bound_user.so").c_str(), RTLD_LAZY);
  ASSERT_NE(user, nullptr) << error_text();
  EXPECT_EQ(function_of<ValueFn>(user, "op_bound_user_value")(), 2);
  EXPECT_EQ(dlclose(def), 0);
  clear_events();
  rtld_finalise_loaded_objects();
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_bound_user", "fini op_bound_user: op_c ready",
                                                 "fini op_c"}));
}

// Both words define shared_word; the second one's reference binds to the first's copy.
TEST(BindingRefs, DataBoundToAnotherObjectsCopyStaysReadable) {
  start_loader();
  void* first = dlopen(path_of("libop_word1.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(first, nullptr) << error_text();
  void* second = dlopen(path_of("libop_word2.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(second, nullptr) << error_text();
  const ValueFn read = function_of<ValueFn>(second, "op_word2_shared_word");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read(), 11);
  expect_definition_kept_for_its_user(first, second, read, 11, {"fini op_word2", "fini op_word1"});
}

// op_a needs op_b needs op_c, all on the global list, where op_a's and op_b's references
// are found; op_d needs op_c too. Such bindings stay within their dependencies.
TEST(BindingRefs, BindingsWithinTheDependenciesRecordNothing) {
  start_loader();
  void* a = dlopen(path_of("libop_a.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(a, nullptr) << error_text();
  void* d = dlopen(path_of("libop_d.so").c_str(), RTLD_LAZY);
  ASSERT_NE(d, nullptr) << error_text();
  EXPECT_EQ(function_of<ValueFn>(a, "op_a_value")(), 3);
  EXPECT_EQ(function_of<ValueFn>(d, "op_d_value")(), 2);
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    EXPECT_EQ(obj->bindings, nullptr) << obj->path;
  EXPECT_EQ(dlclose(d), 0);
  EXPECT_EQ(listed(path_of("libop_c.so"))->refcount, 1);
  EXPECT_EQ(dlclose(a), 0);
  expect_nothing_listed();
}

// Opened, bound, closed over and over: every record made for a binding is undone with
// the objects, to the byte.
TEST(BindingRefs, OpenCloseChurnKeepsNothing) {
  start_loader();
  // The definition mapped first and then its user, and the other way round (the
  // user's record then goes before the definition's).
  auto round = [] {
    for (const char* user_name : {"libop_bound_user.so", "libop_user.so"}) {
      const bool user_first = std::string(user_name) == "libop_user.so";
      void* user = user_first ? dlopen(path_of(user_name).c_str(), RTLD_LAZY) : nullptr;
      void* def = dlopen(path_of("libop_c.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (!user_first) user = dlopen(path_of(user_name).c_str(), RTLD_LAZY);
      ASSERT_NE(def, nullptr) << error_text();
      ASSERT_NE(user, nullptr) << error_text();
      const ValueFn value = function_of<ValueFn>(user, user_first ? "op_user_value" : "op_bound_user_value");
      ASSERT_EQ(value(), 2);
      ASSERT_EQ(dlclose(def), 0);
      ASSERT_EQ(value(), 2);
      ASSERT_EQ(dlclose(user), 0);
      ASSERT_EQ(_rtld_objlist->next, nullptr);
    }
    clear_events();  // the test's own log would grow otherwise
  };
  round();  // first use of the loader's and the runtime's own caches
  const size_t heap = mallinfo2().uordblks;
  const HookCounts hooks = hook_counts();
  for (int i = 0; i < 40 && !testing::Test::HasFatalFailure(); ++i) round();
  EXPECT_EQ(mallinfo2().uordblks, heap);
  EXPECT_EQ(hook_counts(), hooks);
}
