// The cache-lock services as loaded code sees them: a real object, built by the
// project's driver, runs under the real launcher and calls the image's exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_run.h"

namespace {

TEST(CacheLockImage, LoadedCodeLocksAndUnlocksThroughTheExports) {
  ChildResult run = run_launcher({"--", built_object("libcachelock_user.so")});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> expected = {
      "lock=1\n",       "aligned=1\n",         "pa_known=1\n",   "total=128\n",
      "avail=393088\n", "unlock_inside=-1\n",  "unlock=0\n",     "total_after=0\n",
      "lock_null=1\n",  "lock_addr=0\n",  "lock_addr_again=1\n", "unlock_addr=0\n"};
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << run.out;
    at = found + line.size();
  }
  // The services' own lines reach the console in the system's format.
  EXPECT_NE(run.out.find("Request can't be honored, there is alreadyexisting cache lock "
                         "request:  HIGH:0x"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":581:ravlo_cachelock_srv\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(":411:ravlo_cachelock_client\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(":269:ravlo_cachelock_client\n"), std::string::npos) << run.out;
}

}  // namespace
