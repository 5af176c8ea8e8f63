// Opening: dependency loading and initialiser order, shared handles, builtin
// names, the global and main lists, name forms, failures and their texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "open_fixture.h"

using namespace opentest;

namespace {

// Needed names are offsets into the object's string table; returns the first entry whose name
// matches, or null.
const Needed_Entry* needed_named(const Obj_Entry* obj, const char* name) {
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (strcmp(obj->strtab + n->name, name) == 0) return n;
  return nullptr;
}

}  // namespace

// Initialisers run C, B, A: dependencies are initialised before the object that needs them.
TEST(Open, InitialisersRunFromTheLastDependencyBackToTheOpenedObject) {
  start_loader();
  StdoutCapture out;
  void* a = dlopen(path_of("libop_a.so").c_str(), RTLD_LAZY);
  ASSERT_NE(a, nullptr) << error_text();
  EXPECT_EQ(events(), (std::vector<std::string>{"init op_c", "init op_b", "init op_a"}));
  EXPECT_EQ(function_of<int (*)()>(a, "op_a_value")(), 3);

  // Objects in the order of their first mapping, each referenced once.
  Obj_Entry* obj_a = static_cast<Obj_Entry*>(a);
  // A directly follows the first entry of the object list, and B and C come after it.
  ASSERT_EQ(_rtld_objlist->next, obj_a);
  ASSERT_NE(obj_a->next, nullptr);
  EXPECT_EQ(std::string(obj_a->next->path), path_of("libop_b.so"));
  ASSERT_NE(obj_a->next->next, nullptr);
  EXPECT_EQ(std::string(obj_a->next->next->path), path_of("libop_c.so"));
  // Runs to the end of the list, so this also shows that nothing was loaded after C.
  for (Obj_Entry* o = obj_a; o != nullptr; o = o->next) {
    EXPECT_EQ(o->refcount, 1) << o->path;
    EXPECT_EQ(o->so_initial_load, 0) << o->path;
  }
  // Only the opened object gets a handle reference; B, reached as a dependency, has none.
  EXPECT_EQ(obj_a->dl_refcount, 1);
  EXPECT_EQ(obj_a->next->dl_refcount, 0);

  // The builtin name is not loaded: its symbols come from the image.
  const Needed_Entry* libc = needed_named(obj_a, "libc.so");
  ASSERT_NE(libc, nullptr);
  // The needed entry is kept but has no object bound to it.
  EXPECT_EQ(libc->obj, nullptr);
  EXPECT_NE(out.text().find("libc.so builtin"), std::string::npos);
  EXPECT_EQ(listed("libc.so"), nullptr);

  // The graph rooted at A holds A, B and C; each of them knows A as a root.
  for (Obj_Entry* o = obj_a; o != nullptr; o = o->next) {
    // A's graph holds every object from A to the end of the list, and each of them records A among
    // its roots.
    EXPECT_TRUE(on_list(obj_a->dagmembers, o)) << o->path;
    EXPECT_TRUE(on_list(o->dldags, obj_a)) << o->path;
  }
}

TEST(Open, SecondOpenOfAnOpenObjectSharesItsHandleAndRunsNoInitialiser) {
  start_loader();
  void* first = dlopen(path_of("libop_a.so").c_str(), RTLD_LAZY);
  ASSERT_NE(first, nullptr) << error_text();
  clear_events();
  // A second open, here with RTLD_NOW, returns the same record and raises both counts on A to 2; B
  // stays at 1 because dependencies are not referenced again.
  void* second = dlopen(path_of("libop_a.so").c_str(), RTLD_NOW);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(static_cast<Obj_Entry*>(first)->dl_refcount, 2);
  EXPECT_EQ(static_cast<Obj_Entry*>(first)->refcount, 2);
  EXPECT_EQ(listed(path_of("libop_b.so"))->refcount, 1);
}

TEST(Open, GlobalFlagPutsTheObjectAndWhatItNeedsOnTheGlobalList) {
  start_loader();
  // op_user calls op_c_value without needing libop_c.so: nothing can serve it yet.
  EXPECT_EQ(dlopen(path_of("libop_user.so").c_str(), RTLD_NOW), nullptr);
  // The failed open reports the unresolved symbol and leaves no entry for the object.
  EXPECT_NE(error_text().find("op_c_value"), std::string::npos) << error_text();
  EXPECT_EQ(listed(path_of("libop_user.so")), nullptr);

  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY | RTLD_GLOBAL);
  ASSERT_NE(b, nullptr) << error_text();
  Obj_Entry* c = listed(path_of("libop_c.so"));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(on_list(_rtld_list_global, static_cast<Obj_Entry*>(b)));
  EXPECT_TRUE(on_list(_rtld_list_global, c));
  EXPECT_TRUE(static_cast<Obj_Entry*>(b)->globalref);
  EXPECT_TRUE(c->globalref);

  // The same open now succeeds because C, on the global list, serves op_c_value.
  void* user = dlopen(path_of("libop_user.so").c_str(), RTLD_NOW);
  ASSERT_NE(user, nullptr) << error_text();
  EXPECT_EQ(function_of<int (*)()>(user, "op_user_value")(), 2);

  EXPECT_EQ(dlclose(user), 0);
  EXPECT_EQ(dlclose(b), 0);
  // Closing both handles empties the global list and unloads C too.
  EXPECT_EQ(_rtld_list_global.sqh_first, nullptr);
  EXPECT_EQ(listed(path_of("libop_c.so")), nullptr);
}

TEST(Open, MainListFlagPutsTheObjectAndWhatItNeedsBehindTheImage) {
  start_loader();
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY | RTLD_MAINLIST);
  ASSERT_NE(b, nullptr) << error_text();
  Obj_Entry* c = listed(path_of("libop_c.so"));
  ASSERT_NE(c, nullptr);
  ASSERT_NE(_rtld_list_main.sqh_first, nullptr);
  // The image's own record stays first on the main list, and the new objects come after it.
  EXPECT_EQ(_rtld_list_main.sqh_first->obj, &_rtld_objself);
  EXPECT_TRUE(on_list(_rtld_list_main, static_cast<Obj_Entry*>(b)));
  EXPECT_TRUE(on_list(_rtld_list_main, c));
  EXPECT_TRUE(c->mainref);
  EXPECT_EQ(function_of<int (*)()>(b, "op_b_value")(), 2);

  EXPECT_EQ(dlclose(b), 0);
  EXPECT_FALSE(on_list(_rtld_list_main, static_cast<Obj_Entry*>(b)));
  EXPECT_FALSE(on_list(_rtld_list_main, c));
  // Closing B takes B and C off the main list but leaves the image on it.
  EXPECT_TRUE(on_list(_rtld_list_main, &_rtld_objself));
}

TEST(Open, NullNameIsRefusedAndLoggedWithAnEmptyName) {
  start_loader();
  StdoutCapture out;
  EXPECT_EQ(dlopen(nullptr, RTLD_LAZY), nullptr);
  EXPECT_EQ(error_text(), "Must supply a name when loading a module");
  // The logged name is empty, which shows up as two spaces in the log line.
  EXPECT_NE(out.text().find("Error: dlopen_ex failed for  (flags 1)"), std::string::npos) << out.text();
}

TEST(Open, NameFormsWithASlash) {
  start_loader();
  struct Case {
    const char* name;
    bool refused_as_form;
  };
  // Only the first case gets the form refusal; the others fail for another reason, checked by the
  // absence of that text.
  const Case cases[] = {
      {"dir/libop_c.so", true},         // two characters before the first '/'
      {"./no_such_dir/libop_c.so", false},
      {"/no_such_dir/libop_c.so", false},
      {"d/libop_c.so", false},          // second character '/'
  };
  for (const Case& c : cases) {
    // The error is cleared before each case, so the text checked comes from that case's open.
    _rtld_error_clear();
    EXPECT_EQ(dlopen(c.name, RTLD_LAZY), nullptr) << c.name;
    const std::string refusal = std::string("Absolute path or ./obj_name required for shared object ") + c.name;
    if (c.refused_as_form)
      EXPECT_EQ(error_text(), refusal);
    else
      EXPECT_EQ(error_text().find("Absolute path"), std::string::npos) << c.name << ": " << error_text();
  }
}

TEST(Open, BareNameIsFoundInTheDefaultDirectoryAndNeededOnesThroughTheRunPath) {
  start_loader();
  // Changes the process's working directory for any test that runs later in this process.
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  StdoutCapture out;
  void* b = dlopen("libop_b.so", RTLD_LAZY);
  ASSERT_NE(b, nullptr) << error_text();
  // A bare name is tried as "./name", and that becomes the recorded path.
  EXPECT_EQ(std::string(static_cast<Obj_Entry*>(b)->path), "./libop_b.so");
  const std::string log = out.text();
  EXPECT_NE(log.find("try to load libop_b.so from file"), std::string::npos) << log;
  EXPECT_NE(log.find("try ./libop_b.so"), std::string::npos) << log;
  // B's run-time path names the objects folder, which comes before ".".
  EXPECT_NE(listed(path_of("libop_c.so")), nullptr);
  // C is found under the folder's full path, not under "./".
  EXPECT_EQ(listed("./libop_c.so"), nullptr);
}

TEST(Open, MissingNeededLibraryFailsTheOpenAndLeavesNothingBehind) {
  start_loader();
  // The hook counts taken here must match at the end, showing that the failed open released
  // everything it took from the hook table.
  const HookCounts before = hook_counts();
  StdoutCapture out;
  const std::string path = path_of("libop_missing.so");
  EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY), nullptr);
  EXPECT_NE(error_text(), "unknown error");
  EXPECT_TRUE(hook_message_contains("load:360:3:Failed to load needed library libop_gone.so"));
  const std::string log = out.text();
  EXPECT_NE(log.find("dlopen failed for needed library libop_gone.so with nErr = -1"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: dlopen_ex failed for " + path + " (flags 1)"), std::string::npos) << log;
  EXPECT_EQ(listed(path), nullptr);
  // No initialiser ran for the partly loaded objects.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(hook_counts(), before);
}

TEST(Open, RegistryAllocationFailuresFailTheOpen) {
  start_loader();
  struct Case {
    int failing_malloc;
    const char* logged;
  };
  const Case cases[] = {
      {1, "load library addition failed "},
      {2, "Objloading is invalid,load library addition failed "},
  };
  const std::string path = path_of("libop_c.so");
  for (const Case& c : cases) {
    _rtld_error_clear();
    const HookCounts before = hook_counts();
    StdoutCapture out;
    // Makes an allocation fail for this open; the two settings give different log texts but the
    // same dlerror text. Passing 0 turns the failure off before the checks.
    fail_malloc_after(c.failing_malloc);
    EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY), nullptr);
    fail_malloc_after(0);
    EXPECT_EQ(error_text(), "Failed to add loading library to list " + path);
    EXPECT_NE(out.text().find(c.logged + path), std::string::npos) << out.text();
    EXPECT_EQ(hook_counts(), before);
    // The list of objects still loading is empty again after each failure.
    EXPECT_EQ(list_obj_loading, nullptr);
  }
  // The name opens normally afterwards.
  EXPECT_NE(dlopen(path.c_str(), RTLD_LAZY), nullptr) << error_text();
}

TEST(Open, DependencyCycleBackToTheOpenedNameCompletes) {
  start_loader();
  void* cyc1 = dlopen(path_of("libop_cyc1.so").c_str(), RTLD_LAZY);
  ASSERT_NE(cyc1, nullptr) << error_text();
  // The cycle closes back on the opened name, so cyc2 is initialised first and cyc1 is listed only
  // once.
  EXPECT_EQ(events(), (std::vector<std::string>{"init op_cyc2", "init op_cyc1"}));
  EXPECT_EQ(listed_count(path_of("libop_cyc1.so")), 1);
  EXPECT_EQ(function_of<int (*)()>(cyc1, "op_cyc1_value")(), 2);
}

TEST(Open, DependencyCycleAmongMainListObjectsCompletes) {
  start_loader();
  void* cyc1 = dlopen(path_of("libop_cyc1.so").c_str(), RTLD_LAZY | RTLD_MAINLIST);
  ASSERT_NE(cyc1, nullptr) << error_text();
  Obj_Entry* cyc2 = listed(path_of("libop_cyc2.so"));
  ASSERT_NE(cyc2, nullptr);
  // Both members of the cycle are marked as main-list objects.
  EXPECT_TRUE(cyc2->mainref);
  EXPECT_TRUE(static_cast<Obj_Entry*>(cyc1)->mainref);
  EXPECT_EQ(function_of<int (*)()>(cyc1, "op_cyc1_value")(), 2);
}

TEST(Open, FailedOpenOfACycleFreesEveryMember) {
  start_loader();
  const HookCounts before = hook_counts();
  EXPECT_EQ(dlopen(path_of("libop_cycbad1.so").c_str(), RTLD_LAZY), nullptr);
  EXPECT_EQ(listed(path_of("libop_cycbad1.so")), nullptr);
  EXPECT_EQ(listed(path_of("libop_cycbad2.so")), nullptr);
  EXPECT_EQ(hook_counts(), before);
  // A later open meets no half-loaded member and fails the same way.
  EXPECT_EQ(dlopen(path_of("libop_cycbad2.so").c_str(), RTLD_LAZY), nullptr);
  EXPECT_EQ(hook_counts(), before);
  EXPECT_TRUE(events().empty());
}
