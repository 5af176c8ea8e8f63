// Calls back into the loader from code that runs under the loader lock:
// initialisers, finalisers and loader_lock itself. None may wait for itself.
#include <gtest/gtest.h>

#include "open_fixture.h"

using namespace opentest;

namespace {
const char kRefusedOpen[] = "dlopen called from an initialiser, a finaliser or under loader_lock";
const char kRefusedClose[] = "dlclose called from an initialiser, a finaliser or under loader_lock";
}  // namespace

// An open from an initialiser is refused; a close from a finaliser is served once the
// close that ran the finaliser has finalised its own objects: the closed object's
// finaliser runs then, and it is unloaded.
TEST(Reentry, AnInitialisersOpenIsRefusedAndAFinalisersCloseIsServedAfterIt) {
  start_loader();
  void* handle = dlopen(path_of("libop_reenter.so").c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  EXPECT_EQ(events(), (std::vector<std::string>{"init op_reenter", "open from init refused", kRefusedOpen,
                                                "loader_lock from init returned"}));
  EXPECT_EQ(listed(path_of("libop_c.so")), nullptr);

  // The loader lock is free again: this thread and others can open.
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  ASSERT_NE(c, nullptr) << error_text();
  auto* close_at_fini = static_cast<void**>(dlsym(handle, "node_close_at_fini"));
  ASSERT_NE(close_at_fini, nullptr) << error_text();
  *close_at_fini = c;

  clear_events();
  clear_hook_messages();
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_reenter", "close from fini served", "fini op_c"}));
  EXPECT_FALSE(hook_message_contains(kRefusedClose));
  EXPECT_EQ(listed(path_of("libop_reenter.so")), nullptr);
  EXPECT_EQ(listed(path_of("libop_c.so")), nullptr);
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
