// The client as loaded code sees it: a real object, built by the project's driver, runs
// under the real launcher and reaches the client and the manager through the image's exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

ChildResult launch(const std::string& object) {
  return run_child({QEMU_PATH, LAUNCHER_PATH, "--", object});
}

TEST(KesmClientImage, LoadedCodeAcquiresWaitsAndQueries) {
  ChildResult run = launch(std::string(OBJECT_DIR) + "/libkesm_user.so");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> expected = {
      "callback=0\n",       "ctx_nonzero=1\n",
      "size=65536\n",       "kuvo_lock=0\n",
      "kuvo_unlock=0\n",    "release=0\n",
      "kuvo_lock_after=1\n", "all_nonzero=1\n",
      // The time-out thread runs inside the image and logs in the system's format.
      "PYX_request_async_KESM: timeout triggered:  HIGH:0x", ":ravlo_kesm_mgr_client\n",
      "async_nonzero=0\n",  "release_block=0\n",
      "query=0\n",          "total=262144 pages=1 page_size=262144\n"};
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << run.out;
    at = found + line.size();
  }
}

}  // namespace
