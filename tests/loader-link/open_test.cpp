// The linking half under the real open path: dlopen relocates the object and
// the dependency it found through its run-time path, lazily or at once.
#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

TEST(OpenedObject, LazyOpenBindsThroughItsGraphOnFirstCall) {
  start_loader();
  const std::string path = object_path("liblt_main.so");
  // Lazy mode leaves PLT slots unbound until the first call.
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  auto* main = static_cast<Obj_Entry*>(handle);

  Elf32_Addr* slot = plt_slot(main, "brisco_probe_weak");
  ASSERT_NE(slot, nullptr);
  // Before any call the slot still points inside lt_main's own mapping.
  EXPECT_EQ(_rtld_obj_from_addr(reinterpret_cast<void*>(*slot)), main);  // still biased

  auto call_weak = reinterpret_cast<int (*)()>(dlsym(handle, "lt_call_weak"));
  ASSERT_NE(call_weak, nullptr) << error_text();
  EXPECT_EQ(call_weak(), 20);  // the needed library's strong definition
  // The first call bound the slot to lt_dep's strong brisco_probe_weak, which lies outside
  // lt_main.
  EXPECT_NE(_rtld_obj_from_addr(reinterpret_cast<void*>(*slot)), main);

  EXPECT_NE(dlsym(handle, "main"), nullptr);
  // A handle lookup does not reach lt_dep_only in the dependency.
  EXPECT_EQ(dlsym(handle, "lt_dep_only"), nullptr);
  auto from_main = reinterpret_cast<void* (*)(void*, const char*)>(dlsym(handle, "lt_dlsym"));
  ASSERT_NE(from_main, nullptr);
  // -1 is the "next" handle. Called from lt_main's code it skips lt_main's own lt_both (402) and
  // finds lt_dep's (302).
  void* both = from_main(reinterpret_cast<void*>(-1), "lt_both");
  ASSERT_NE(both, nullptr) << error_text();
  EXPECT_EQ(reinterpret_cast<int (*)()>(both)(), 302);
  EXPECT_EQ(dlclose(handle), 0);
}

TEST(OpenedObject, NowModeBindsEverySlotDuringTheOpen) {
  start_loader();
  const std::string path = object_path("liblt_main.so");
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr) << error_text();
  auto* main = static_cast<Obj_Entry*>(handle);
  // In now mode the slot already holds the image's function address right after the open.
  EXPECT_EQ(*plt_slot(main, "brisco_probe_strong"),
            static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(&brisco_probe_strong)));
  EXPECT_EQ(dlclose(handle), 0);
}
