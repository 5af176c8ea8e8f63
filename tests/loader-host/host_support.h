// Shared helpers of the host tests: loader start-up with the host's table, the
// objects built for these tests, signed copies, stdout capture, and the check
// that a loader call left nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "loader_test_support.h"
#include "rtld.h"
#include "stdout_capture.h"

// Starts the loader once for this process with the launcher's builtin names.
void start_loader(const DL_vtbl& table);

// Path of an object built for these tests.
std::string object_path(const char* file);

// The bytes of a built object, signed with `key` (the host's key by default).
std::vector<uint8_t> signed_object(const char* file);
std::vector<uint8_t> signed_object(const char* file, const HashKey& key);

using ::StdoutCapture;  // descriptor 1 into a temporary file while it lives

// What a loader call must give back: the counters taken before it.
class Leftovers {
 public:
  Leftovers() : before_(host::counters()) {}
  // Waits for the pool, then checks that memory, mappings, descriptors,
  // semaphores, hashes, verification contexts and blocks are as before and
  // that the host saw no violation. Use with EXPECT_TRUE / ASSERT_TRUE.
  ::testing::AssertionResult none() const;

 private:
  host::Counters before_;
};
