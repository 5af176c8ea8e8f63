// Calls back into the loader from code that runs under the loader lock:
// initialisers, finalisers and loader_lock itself. None may wait for itself.
#include <gtest/gtest.h>

#include "open_fixture.h"

using namespace opentest;

namespace {
const char kRefusedOpen[] = "dlopen called from an initialiser, a finaliser or under loader_lock";
const char kRefusedClose[] = "dlclose called from an initialiser, a finaliser or under loader_lock";
}  // namespace

TEST(Reentry, InitialiserAndFinaliserCallsAreRefusedWithoutDeadlock) {
  start_loader();
  void* handle = dlopen(path_of("libop_reenter.so").c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  EXPECT_EQ(events(), (std::vector<std::string>{"init op_reenter", "open from init refused", kRefusedOpen,
                                                "loader_lock from init returned"}));
  EXPECT_EQ(listed(path_of("libop_c.so")), nullptr);

  // The loader lock is free again: this thread and others can open.
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  EXPECT_NE(c, nullptr) << error_text();

  clear_events();
  clear_hook_messages();
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_reenter", "close from fini refused"}));
  EXPECT_TRUE(hook_message_contains(std::string("rtld:760:3:") + kRefusedClose));
  EXPECT_EQ(listed(path_of("libop_reenter.so")), nullptr);
  EXPECT_EQ(dlclose(c), 0);
}

TEST(Reentry, OpenAndCloseUnderLoaderLockAreRefused) {
  start_loader();
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  ASSERT_NE(c, nullptr);
  _rtld_error_clear();
  loader_lock();
  loader_lock();  // holds of one thread nest
  EXPECT_EQ(dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY), nullptr);
  EXPECT_EQ(dlclose(c), -1);
  loader_unlock();
  loader_unlock();
  EXPECT_EQ(error_text(), kRefusedOpen);
  EXPECT_EQ(static_cast<Obj_Entry*>(c)->dl_refcount, 1);

  loader_unlock();  // unmatched: ignored
  void* b = dlopen(path_of("libop_b.so").c_str(), RTLD_LAZY);
  EXPECT_NE(b, nullptr) << error_text();
  EXPECT_EQ(dlclose(b), 0);
  EXPECT_EQ(dlclose(c), 0);
}
