// The client as loaded code sees it: a real object, built by the project's driver, runs
// under the real launcher and reaches the client and the manager through the image's exports.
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

TEST(KesmClientImage, LoadedCodeAcquiresWaitsAndQueries) {
  LaunchResult run = launch(std::string(OBJECT_DIR) + "/libkesm_user.so");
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
