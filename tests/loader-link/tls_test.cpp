// Thread-local storage of loaded objects: one instance per thread with the
// object's initial values, reached through clang's general-dynamic code
// (___tls_get_addr) and through __tls_get_addr; unknown module indices; the image's
// own thread-local variables.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

struct Instances {
  int* init;
  int* zero;
  int init_value;
  int zero_value;
};

Instances read_instances(const Obj_Entry* obj) {
  auto init_addr = function_of<int* (*)()>(obj, "lt_tls_init_addr");
  auto zero_addr = function_of<int* (*)()>(obj, "lt_tls_zero_addr");
  Instances i{init_addr(), zero_addr(), 0, 0};
  i.init_value = *i.init;
  i.zero_value = *i.zero;
  return i;
}

Obj_Entry* load_main() {
  Obj_Entry* main = map_object("liblt_main.so");
  Obj_Entry* dep = map_object("liblt_dep.so");
  if (main == nullptr || dep == nullptr) return nullptr;
  link_object(main);
  link_object(dep);
  record_graph(main, {main, dep});
  record_graph(dep, {dep});
  return _rtld_relocate_objects(main, false) == 0 ? main : nullptr;
}

}  // namespace

TEST(ThreadLocalStorage, EachThreadHasItsOwnInitialisedInstance) {
  start_loader();
  Obj_Entry* main = load_main();
  ASSERT_NE(main, nullptr) << error_text();
  ASSERT_GT(main->tlsindex, 1u);

  Instances first = read_instances(main);
  EXPECT_EQ(first.init_value, 42);
  EXPECT_EQ(first.zero_value, 0);
  *first.init = 5;
  *first.zero = 6;
  Instances again = read_instances(main);
  EXPECT_EQ(again.init, first.init);
  EXPECT_EQ(again.zero, first.zero);
  EXPECT_EQ(again.init_value, 5);

  Instances other{};
  std::thread([&] { other = read_instances(main); }).join();
  EXPECT_NE(other.init, first.init);
  EXPECT_NE(other.zero, first.zero);
  EXPECT_EQ(other.init_value, 42);  // the object's image, not this thread's change
  EXPECT_EQ(other.zero_value, 0);

  // The record form and the two-word form name the same instance.
  tlsinfo ti = {main->tlsindex, 0};
  EXPECT_EQ(__tls_get_addr(&ti), _rtld_tls_get_addr(main->tlsindex, 0));
  ti.offset = 8;
  EXPECT_EQ(__tls_get_addr(&ti), _rtld_tls_get_addr(main->tlsindex, 8));
  EXPECT_EQ(static_cast<char*>(_rtld_tls_get_addr(main->tlsindex, 8)),
            static_cast<char*>(_rtld_tls_get_addr(main->tlsindex, 0)) + 8);
  EXPECT_EQ(_rtld_tls_find_module(main->tlsindex), main);
}

TEST(ThreadLocalStorage, UnknownModuleIndexGivesNull) {
  start_loader();
  StdoutCapture out;
  EXPECT_EQ(_rtld_tls_get_addr(999, 0), nullptr);
  const std::string log = out.text();
  EXPECT_EQ(error_text(), "Module for TLS index 999 missing");
  EXPECT_NE(log.find("Module not found 999"), std::string::npos) << log;
  EXPECT_EQ(_rtld_tls_find_module(999), nullptr);
}

TEST(ThreadLocalStorage, IndexZeroNamesNoModule) {
  start_loader();
  // Objects without a TLS segment carry index 0; none of them is a module.
  FakeObject fake("fake_no_tls.so");
  link_object(fake.finish());
  EXPECT_EQ(_rtld_tls_find_module(0), nullptr);
  EXPECT_EQ(_rtld_tls_get_addr(0, 0), nullptr);
  EXPECT_EQ(error_text(), "Module for TLS index 0 missing");
}

// A loaded object that names one of the image's thread-local variables (the C++
// runtime's call_once state, which std::call_once and futures use inline) reaches the
// instance the image's own code uses, on every thread.
TEST(ThreadLocalStorage, ImageVariablesAreTheLiveInstances) {
  start_loader();
  const char* name = "_ZSt15__once_callable";
  const Elf32_Sym* sym = _rtld_symlook_obj(name, _rtld_elf_hash(name), _rtld_objmain, false);
  ASSERT_NE(sym, nullptr);
  const uint32_t module = _rtld_objmain->tlsindex;
  EXPECT_EQ(_rtld_tls_get_addr(module, sym->st_value), static_cast<void*>(&std::__once_callable));
  void* other_thread_own = nullptr;
  void* other_thread_found = nullptr;
  std::thread([&] {
    other_thread_own = &std::__once_callable;
    other_thread_found = _rtld_tls_get_addr(module, sym->st_value);
  }).join();
  EXPECT_EQ(other_thread_found, other_thread_own);
  EXPECT_NE(other_thread_own, static_cast<void*>(&std::__once_callable));
}
