/*
 * Backs the shared test helpers. It exports probe functions and data for the test objects to bind
 * to, and registers a PrivateDirectory environment for the whole run. It starts the loader with a
 * copy of a host table and fixed builtin names, builds paths and signed copies of the test
 * objects, and checks that the host's counters after a loader call match those taken before it.
 */
#include <gtest/gtest.h>

#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "private_directory.h"
#include "signature.h"
#include "segmented_image.h"

// ---------------------------------------------------------------- image probes

extern "C" {
// Each probe returns a distinct fixed value, so a test can tell which definition a reference bound
// to.
int brisco_host_value(void) { return 41; }
int brisco_host_target(void) { return 1; }
int brisco_host_replacement(void) { return 2; }
int brisco_host_kept(void) { return 3; }
int brisco_host_forbidden(void) { return 4; }
int brisco_host_data = 10;
int brisco_host_other_data = 20;
}

namespace {

// Registering during static initialisation lets gtest set the environment up before the first test
// and tear it down after the last.
[[maybe_unused]] ::testing::Environment* const private_directory =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectory("loader-host"));

const char* builtin_names[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1", "libstdc++.so"};

}  // namespace

void start_loader(const DL_vtbl& table) {
  // dlinitex takes a non-const table pointer, so the caller's table is copied; the count 5 must
  // match the number of builtin_names entries.
  DL_vtbl copy = table;
  ASSERT_EQ(dlinitex(5, const_cast<char**>(builtin_names), &copy), 1) << error_text();
}

std::string object_path(const char* file) { return std::string(HOST_OBJECT_DIR "/") + file; }

// Reads config().key at call time, so a test that changes the key first signs with the new one.
std::vector<uint8_t> signed_object(const char* file) { return signed_object(file, host::config().key); }

std::vector<uint8_t> signed_object(const char* file, const HashKey& key) {
  return sign_image(read_file(object_path(file)), key);
}

::testing::AssertionResult Leftovers::none() const {
  // Jobs still queued or running could hold counted resources, so the comparison waits until the
  // pool is idle.
  if (!host::wait_idle()) return ::testing::AssertionFailure() << "the worker pool never became idle";
  const host::Counters now = host::counters();
  std::ostringstream bad;
  // Records every counter that changed as "name before -> after", so one failure lists all leaks
  // at once.
  auto same = [&](const char* what, int before, int after) {
    if (before != after) bad << what << " " << before << " -> " << after << "; ";
  };
  same("allocations", before_.live_allocations, now.live_allocations);
  same("mappings", before_.live_mappings, now.live_mappings);
  same("uimage blocks", before_.live_uimage_blocks, now.live_uimage_blocks);
  same("descriptors", before_.open_descriptors, now.open_descriptors);
  same("semaphores", before_.live_semaphores, now.live_semaphores);
  same("hashes", before_.live_hashes, now.live_hashes);
  same("verification contexts", before_.live_verify_contexts, now.live_verify_contexts);
  // Compares the net of blocks minus unblocks, so only imbalance added since construction counts.
  same("unbalanced work_block", before_.blocks - before_.unblocks, now.blocks - now.unblocks);
  // Every violation the host returns is appended, not only those seen since construction.
  for (const std::string& v : host::violations()) bad << v << "; ";
  if (bad.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad.str();
}
