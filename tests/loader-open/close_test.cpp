// Closing: finaliser order, counted handles, shared dependencies, bad handles.
#include <gtest/gtest.h>

#include "open_fixture.h"

using namespace opentest;

TEST(Close, FinalisersRunInTheOrderOfFirstMappingAndEverythingIsFreed) {
  start_loader();
  const HookCounts before = hook_counts();
  void* a = dlopen(path_of("libop_a.so").c_str(), RTLD_LAZY);
  ASSERT_NE(a, nullptr) << error_text();
  clear_events();
  EXPECT_EQ(dlclose(a), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_a", "fini op_b", "fini op_c"}));
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(_rtld_objtail, &_rtld_objlist->next);
  EXPECT_EQ(_rtld_debug.r_map->l_next, nullptr);
  EXPECT_EQ(hook_counts(), before);
}

TEST(Close, ObjectOpenedTwiceIsFreedByTheSecondClose) {
  start_loader();
  const std::string path = path_of("libop_c.so");
  void* first = dlopen(path.c_str(), RTLD_LAZY);
  void* second = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_EQ(first, second);
  clear_events();
  EXPECT_EQ(dlclose(first), 0);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(listed(path), first);
  EXPECT_EQ(static_cast<Obj_Entry*>(first)->dl_refcount, 1);
  EXPECT_EQ(static_cast<Obj_Entry*>(first)->refcount, 1);
  EXPECT_EQ(dlclose(second), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"fini op_c"});
  EXPECT_EQ(listed(path), nullptr);
}

TEST(Close, SharedDependencySurvivesTheCloseOfOneUser) {
  start_loader();
  void* a = dlopen(path_of("libop_a.so").c_str(), RTLD_LAZY);
  void* d = dlopen(path_of("libop_d.so").c_str(), RTLD_LAZY);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(d, nullptr);
  Obj_Entry* c = listed(path_of("libop_c.so"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->refcount, 2);
  clear_events();

  EXPECT_EQ(dlclose(a), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_a", "fini op_b"}));
  EXPECT_EQ(listed(path_of("libop_c.so")), c);
  EXPECT_EQ(c->refcount, 1);
  EXPECT_FALSE(on_list(c->dldags, static_cast<Obj_Entry*>(a)));
  EXPECT_TRUE(on_list(c->dldags, static_cast<Obj_Entry*>(d)));
  EXPECT_EQ(function_of<int (*)()>(d, "op_d_value")(), 2);

  // The survivors keep their order; the next open is appended behind them.
  EXPECT_EQ(_rtld_objlist->next, c);
  EXPECT_EQ(c->next, d);
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<Obj_Entry*>(d)->next, b);
  EXPECT_EQ(c->refcount, 2);
  EXPECT_EQ(dlclose(b), 0);

  // C was mapped before D, but D needs C: D's finaliser runs first.
  clear_events();
  EXPECT_EQ(dlclose(d), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_d", "fini op_c"}));
  EXPECT_EQ(_rtld_objlist->next, nullptr);
}

TEST(Close, InvalidHandlesAreRefusedAndChangeNothing) {
  start_loader();
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dlclose(c), 0);  // still needed by B: listed, but no handle any more
  void* freed = dlopen(path_of("libop_d.so").c_str(), RTLD_LAZY);
  EXPECT_EQ(dlclose(freed), 0);
  int on_stack = 0;

  void* const bad[] = {c, freed, &_rtld_objself, &on_stack, nullptr};
  for (void* handle : bad) {
    _rtld_error_clear();
    clear_hook_messages();
    EXPECT_EQ(dlclose(handle), -1) << handle;
    char expected[64];
    snprintf(expected, sizeof expected, "invalid shared object handle %p", handle);
    EXPECT_EQ(error_text(), expected);
    snprintf(expected, sizeof expected, "rtld:426:3:dlclose passed bad handle %p", handle);
    EXPECT_TRUE(hook_message_contains(expected)) << expected;
    EXPECT_EQ(dlsym(handle, "op_c_value"), nullptr);
  }
  EXPECT_EQ(static_cast<Obj_Entry*>(c)->refcount, 1);
  EXPECT_EQ(function_of<int (*)()>(b, "op_b_value")(), 2);
}

TEST(Close, UnloadWithoutRootIsReported) {
  start_loader();
  _rtld_unload_object(nullptr, true);
  EXPECT_EQ(error_text(), "invalid root passed to unload object");
  EXPECT_TRUE(hook_message_contains("rtld:289:3:invalid root passed to unload object"));
}

// B was loaded for A, then opened by its own handle: after A's close, B's
// first call into C must still bind.
TEST(Close, ObjectOpenedByHandleAfterItsLoadKeepsItsDependencies) {
  start_loader();
  const HookCounts before = hook_counts();
  void* a = dlopen(path_of("libop_a.so").c_str(), RTLD_LAZY);
  ASSERT_NE(a, nullptr) << error_text();
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY);
  ASSERT_NE(b, nullptr) << error_text();
  EXPECT_EQ(b, static_cast<Obj_Entry*>(a)->next);

  clear_events();
  EXPECT_EQ(dlclose(a), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"fini op_a"});
  EXPECT_EQ(function_of<int (*)()>(b, "op_b_value")(), 2);

  clear_events();
  EXPECT_EQ(dlclose(b), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_b", "fini op_c"}));
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(hook_counts(), before);
}

// Objects that need each other, or themselves, keep their counts up among
// themselves: once nothing outside references them they are finalised and freed.
TEST(Close, DependencyCyclesAreFinalisedAndFreed) {
  start_loader();
  const HookCounts before = hook_counts();
  struct Case {
    const char* file;
    std::vector<std::string> finalisers;
  };
  const Case cases[] = {
      {"libop_cyc1.so", {"fini op_cyc1", "fini op_cyc2"}},
      {"libop_self.so", {"fini op_self"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    void* handle = dlopen(path_of(c.file).c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << error_text();
    clear_events();
    EXPECT_EQ(dlclose(handle), 0);
    EXPECT_EQ(events(), c.finalisers);
    EXPECT_EQ(_rtld_objlist->next, nullptr);
    EXPECT_EQ(_rtld_debug.r_map->l_next, nullptr);
  }

  // A member that is still open keeps the whole cycle until its own close.
  void* cyc1 = dlopen(path_of("libop_cyc1.so").c_str(), RTLD_LAZY);
  void* cyc2 = dlopen(path_of("libop_cyc2.so").c_str(), RTLD_LAZY);
  ASSERT_NE(cyc1, nullptr);
  ASSERT_NE(cyc2, nullptr);
  clear_events();
  EXPECT_EQ(dlclose(cyc1), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(listed(path_of("libop_cyc1.so")), cyc1);
  EXPECT_EQ(function_of<int (*)()>(cyc1, "op_cyc1_value"), nullptr);  // its handle is gone
  EXPECT_EQ(dlclose(cyc2), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_cyc1", "fini op_cyc2"}));
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(hook_counts(), before);
}

// D needs E and F, E named first, and F needs E: mapped D, E, F, the
// initialisers still run E, F, D and the finalisers D, F, E.
TEST(Close, NeededLibrariesAreInitialisedBeforeAndFinalisedAfterTheirUsers) {
  start_loader();
  void* d = dlopen(path_of("libop_dia.so").c_str(), RTLD_LAZY);
  ASSERT_NE(d, nullptr) << error_text();
  EXPECT_EQ(events(), (std::vector<std::string>{"init op_e", "init op_f", "init op_f: op_e ready",
                                                "init op_dia", "init op_dia: op_f ready"}));
  clear_events();
  EXPECT_EQ(dlclose(d), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_dia", "fini op_dia: op_f ready", "fini op_f",
                                                "fini op_f: op_e ready", "fini op_e"}));
  EXPECT_EQ(_rtld_objlist->next, nullptr);
}
