// The host's override and block-list hooks on real objects: redirected PLT and
// GOT references at once and lazily, references the hook leaves alone, blocked
// references in relocation, and blocked names in dlsym and brisco_dlsym.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"
#include "probes.h"

namespace {

template <typename Fn>
Fn function(void* h, const char* name) {
  return reinterpret_cast<Fn>(dlsym(h, name));
}

void* open_symbols(int mode) {
  host::LoaderCall call;
  return dlopen(object_path("libhost_symbols.so").c_str(), mode);
}

class HostSymbolHooks : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { start_loader(host::table_without_streaming()); }
};

std::string mode_name(const ::testing::TestParamInfo<int>& info) { return info.param == RTLD_NOW ? "Now" : "Lazy"; }

}  // namespace

TEST_P(HostSymbolHooks, OverrideRedirectsCallsAndData) {
  host::config().require_signature = false;
  host::config().overrides["brisco_host_target"] = reinterpret_cast<void*>(&brisco_host_replacement);
  host::config().overrides["brisco_host_data"] = &brisco_host_other_data;
  void* h = open_symbols(GetParam());
  ASSERT_NE(h, nullptr) << error_text();

  EXPECT_EQ(function<int (*)()>(h, "sym_call_target")(), 2);
  EXPECT_EQ(function<int (*)()>(h, "sym_call_kept")(), 3);
  EXPECT_EQ(function<int* (*)()>(h, "sym_data_address")(), &brisco_host_other_data);

  // The hook heard who asked, for what, and where the symbol lives now.
  bool saw_target = false;
  for (const host::OverrideCall& c : host::override_calls()) {
    if (c.name != "brisco_host_target") continue;
    saw_target = true;
    EXPECT_EQ(c.refpath, object_path("libhost_symbols.so"));
    EXPECT_EQ(c.current, reinterpret_cast<void*>(&brisco_host_target));
  }
  EXPECT_TRUE(saw_target);
  EXPECT_EQ(dlclose(h), 0);
}

// Binding at once only: a lazily bound blocked call ends the program.
TEST(HostSymbolHookBlocks, BlockedReferenceFailsTheOpenAsBlocked) {
  start_loader(host::table_without_streaming());
  host::config().require_signature = false;
  host::config().blocked_names = {"brisco_host_forbidden"};
  StdoutCapture out;
  void* h;
  {
    host::LoaderCall call;
    h = dlopen(object_path("libhost_blocked.so").c_str(), RTLD_NOW);
  }
  const std::string log = out.text();
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(log.find("symbol brisco_host_forbidden is blacklisted"), std::string::npos) << log;
  EXPECT_EQ(error_text().find("undefined symbol"), std::string::npos) << error_text();
}

TEST_P(HostSymbolHooks, BlockedNamesAreRefusedByQueries) {
  host::config().require_signature = false;
  void* h = open_symbols(GetParam());
  ASSERT_NE(h, nullptr) << error_text();
  host::config().blocked_names = {"sym_call_kept"};

  EXPECT_EQ(dlsym(h, "sym_call_kept"), nullptr);
  EXPECT_EQ(error_text(), "symbol sym_call_kept is blacklisted");
  EXPECT_EQ(brisco_dlsym(h, "sym_call_kept"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT_HANDLE, "sym_call_kept"), nullptr);
  EXPECT_NE(dlsym(h, "sym_call_target"), nullptr) << "other names are still found";
  EXPECT_NE(brisco_dlsym(h, "sym_data_address"), nullptr);

  host::config().blocked_names.clear();
  EXPECT_NE(dlsym(h, "sym_call_kept"), nullptr);
  EXPECT_EQ(dlclose(h), 0);
}

// An override that answers 0 with the address 0 must not bind a reference to
// address 0: the reference keeps its definition.
TEST_P(HostSymbolHooks, OverrideAnsweringAddressZeroIsIgnored) {
  host::config().require_signature = false;
  host::config().overrides["brisco_host_data"] = nullptr;
  void* h = open_symbols(GetParam());
  ASSERT_NE(h, nullptr) << error_text();
  EXPECT_EQ(function<int* (*)()>(h, "sym_data_address")(), &brisco_host_data);
  EXPECT_EQ(dlclose(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostSymbolHooks, ::testing::Values(RTLD_NOW, RTLD_LAZY), mode_name);
