// Ordinary C and C++ code as loaded objects, run by the real launcher under qemu:
// libopen_now.so opens each object with immediate binding, calls its run_area (whose
// checks name the line that failed) and prints one result line.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "launcher_run.h"
#include "private_directory.h"

namespace {

// The objects create their files in the working folder.
[[maybe_unused]] ::testing::Environment* const private_directory =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectory("runtime"));

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

// The launcher running libopen_now.so on `object`. The processes area signals its own
// process group, so the run leads one of its own.
ChildResult open_now(const std::string& object) {
  ChildOptions options;
  options.own_process_group = true;
  return run_launcher({"--", built_object("libopen_now.so"), built_object(object)}, options);
}

// The driver's result line, without "result: ".
std::string result_of(const std::string& out) {
  const size_t at = out.rfind("result: ");
  if (at == std::string::npos) return "(no result line)";
  return out.substr(at + 8, out.find('\n', at) - at - 8);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The undefined names of an object's dynamic symbol table.
std::set<std::string> undefined_names(const std::string& object) {
  const ChildResult run = run_child({READELF_PATH, "--dyn-syms", "-W", built_object(object)});
  std::set<std::string> names;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() >= 8 && f[6] == "UND") names.insert(f[7]);
  }
  return names;
}

class LoadedArea : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(LoadedArea, PassesItsChecksBoundImmediately) {
  const auto& [area, mode] = GetParam();
  const ChildResult run = open_now("libarea_" + area + "_" + mode + ".so");
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, LoadedArea,
                         ::testing::Combine(::testing::ValuesIn(split(RUNTIME_AREAS)),
                                            ::testing::ValuesIn(split(RUNTIME_MODES))),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

class EveryName : public ::testing::TestWithParam<std::string> {};

// Every name the C library's headers declare resolves to the image's definition; then
// the fortified calls run.
TEST_P(EveryName, ResolvesAndTheCheckedCallsWork) {
  const ChildResult run = open_now("libevery_name_" + GetParam() + ".so");
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "gnu: ") && contains(run.out, "posix: ")) << run.out;
  EXPECT_TRUE(contains(run.out, "fortified printf copied\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryName, ::testing::ValuesIn(split(RUNTIME_MODES)),
                         [](const auto& info) { return info.param; });

TEST(CxxLibrary, RunsAndWritesThroughStdCout) {
  const ChildResult run = open_now("libcxx_library.so");
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "cxx: std::cout reaches the launcher's output 12345\n")) << run.out;
}

// A locale built in the object with a facet of its own refers to the standard facet's
// id, a unique global of the C++ library (one instance in the process).
TEST(CxxLibrary, LocaleWithAFacetOfItsOwn) {
  const ChildResult run = open_now("libcxx_facet.so");
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
}

// The driver binds immediately: a reference nothing defines fails the open, named,
// though the object would never call it.
TEST(OpenNow, RefusesAnObjectWithAnUnresolvedReference) {
  const ChildResult run = open_now("libruntime_unbound.so");
  EXPECT_EQ(run.status, 3) << run.out;
  const std::string result = result_of(run.out);
  EXPECT_TRUE(contains(result, "open failed: ") && contains(result, "runtime_unbound_absent")) << run.out;
}

// The build modes reach the objects: each refers to the names its headers and the
// compiler choose in that mode, and not to those of the other modes.
TEST(ObjectReferences, FollowTheBuildMode) {
  struct Case {
    std::string object;
    std::vector<std::string> present, absent;
  } const cases[] = {
      {"libarea_stdio_plain.so",
       {"fopen", "fseeko", "ftello", "fgetpos", "fsetpos", "tmpfile", "__isoc99_sscanf", "__isoc99_vsscanf"},
       {"fopen64", "fseeko64", "__fgets_chk"}},
      {"libarea_stdio_lfs.so",
       {"fopen64", "freopen64", "tmpfile64", "fseeko64", "ftello64", "fgetpos64", "fsetpos64", "__isoc99_fscanf"},
       {"fopen", "fseeko"}},
      {"libarea_files_plain.so", {"open", "lseek", "stat", "fstat", "readdir"}, {"open64", "lseek64", "readdir64"}},
      {"libarea_files_lfs.so", {"open64", "lseek64", "stat64", "fstat64", "readdir64"}, {"open", "lseek", "readdir"}},
      {"libarea_string_plain.so", {"bcmp", "stpcpy", "strcpy", "isblank", "iscntrl", "isgraph", "__ctype_b_loc"},
       {"memcmp", "sprintf"}},
      {"libarea_string_fortify.so", {"bcmp", "__stpcpy_chk", "__sprintf_chk"}, {"stpcpy", "sprintf"}},
      {"libarea_control_plain.so", {"__assert_fail", "_setjmp", "__sigsetjmp", "longjmp", "siglongjmp"}, {}},
      {"libarea_control_fortify.so", {"__longjmp_chk"}, {"longjmp", "siglongjmp"}},
      {"libarea_stdlib_plain.so", {"_Exit", "strtold", "mbstowcs", "wcstombs"}, {}},
      {"libevery_name_fortify.so",
       {"__memcpy_chk", "__strcpy_chk", "__sprintf_chk", "__snprintf_chk", "__printf_chk", "__fgets_chk", "__read_chk"},
       {}},
  };
  for (const Case& c : cases) {
    const std::set<std::string> names = undefined_names(c.object);
    ASSERT_FALSE(names.empty()) << c.object;
    for (const std::string& name : c.present) EXPECT_TRUE(names.count(name)) << c.object << " lacks " << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(names.count(name)) << c.object << " has " << name;
  }
}

}  // namespace
