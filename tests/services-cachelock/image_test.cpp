// The cache-lock services as loaded code sees them: a real object, built by the
// project's driver, runs under the real launcher and calls the image's exports.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct LaunchResult {
  int status = -1;
  std::string out;
};

LaunchResult launch(const std::string& object) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(QEMU_PATH, QEMU_PATH, LAUNCHER_PATH, "--", object.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  LaunchResult run;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

TEST(CacheLockImage, LoadedCodeLocksAndUnlocksThroughTheExports) {
  LaunchResult run = launch(std::string(OBJECT_DIR) + "/libcachelock_user.so");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> expected = {
      "lock=1\n",       "aligned=1\n",         "pa_known=1\n",   "total=128\n",
      "avail=393088\n", "unlock_inside=-1\n",  "unlock=0\n",     "total_after=0\n",
      "lock_addr=0\n",  "lock_addr_again=1\n", "unlock_addr=0\n"};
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
