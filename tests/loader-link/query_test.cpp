// Symbol queries: dlsym through open handles and the four special handles
// (resolved from the calling code's object), brisco_dlsym, thread-local
// symbols, and dladdr's nearest-symbol scan.
#include <string.h>

#include <thread>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

// The special handle values -1 to -3; null is the fourth special handle.
void* const kNext = reinterpret_cast<void*>(-1);
void* const kDefault = reinterpret_cast<void*>(-2);
void* const kSelfThenNext = reinterpret_cast<void*>(-3);

struct Loaded {
  Obj_Entry* main = nullptr;
  Obj_Entry* dep = nullptr;
};

// lt_main needing lt_dep (and the builtin libc.so), as opening records them.
Loaded load_main() {
  Loaded l;
  l.main = map_object("liblt_main.so");
  l.dep = map_object("liblt_dep.so");
  // On failure an empty Loaded is returned, and the tests check main against null before using it.
  if (l.main == nullptr || l.dep == nullptr) return {};
  link_object(l.main);
  link_object(l.dep);
  resolve_needed(l.main, l.dep);
  record_graph(l.main, {l.main, l.dep});
  record_graph(l.dep, {l.dep});
  if (_rtld_relocate_objects(l.main, false) != 0) return {};
  return l;
}

// Calls a found address as a function taking no arguments and returning int.
int call_int(void* fn) { return reinterpret_cast<int (*)()>(fn)(); }

}  // namespace

TEST(Dlsym, HandleSearchesTheObjectAlone) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  // A handle lookup gives the same execute-view address that the symbol table yields.
  EXPECT_EQ(dlsym(l.main, "main"), address_of(l.main, "main"));
  EXPECT_EQ(call_int(dlsym(l.main, "lt_both")), 402);
  EXPECT_EQ(dlsym(l.main, "lt_dep_only"), nullptr);
  EXPECT_EQ(error_text(), "Undefined symbol \"lt_dep_only\"");
  // The dependency's own handle does find lt_dep_only.
  EXPECT_EQ(__dlsym(l.dep, "lt_dep_only"), address_of(l.dep, "lt_dep_only"));
}

TEST(Dlsym, SpecialHandlesFromLoadedCode) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  auto from_main = function_of<void* (*)(void*, const char*)>(l.main, "lt_dlsym");

  struct Case {
    void* handle;
    const char* name;
    int expected;  // result of calling what was found; 0: not found
  } cases[] = {
      {nullptr, "lt_self_only", 400},
      {nullptr, "lt_dep_only", 0},             // the caller's object alone
      {kSelfThenNext, "lt_both", 402},         // own definition first
      {kSelfThenNext, "lt_dep_only", 301},     // then the direct dependencies
      {kNext, "lt_both", 302},                 // direct dependencies only
      {kNext, "lt_self_only", 0},
      {kDefault, "brisco_probe_strong", 1},    // the image heads the default scope
      {kDefault, "lt_dep_only", 301},          // then the caller's graph
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " via handle " +
                 std::to_string(reinterpret_cast<intptr_t>(c.handle)));
    // The error is cleared for each case so that the message checked belongs to this case alone.
    _rtld_error_clear();
    // The lookup runs from lt_main's code, so lt_main is the caller that the special handles are
    // resolved from.
    void* found = from_main(c.handle, c.name);
    if (c.expected == 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(error_text(), std::string("Undefined symbol \"") + c.name + "\"");
    } else {
      ASSERT_NE(found, nullptr) << error_text();
      EXPECT_EQ(call_int(found), c.expected);
    }
  }
}

TEST(Dlsym, SpecialHandlesFromTheImage) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  // Code of the image: its self object is the caller.
  EXPECT_EQ(dlsym(nullptr, "brisco_probe_strong"), reinterpret_cast<void*>(&brisco_probe_strong));
  // With a null handle the image is the caller and searches only itself, so lt_main's symbol is
  // not found.
  EXPECT_EQ(dlsym(nullptr, "lt_self_only"), nullptr);
  EXPECT_EQ(dlsym(kNext, "brisco_probe_strong"), nullptr);  // the image needs nothing
  // The image's weak definition is returned because the default scope starts at the image.
  EXPECT_EQ(dlsym(kDefault, "brisco_probe_weak"), reinterpret_cast<void*>(&brisco_probe_weak));
}

TEST(Dlsym, NextHandleSkipsBuiltinNames) {
  start_loader();
  Obj_Entry* obj = load("liblt_global_a.so", false, true);
  ASSERT_NE(obj, nullptr) << error_text();
  // libc.so is a builtin name, so its needed entry has no object, and "next" has no dependency to
  // search even though the image defines the name.
  ASSERT_NE(obj->needed, nullptr);  // libc.so, served by the image
  EXPECT_EQ(obj->needed->obj, nullptr);
  auto from_obj = function_of<void* (*)(void*, const char*)>(obj, "lt_global_dlsym");
  EXPECT_EQ(from_obj(kNext, "brisco_probe_strong"), nullptr);
  EXPECT_EQ(error_text(), "Undefined symbol \"brisco_probe_strong\"");
}

TEST(Dlsym, RefusedHandlesAndNames) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();

  EXPECT_EQ(dlsym(l.main, nullptr), nullptr);
  EXPECT_EQ(error_text(), "invalid name passed to dlsym");

  struct Case {
    const char* what;
    void* handle;
  } cases[] = {
      {"never opened", reinterpret_cast<void*>(0x1234)},
      {"just past the special values", reinterpret_cast<void*>(-4)},
      {"closed", l.dep},
  };
  // A zero handle count makes lt_dep count as closed.
  l.dep->dl_refcount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    EXPECT_EQ(dlsym(c.handle, "lt_both"), nullptr);
    char expected[64];
    snprintf(expected, sizeof expected, "invalid shared object handle %p", c.handle);
    EXPECT_EQ(error_text(), expected);
  }
}

TEST(Dlsym, ThreadLocalSymbolGivesTheCallingThreadsInstance) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  auto own_instance = function_of<int* (*)()>(l.main, "lt_tls_init_addr");
  // A thread-local symbol gives the calling thread's instance, the same address the object's own
  // code computes.
  void* here = dlsym(l.main, "lt_tls_init");
  EXPECT_EQ(here, own_instance());
  void* there = nullptr;
  void* there_own = nullptr;
  int there_value = 0;
  std::thread([&] {
    there = dlsym(l.main, "lt_tls_init");
    there_own = own_instance();
    // The value is read inside the thread because its block is gone once the thread ends.
    there_value = *static_cast<int*>(there);  // the block ends with its thread
  }).join();
  EXPECT_NE(there, here);
  EXPECT_EQ(there, there_own);
  // The new thread's instance starts from the variable's initial value, 42.
  EXPECT_EQ(there_value, 42);
}

TEST(BriscoDlsym, SearchesTheRecordWithoutChecks) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  EXPECT_EQ(brisco_dlsym(l.main, "lt_self_only"), address_of(l.main, "lt_self_only"));
  l.main->dl_refcount = 0;  // no handle check
  EXPECT_EQ(brisco_dlsym(l.main, "lt_self_only"), address_of(l.main, "lt_self_only"));
  // The main program's record searches the whole main list.
  EXPECT_EQ(brisco_dlsym(&_rtld_objself, "brisco_probe_counted"),
            reinterpret_cast<void*>(&brisco_probe_counted));
  // A loaded object's record is searched alone, without its dependencies.
  EXPECT_EQ(brisco_dlsym(l.main, "lt_dep_only"), nullptr);
  EXPECT_EQ(error_text(), "Undefined symbol \"lt_dep_only\"");
  _rtld_error_clear();
  EXPECT_EQ(brisco_dlsym(l.main, nullptr), nullptr);
  EXPECT_EQ(error_text(), "invalid name passed to dlsym");
}

namespace {

// Refuses every name starting with "lt_" (length 3) and allows all others.
int refuse_lt_names(const char* name) { return strncmp(name, "lt_", 3) == 0 ? 0 : 1; }

}  // namespace

TEST(Dlsym, BlockedNameIsRefusedByBothQueries) {
  DL_vtbl v{};
  v.size = DL_VTBL_SIZE;
  v.sym_blacklist = refuse_lt_names;
  start_loader(&v);
  Loaded l;
  l.main = map_object("liblt_main.so");
  ASSERT_NE(l.main, nullptr);
  link_object(l.main);
  EXPECT_EQ(dlsym(l.main, "lt_self_only"), nullptr);
  EXPECT_EQ(error_text(), "symbol lt_self_only is blacklisted");
  _rtld_error_clear();
  EXPECT_EQ(brisco_dlsym(l.main, "lt_both"), nullptr);
  EXPECT_EQ(error_text(), "symbol lt_both is blacklisted");
  // "main" has no lt_ prefix, so the block-list lets it through.
  EXPECT_NE(dlsym(l.main, "main"), nullptr);
}

// ---------------------------------------------------------------- dladdr

TEST(Dladdr, NamesTheNearestPrecedingSymbol) {
  start_loader();
  Loaded l = load_main();
  ASSERT_NE(l.main, nullptr) << error_text();
  auto* fn = static_cast<char*>(address_of(l.main, "lt_self_only"));
  ASSERT_NE(fn, nullptr);

  // Both the symbol's start and one byte into it map to the same symbol.
  for (char* probe : {fn, fn + 1}) {
    Dl_info info{};
    ASSERT_EQ(dladdr(probe, &info), 1);
    EXPECT_EQ(info.dli_fname, l.main->path);
    // The base reported is lt_main's first execute-view mapping.
    EXPECT_EQ(info.dli_fbase, l.main->mapbases[0].mapbase_x);
    EXPECT_STREQ(info.dli_sname, "lt_self_only");
    EXPECT_EQ(info.dli_saddr, fn);
  }

  // Loaded code asks the same question.
  auto dladdr_from_main = function_of<int (*)(const void*, Dl_info*)>(l.main, "lt_dladdr");
  Dl_info info{};
  ASSERT_EQ(dladdr_from_main(fn, &info), 1);
  EXPECT_STREQ(info.dli_sname, "lt_self_only");

  Dl_info image{};
  ASSERT_EQ(__dladdr(reinterpret_cast<void*>(&brisco_probe_strong), &image), 1);
  // The image's record reports this name as its file.
  EXPECT_STREQ(image.dli_fname, "_rtld_anonymous");
  EXPECT_STREQ(image.dli_sname, "brisco_probe_strong");
  EXPECT_EQ(image.dli_saddr, reinterpret_cast<void*>(&brisco_probe_strong));
}

TEST(Dladdr, RefusesNullArguments) {
  start_loader();
  Dl_info info{};
  EXPECT_EQ(dladdr(nullptr, &info), 0);
  // The same message is recorded whether the address or the info pointer is null.
  EXPECT_EQ(error_text(), "NULL shared object address or info");
  _rtld_error_clear();
  EXPECT_EQ(dladdr(reinterpret_cast<void*>(&brisco_probe_strong), nullptr), 0);
  EXPECT_EQ(error_text(), "NULL shared object address or info");
}

TEST(Dladdr, TiesAndGaps) {
  start_loader();
  constexpr unsigned char kGlobal = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  constexpr unsigned char kLocal = ELF32_ST_INFO(STB_LOCAL, STT_FUNC);
  FakeObject fake("fake_dladdr.so");
  fake.add_symbol("local_at_200", 0x200, kLocal);
  fake.add_symbol("first_global_at_200", 0x200, kGlobal);
  fake.add_symbol("second_global_at_200", 0x200, kGlobal);
  fake.add_symbol("local_at_300", 0x300, kLocal);
  fake.add_symbol("undefined_at_280", 0x280, kGlobal, SHN_UNDEF);
  fake.add_symbol("common_at_290", 0x290, kGlobal, SHN_COMMON);
  fake.add_symbol("later_local_at_300", 0x300, kLocal);
  // Outside the object: it names nothing in it, and asking about it records nothing.
  fake.add_symbol("outside_at_20000", 0x20000, kGlobal);
  Obj_Entry* obj = fake.finish();
  link_object(obj);
  char* base = fake.base();

  struct Case {
    Elf32_Addr at;
    const char* name;  // null: no symbol
    Elf32_Addr symbol_at;
  } cases[] = {
      {0x200, "first_global_at_200", 0x200},  // an exact non-local match stops the scan
      // Below an address, equal addresses replace each other: the last in table
      // order wins; undefined and common entries are skipped.
      {0x2A0, "second_global_at_200", 0x200},
      {0x300, "later_local_at_300", 0x300},   // local ties: the later one wins
      {0x100, nullptr, 0},                    // nothing at or below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Dl_info info{};
    _rtld_error_clear();
    // An address inside the object returns 1 even when no symbol precedes it.
    ASSERT_EQ(dladdr(base + c.at, &info), 1);
    // A successful answer records no error.
    EXPECT_EQ(error_text(), "unknown error");
    EXPECT_STREQ(info.dli_fname, "fake_dladdr.so");
    EXPECT_EQ(info.dli_fbase, base);
    if (c.name == nullptr) {
      EXPECT_EQ(info.dli_sname, nullptr);
      EXPECT_EQ(info.dli_saddr, nullptr);
    } else {
      EXPECT_STREQ(info.dli_sname, c.name);
      EXPECT_EQ(info.dli_saddr, base + c.symbol_at);
    }
  }
}
