// Test processes run in parallel: each works in a directory of its own, so fixture
// files with fixed relative names (and the messages that show them) never collide.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// Register once per test program:
//   ::testing::AddGlobalTestEnvironment(new PrivateDirectory("prefix"));
class PrivateDirectory : public ::testing::Environment {
 public:
  explicit PrivateDirectory(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string name = prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = std::filesystem::absolute(name);
    ASSERT_EQ(chdir(name.c_str()), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (chdir(dir_.parent_path().c_str()) == 0) std::filesystem::remove_all(dir_);
  }

 private:
  std::string prefix_;
  std::filesystem::path dir_;
};
