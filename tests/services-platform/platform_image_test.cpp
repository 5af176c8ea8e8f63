// The platform services in real images under qemu-i386: the command line of a probe
// image with and without the launcher's heap word, the launcher's export table, and a
// loaded object calling the services through those exports.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

// Runs `image` under qemu with `args`; `argv0` replaces the program's argument 0 when
// given; ZINMARK_OUT_SIZE is set when `out_size` is.
ChildResult run_image(const char* image, const std::vector<std::string>& args, const char* argv0 = nullptr,
        const char* out_size = nullptr) {
  // Builds the qemu command: its -0 option sets the guest's argument 0, then come the image and
  // its arguments.
  std::vector<std::string> argv = {QEMU_PATH};
  if (argv0 != nullptr) {
    argv.push_back("-0");
    argv.push_back(argv0);
  }
  argv.push_back(image);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.environment.emplace_back("ZINMARK_OUT_SIZE",
                                   out_size != nullptr ? std::optional<std::string>(out_size) : std::nullopt);
  return run_child(argv, options);
}

// The whole stdout expected from the probe: the start-up line, zinmark's two printed lines, then
// the probe's status line; printed is the line zinmark prints and out is what landed in the
// buffer.
std::string probe_output(const std::string& heap, const std::string& printed, const std::string& out,
                         bool terminated) {
  return "Entering main() ...\nzinmark heapSize: <" + heap + ">\nzinmark cmdline: <" + printed +
         ">\nstatus=0 out=<" + out + "> terminated=" + (terminated ? "1" : "0") + " past=intact\n";
}

// Each case gives arguments, an optional argument 0 and the buffer size; text is the expected line
// without its first word, for example " prog.so a b" when qemu's default argument 0 is the first
// word.
TEST(ZinmarkCmdline, LineWithoutItsFirstWord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* argv0;
    const char* size;
    std::string text;
    bool terminated;
  } const cases[] = {
      {"words", {"prog.so", "a", "b"}, nullptr, "100", " prog.so a b", true},
      {"one word", {}, nullptr, "100", "", true},
      // Argument 0 of blanks: the line starts with blanks, then prog.so is the first word.
      {"leading blanks", {"prog.so", "a", "b"}, "  ", "100", " a b", true},
      {"cut to the size, no terminator added", {"prog.so", "a", "b"}, nullptr, "5", " prog", false},
      {"exactly up to the terminator", {"prog.so", "a", "b"}, nullptr, "13", " prog.so a b", true},
      {"size 0", {"prog.so"}, nullptr, "0", "", false},
      {"negative size", {"prog.so"}, nullptr, "-1", "", false},
  };
  for (const Case& c : cases) {
    ChildResult result = run_image(PROBE_PATH, c.args, c.argv0, c.size);
    EXPECT_EQ(result.status, 0) << c.name;
    // zinmark's printed line equals the buffer's content in every case, including the cut and
    // empty ones; 33554432 is the probe's own heap word.
    EXPECT_EQ(result.out, probe_output("33554432", c.text, c.text, c.terminated)) << c.name;
  }
}

TEST(ZinmarkCmdline, WithoutTheLaunchersHeapWordPrintsTheDefaultHeapSize) {
  // This image has no heap word, so zinmark prints 268435456 instead of the probe's smaller value.
  ChildResult result = run_image(PROBE_NO_HEAP_WORD_PATH, {"prog.so", "x"}, nullptr, "100");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, probe_output("268435456", " prog.so x", " prog.so x", true));
}

TEST(ZinmarkCmdline, LongLineIsReadInto1024Bytes) {
  // The line is longer than the work buffer: the copy ends with the 1023rd character
  // and its terminator.
  const std::string word(1500, 'w');
  ChildResult result = run_image(PROBE_PATH, {"prog.so", word}, "p", "1100");
  EXPECT_EQ(result.status, 0);
  const std::string text = (" prog.so " + word).substr(0, 1023 - 1);
  EXPECT_EQ(result.out, probe_output("33554432", text, text, true));
}

// The loaded object's own lines.
std::vector<std::string> client_lines(const std::string& out) {
  // Keeps only lines starting with "client ", "zinmark " or "test_utils::", dropping whatever else
  // the launcher and qemu print.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("client ", 0) == 0 || line.rfind("zinmark ", 0) == 0 || line.rfind("test_utils::", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

TEST(PlatformThroughTheLauncher, LoadedCodeBindsAndGetsEveryAnswer) {
  const std::string object = std::string(OBJECT_DIR) + "/libplatform_client.so";
  // The launcher gets "--", the object and two arguments; the expected cmdline therefore starts
  // with " -- ", since only the first word is dropped.
  ChildResult result = run_image(LAUNCHER_PATH, {"--", object, "a", "b"});
  EXPECT_EQ(result.status, 0) << result.out;
  // The order matters: the hook's stub line comes before "client ftruncate -1", and zinmark's two
  // lines come before "client cmdline".
  EXPECT_EQ(client_lines(result.out), (std::vector<std::string>{
                                          "client power 0 4000000000",
                                          "client ticks 1000",
                                          "client domain 3 unsupported 0x80000414",
                                          "client buffer aligned=1 mapped=1",
                                          "client memscpy 4 <abcd>",
                                          "client capability 0 1",
                                          "client pls same=1 value=7",
                                          "client pls destroyed 7",
                                          "client stack inside",
                                          "client wrapped allocated",
                                          "test_utils::sys_ftrunc stubbed out",
                                          "client ftruncate -1",
                                          "zinmark heapSize: <268435456>",
                                          "zinmark cmdline: < -- " + object + " a b>",
                                          "client cmdline 0 < -- " + object + " a b>",
                                      }))
      << result.out;
}

TEST(PlatformThroughTheLauncher, EveryServiceIsAnExportedFunction) {
  const char* const names[] = {
      "PYX_pls_lookup", "PYX_pls_add", "PYX_pls_add_lookup", "test_util_pls_deinit",
      "PYX_mem_set_grow_size", "PYX_munmap", "PYX_debug_ptrace", "PYX_power_destroy_client",
      "PYX_timer_sleep", "PYX_power_request", "PYX_power_request_abs", "PYX_power_get_max_speed",
      "PYX_ZEPA_power_request", "PYX_ZEPA_power_release", "PYX_power_set", "mirel_power_boost_on",
      "mirel_power_boost_off", "PYX_setDROMRuntimeLoggingParams", "perf_add_usec",
      "PYX_get_chip_family_id", "PYX_get_dsp_domain", "brisco_send_early_signal",
      "remote_handle64_control", "remote_session_control", "carvo_alloc2", "PYX_mmap_get",
      "PYX_mmap_put", "PYX_mem_get_stats", "PYX_cx_malloc", "PYX_cx_free", "PYX_mmap",
      "carvo_alloc", "carvo_free", "carvo_to_fd", "memscpy", "memsmove", "__wrap_malloc",
      "__wrap_free", "__wrap_calloc", "__wrap_realloc", "__wrap_memalign", "sys_ftrunc",
      "mirel_mmap_fd_getinfo", "PYX_perf_tickr_count_to_us", "PYX_power_get",
      "remote_handle_control", "PYX_mem_available_stack", "zinmark_get_cmdline",
  };
  // --wide keeps readelf from cutting long symbol names short.
  const std::string command = std::string(READELF_PATH) + " --dyn-syms --wide " + LAUNCHER_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> functions;  // global, defined functions of the export table
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char value[32], size[32], type[32], bind[32], visibility[32], index[32], name[512];
    // Each symbol line reads "Num: Value Size Type Bind Vis Ndx Name"; the index is skipped, and
    // header lines or lines with fewer fields fail the count of 7.
    if (sscanf(line, " %*[0-9]: %31s %31s %31s %31s %31s %31s %511s", value, size, type, bind, visibility,
               index, name) == 7 &&
        std::string(type) == "FUNC" && std::string(bind) == "GLOBAL" && std::string(index) != "UND")
      functions.insert(name);
  }
  // A nonzero status means readelf failed, and an empty set would not prove anything.
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name : names) EXPECT_EQ(functions.count(name), 1u) << name;
}

}  // namespace
