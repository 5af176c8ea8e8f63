// The runtime layer inside a real image: the probe image runs under the simulator and
// its output is read back.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct ProbeRun {
  std::string output;
  int status;  // as waitpid reports it
};

// Runs the probe image under qemu with `arguments` (already shell-quoted), with
// `environment` assignments in front.
ProbeRun run_probe(const std::string& arguments, bool with_stderr = false,
                   const std::string& environment = "") {
  std::string command =
      environment + " " + std::string(BROLT_QEMU) + " " + BROLT_PROBE + " " + arguments;
  if (with_stderr) command += " 2>&1";
  ProbeRun run{{}, -1};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[1024];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
  run.status = pclose(pipe);
  return run;
}

const std::string kProbe = BROLT_PROBE;

TEST(ImageStartup, EnteringMainIsPrintedBeforeMain) {
  ProbeRun run = run_probe("");
  EXPECT_EQ(run.output, "Entering main() ...\nmain\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

// The C library copies GLIBC_TUNABLES with the runtime layer's start-up allocator
// before anything else is set up.
TEST(ImageStartup, StartsWithCLibraryTunablesSet) {
  ProbeRun run = run_probe("", false, "GLIBC_TUNABLES=glibc.malloc.tcache_count=3:glibc.malloc.check=0");
  EXPECT_EQ(run.output, "Entering main() ...\nmain\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(ImageCmdline, ArgumentsJoinedBySingleBlanksAndCutToFit) {
  const std::string line = kProbe + " cmdline 4000 alpha beta";
  struct Case {
    std::string arguments;
    std::string printed;
  } const cases[] = {
      {"cmdline 4000 alpha beta", "[" + line + "] 0\n"},
      {"cmdline 4000 'two words' ''", "[" + kProbe + " cmdline 4000 two words ] 0\n"},
      // size counts the terminator: 10 bytes hold 9 characters.
      {"cmdline 10", "[" + kProbe.substr(0, 9) + "] 0\n"},
      {"cmdline 1", "[] 0\n"},
  };
  for (const Case& c : cases) {
    ProbeRun run = run_probe(c.arguments);
    EXPECT_EQ(run.output, "Entering main() ...\n" + c.printed) << c.arguments;
  }
}

// Sizes around the line's own length: the terminator always gets its byte.
TEST(ImageCmdline, CutAtTheLastCharacterAndAtAWordBoundary) {
  // The line is kProbe + " cmdline " + the size's digits; find the size that fits it exactly.
  size_t exact = 0;
  for (size_t digits = 1; digits < 6 && exact == 0; ++digits) {
    size_t size = kProbe.size() + 9 + digits + 1;
    if (std::to_string(size).size() == digits) exact = size;
  }
  ASSERT_NE(exact, 0u);
  const std::string line = kProbe + " cmdline " + std::to_string(exact);
  EXPECT_EQ(run_probe("cmdline " + std::to_string(exact)).output,
            "Entering main() ...\n[" + line + "] 0\n");
  const std::string shorter = kProbe + " cmdline " + std::to_string(exact - 1);
  EXPECT_EQ(run_probe("cmdline " + std::to_string(exact - 1)).output,
            "Entering main() ...\n[" + shorter.substr(0, exact - 2) + "] 0\n");
  EXPECT_EQ(run_probe("cmdline " + std::to_string(kProbe.size() + 1)).output,
            "Entering main() ...\n[" + kProbe + "] 0\n");
}

TEST(ImageHeap, LauncherHeapSizeLimitsTheHeap) {
  ProbeRun run = run_probe("heap");
  EXPECT_EQ(run.output, "Entering main() ...\nlimit 0x2000000\n48 MB refused, 16 MB allocated\n");
}

TEST(ImageMutexPool, ExhaustedPoolStopsTheProgramWithAMessage) {
  ProbeRun run = run_probe("pool", true);
  EXPECT_NE(run.output.find("mutex 64\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("mutex 65\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("sys_Mtxinit: mutex pool exhausted (all 64 mutexes in use)"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(ImageFtruncate, GoesThroughTheSystemHookAndFails) {
  ProbeRun run = run_probe("ftruncate");
  EXPECT_EQ(run.output, "Entering main() ...\ntest_utils::sys_ftrunc stubbed out\nftruncate -1\n");
}

TEST(ImageThreadExit, MainThreadDestructorsRunAtExit) {
  ProbeRun run = run_probe("tls-exit");
  EXPECT_EQ(run.output, "Entering main() ...\nmain returns\nthread-exit destructor ran\n");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

}  // namespace
