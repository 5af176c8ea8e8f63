// Builds real objects with tools/simcc and checks the converted bytes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "convert.h"
#include "elf_view.h"

namespace fs = std::filesystem;
using simcc_test::ElfView;
using simcc_test::Relocation;

namespace {

constexpr uint32_t kDtInit = 12, kDtFini = 13, kDtSymbolic = 16, kDtFlags = 30;
constexpr uint32_t kTrvJmpSlot = 34;
// These are the relocation types a converted general table may hold. The set equals the values of
// kTypeMap, where i386 numbers 14 and 37 both become 63.
const std::set<uint32_t> kLoaderTypes = {0, 6, 32, 33, 34, 35, 44, 47, 63};
// i386 number -> loader number.
const std::map<uint32_t, uint32_t> kTypeMap = {{0, 0},   {1, 6},   {5, 32},  {6, 33},
                                               {7, 34},  {8, 35},  {14, 63}, {35, 44},
                                               {36, 47}, {37, 63}};

// status is the child's exit code, or 128 plus the signal if a signal ended it. It stays -1 if the
// pipe could not be made.
struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv[0] by path, since execv does not search PATH. env is added only to the child's copy of
// the environment, and all output the child writes is collected. A child whose exec fails exits
// with 127.
CommandResult run(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end-of-file after the child exits.
  close(pipe_fds[1]);
  CommandResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A missing or unreadable file gives an empty vector.
std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Simcc : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern names the created directory. An
  // ASSERT failing in SetUp stops the test before its body runs.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "simcc-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // tmp_ is handed to simcc as TMPDIR, so tests can check that it holds no leftovers.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string source(const std::string& name) {
    return std::string(SIMCC_TEST_SOURCES) + "/" + name;
  }
  std::string out(const std::string& name) const { return (dir_ / name).string(); }

  // simcc with its intermediate files under tmp_, which must be empty afterwards.
  CommandResult simcc(std::vector<std::string> args) {
    args.insert(args.begin(), SIMCC_PATH);
    return run(args, {{"SIMCC_BUILD_DIR", SIMCC_BUILD_DIR}, {"TMPDIR", tmp_.string()}});
  }
  CommandResult elfconv(std::vector<std::string> args) {
    args.insert(args.begin(), ELFCONV_PATH);
    return run(args, {});
  }

  // A failed build is reported together with the tool's output. The test then still loads whatever
  // file is at that path, and load throws if there is none.
  ElfView build(const std::string& output, std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", out(output)});
    CommandResult result = simcc(args);
    EXPECT_EQ(result.status, 0) << result.output;
    return ElfView::load(out(output));
  }

  fs::path dir_;
  fs::path tmp_;
};

// These checks are shared by every test that converts. The header table must fit in 10 entries
// within the first 4096 bytes, and both relocation tables may use only loader numbers.
void expect_loader_form(const ElfView& elf) {
  EXPECT_LE(elf.program_header_count(), 10u);
  EXPECT_LE(elf.program_header_offset() + elf.program_header_count() * 32u, 4096u);
  ASSERT_FALSE(elf.dynamic().empty());
  EXPECT_EQ(elf.dynamic().back().tag, 0u) << "dynamic section ends with DT_NULL";
  for (const auto& entry : elf.dynamic()) EXPECT_LE(entry.tag, 23u) << "tag " << entry.tag;
  for (const Relocation& r : elf.general_relocations())
    EXPECT_TRUE(kLoaderTypes.count(r.type)) << "type " << r.type << " against " << r.symbol_name;
  for (const Relocation& r : elf.plt_relocations())
    EXPECT_EQ(r.type, kTrvJmpSlot) << r.symbol_name;
}

// Builds each source twice, unconverted and converted, and pairs the tables entry by entry.
// Conversion keeps order, offset, symbol and addend and changes only the type, so an i386 type 7
// entry must come back as 34.
TEST_F(Simcc, EveryRelocationIsRenumberedInPlace) {
  for (const char* name : {"calls.c", "tls.c", "initial_exec.c"}) {
    SCOPED_TRACE(name);
    ElfView linked = build("linked.so", {"--no-convert", source(name)});
    ElfView converted = build("converted.so", {source(name)});
    expect_loader_form(converted);
    auto tables = {std::pair{linked.general_relocations(), converted.general_relocations()},
                   std::pair{linked.plt_relocations(), converted.plt_relocations()}};
    for (const auto& [before, after] : tables) {
      ASSERT_EQ(before.size(), after.size());
      for (size_t i = 0; i < before.size(); ++i) {
        // An i386 type missing from kTypeMap fails here rather than in the at() below, which would
        // throw.
        ASSERT_TRUE(kTypeMap.count(before[i].type)) << before[i].type;
        EXPECT_EQ(after[i].type, kTypeMap.at(before[i].type)) << before[i].symbol_name;
        EXPECT_EQ(after[i].offset, before[i].offset);
        EXPECT_EQ(after[i].symbol, before[i].symbol);
        EXPECT_EQ(after[i].addend, before[i].addend);
      }
    }
  }
}

// In calls.c, the pointer to shared_counter, the reference to ext_value and the pointer to the
// static private_value each give a different type. Relocations with symbol index 0 are gathered
// under the empty name.
TEST_F(Simcc, DataReferencesGetTheirLoaderTypes) {
  ElfView elf = build("calls.so", {"-O2", source("calls.c")});
  std::map<std::string, std::set<uint32_t>> types;
  for (const Relocation& r : elf.general_relocations()) types[r.symbol_name].insert(r.type);
  EXPECT_EQ(types["shared_counter"], std::set<uint32_t>{6}) << "R_TRV_32 for &shared_counter";
  EXPECT_EQ(types["ext_value"], std::set<uint32_t>{33}) << "R_TRV_GLOB_DAT";
  EXPECT_TRUE(types[""].count(35)) << "R_TRV_RELATIVE for &private_value";
  std::set<std::string> plt;
  for (const Relocation& r : elf.plt_relocations()) plt.insert(r.symbol_name);
  EXPECT_TRUE(plt.count("printf") && plt.count("puts"));
  EXPECT_FALSE(plt.count("__divdi3")) << "libgcc helpers are linked in, not imported";
}

TEST_F(Simcc, ThreadLocalVariableGivesModuleAndOffset) {
  ElfView elf = build("tls.so", {source("tls.c")});
  std::set<uint32_t> types;
  for (const Relocation& r : elf.general_relocations())
    if (r.symbol_name == "per_thread") types.insert(r.type);
  // Exactly these two types, and no others, may appear against per_thread.
  EXPECT_EQ(types, (std::set<uint32_t>{44, 47}));
}

TEST_F(Simcc, InitialExecAccessIsConvertedWithAWarning) {
  std::string output = out("ie.so");
  // The tool must succeed but still print the warning. The access becomes type 63 against
  // elsewhere, the number kTypeMap gives to two i386 types.
  CommandResult result = simcc({"-o", output, source("initial_exec.c")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("initial-exec TLS"), std::string::npos) << result.output;
  bool tprel = false;
  for (const Relocation& r : ElfView::load(output).general_relocations())
    tprel |= r.type == 63 && r.symbol_name == "elsewhere";
  EXPECT_TRUE(tprel);
}

// The PLT is a 12-byte first entry followed by one 16-byte entry per PLT relocation. For example,
// 2 relocations need 16 * 3 = 48 bytes.
TEST_F(Simcc, PltFollowsTheLoaderContract) {
  ElfView elf = build("calls.so", {source("calls.c")});
  const simcc_test::Section* plt = elf.section(".plt");
  ASSERT_NE(plt, nullptr);
  // push 8(%ebx) (the object record), jmp *4(%ebx) (the trampoline).
  EXPECT_EQ(elf.bytes_at(plt->addr, 12),
            (std::vector<uint8_t>{0xff, 0xb3, 0x08, 0, 0, 0, 0xff, 0xa3, 0x04, 0, 0, 0}));
  std::vector<Relocation> jmprel = elf.plt_relocations();
  ASSERT_GE(jmprel.size(), 2u);
  ASSERT_EQ(plt->size, 16u * (jmprel.size() + 1));
  // Tag 3's value is the GOT base from which the %ebx-relative jumps are measured.
  uint32_t got = elf.tag(3).value();
  for (uint32_t i = 0; i < jmprel.size(); ++i) {
    SCOPED_TRACE(jmprel[i].symbol_name);
    // Entry i follows the 16-byte first slot. With .plt at 0x1000, relocation 0 has its entry at
    // 0x1010.
    uint32_t entry = plt->addr + 16 * (i + 1);
    uint64_t at = elf.offset_of(entry);
    // The 32-bit displacement at entry+2 must equal the slot's distance from the GOT base.
    EXPECT_EQ(elf.u32(at + 2), jmprel[i].offset - got) << "entry jumps through its own slot";
    EXPECT_EQ(elf.u8(at + 6), 0x68);
    EXPECT_EQ(elf.u32(at + 7), i) << "push operand is the bare index";
    // Until the slot is bound, it points 6 bytes into its own entry, so the first jump lands on
    // the push. For an entry at 0x1010 the slot holds 0x1016.
    EXPECT_EQ(elf.word_at(jmprel[i].offset), entry + 6) << "slot starts at the push";
  }
}

TEST_F(Simcc, BuiltinLibrariesBecomeNeededEntries) {
  struct Case {
    const char* option;
    const char* needed;
  };
  // Each library option must yield exactly one DT_NEEDED name, and a build that names no library
  // yields none.
  for (Case c : {Case{"-lc", "libc.so"}, Case{"-lgcc", "libgcc.so"}, Case{"-lc++", "libc++.so.1"},
                 Case{"-lc++abi", "libc++abi.so.1"}, Case{"-lstdc++", "libstdc++.so"},
                 // Parts of the C library that ordinary build lines name on their own.
                 Case{"-lm", "libc.so"}, Case{"-lpthread", "libc.so"}, Case{"-ldl", "libc.so"},
                 Case{"-lrt", "libc.so"}}) {
    SCOPED_TRACE(c.option);
    ElfView elf = build("lib.so", {source("tls.c"), c.option});
    EXPECT_EQ(elf.needed(), std::vector<std::string>{c.needed});
    expect_loader_form(elf);
  }
  EXPECT_TRUE(build("none.so", {source("tls.c")}).needed().empty());
}

TEST_F(Simcc, SymbolicWhenAsked) {
  struct Case {
    std::vector<std::string> options;
    bool symbolic;
  };
  // Every spelling that asks for symbolic binding must give DT_SYMBOLIC, and no case may give tag
  // 30.
  for (const Case& c : {Case{{}, false}, Case{{"--symbolic"}, true},
                        Case{{"-Wl,-Bsymbolic"}, true}, Case{{"-Wl,--as-needed,-Bsymbolic"}, true}}) {
    std::vector<std::string> args = c.options;
    args.push_back(source("calls.c"));
    ElfView elf = build("sym.so", args);
    // For the first case, which has no options, the trace shows the source path.
    SCOPED_TRACE(args.front());
    EXPECT_EQ(elf.tag(kDtSymbolic).has_value(), c.symbolic);
    EXPECT_FALSE(elf.tag(kDtFlags).has_value());
    expect_loader_form(elf);
  }
}

// The object must carry DT_INIT and DT_FINI instead of a section named .init_array.
// .simcc_init_array must hold at least one 4-byte pointer.
TEST_F(Simcc, CxxStaticsRunFromInitAndFini) {
  ElfView elf = build("statics.so", {"-O1", source("statics.cc"), "-lstdc++"});
  expect_loader_form(elf);
  EXPECT_TRUE(elf.tag(kDtInit).has_value());
  EXPECT_TRUE(elf.tag(kDtFini).has_value());
  const simcc_test::Section* array = elf.section(".simcc_init_array");
  ASSERT_NE(array, nullptr);
  EXPECT_GE(array->size, 4u);
  EXPECT_EQ(elf.section(".init_array"), nullptr);
  // Static destructors are registered with the image, under the object's own handle.
  std::set<std::string> called;
  for (const Relocation& r : elf.plt_relocations()) called.insert(r.symbol_name);
  // __cxa_atexit must be imported through the PLT, so that destructors are registered at run time.
  EXPECT_TRUE(called.count("__cxa_atexit"));
}

// C++ has exceptions unless -fno-exceptions says otherwise, and the object
// carries the eh-frame header through which the image's unwinder finds its frames.
TEST_F(Simcc, CxxThrowsByDefaultAndCarriesItsEhFrameHeader) {
  // Thread-local data adds a TLS header beside the eh-frame header, so both are expected in one
  // object.
  constexpr uint32_t kPtTls = 7, kPtGnuEhFrame = 0x6474e550;
  ElfView elf = build("throws.so", {"-O1", source("throws.cc")});
  expect_loader_form(elf);
  std::set<uint32_t> types;
  for (const simcc_test::ProgramHeader& ph : elf.program_headers()) types.insert(ph.type);
  EXPECT_TRUE(types.count(kPtTls));
  ASSERT_TRUE(types.count(kPtGnuEhFrame));
  const simcc_test::Section* header = elf.section(".eh_frame_hdr");
  ASSERT_NE(header, nullptr);
  for (const simcc_test::ProgramHeader& ph : elf.program_headers())
    if (ph.type == kPtGnuEhFrame) EXPECT_EQ(ph.vaddr, header->addr);
  EXPECT_NE(elf.section(".gcc_except_table"), nullptr) << "the handler's tables";

  // throws.cc cannot build without exceptions, so the build must fail and its output must name the
  // cause.
  CommandResult off = simcc({"-fno-exceptions", "-o", out("off.so"), source("throws.cc")});
  EXPECT_NE(off.status, 0);
  EXPECT_NE(off.output.find("exceptions disabled"), std::string::npos) << off.output;
}

// The host's dynamic linker, given an object without DT_INIT_ARRAY, runs only
// DT_INIT and DT_FINI, as the simulator's loader does.
TEST_F(Simcc, StartupSupportConstructsAtOpenAndDestroysAtClose) {
  // The object is left unconverted so the host's linker can load it. It is opened by the i386
  // crt_host program, which runs under QEMU_PATH.
  build("lifetime.so", {"--no-convert", "-O1", source("lifetime.cc")});
  CommandResult result = run({QEMU_PATH, CRT_HOST_PATH, out("lifetime.so")}, {});
  EXPECT_EQ(result.status, 0);
  // Both globals construct in definition order during dlopen, and local constructs on the first
  // touch only. The two atexit registrations give two handler calls at dlclose. These come before
  // local's destructor, which was registered earlier, and the globals then destroy in reverse
  // order.
  EXPECT_EQ(result.output,
            "construct first\n"
            "construct second\n"
            "opened\n"
            "construct local\n"
            "touched\n"
            "atexit handler\n"
            "atexit handler\n"
            "destroy local\n"
            "destroy second\n"
            "destroy first\n"
            "closed\n");
}

TEST_F(Simcc, AssemblySources) {
  // A .s file reaches the assembler without preprocessing. The .S file goes through the
  // preprocessor, where -DUNUSED=1 applies.
  ElfView plain = build("plain.so", {source("plain.s")});
  expect_loader_form(plain);
  std::set<std::string> imported;
  for (const Relocation& r : plain.plt_relocations()) imported.insert(r.symbol_name);
  EXPECT_TRUE(imported.count("puts"));
  expect_loader_form(build("pre.so", {"-DUNUSED=1", source("preprocessed.S")}));
}

TEST_F(Simcc, EmptiedFunctionTrapsInsteadOfRunningOn) {
  ElfView elf = build("emptied.so", {"-O2", source("emptied.c")});
  const simcc_test::Section* text = elf.section(".text");
  ASSERT_NE(text, nullptr);
  bool has_trap = false;
  // Checks each adjacent byte pair in .text for 0F 0B. The bound i + 1 < size keeps the second
  // byte inside the section.
  for (uint32_t i = 0; i + 1 < text->size; ++i)
    has_trap |= elf.u8(text->offset + i) == 0x0F && elf.u8(text->offset + i + 1) == 0x0B;
  EXPECT_TRUE(has_trap) << "ud2 expected where the optimiser left no code";
}

TEST_F(Simcc, RefusalsNameTheCauseAndLeaveNoOutput) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each case must fail and name its cause, and it must leave neither an output file nor any
  // intermediate files.
  const std::vector<Case> cases = {
      {{source("pc32_undefined.s")},
       "unsupported relocation R_386_PC32 (2) against 'missing_function'"},
      {{source("ifunc.c")}, "'pick' is an indirect function (STT_GNU_IFUNC)"},
      {{source("ifunc_hidden.c")}, "unsupported relocation R_386_IRELATIVE (42)"},
      {{"-Wl,-z,rel", source("calls.c")}, "REL relocation tables are not supported"},
      {{"-nostartfiles", source("constructor.c")}, "DT_INIT_ARRAY"},
      {{"-Wl,--hash-style=gnu", source("tls.c")}, "DT_GNU_HASH"},
      {{"-Wl,-z,now", source("tls.c")}, "DF_BIND_NOW"},
      {{source("broken.c")}, "missing_identifier"},
      {{source("hidden_missing.c")}, "nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-o", out("refused.so")});
    // Removing the file first makes the existence check below about this case, not an earlier one.
    fs::remove(out("refused.so"));
    CommandResult result = simcc(args);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(out("refused.so")));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "intermediate files removed";
  }
}

TEST_F(Simcc, SuccessLeavesNoIntermediateFiles) {
  // A two-source build creates several intermediate files, and none of them may remain.
  build("calls.so", {source("calls.c"), source("tls.c")});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(Simcc, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {Case{{source("calls.c")}, "no output"},
                        Case{{"-o", out("x.so")}, "no input files"},
                        Case{{"-c", "-o", out("x.so"), source("calls.c")}, "shared object"},
                        Case{{"-m64", "-o", out("x.so"), source("calls.c")}, "32-bit"},
                        Case{{"-o", out("x.so"), "nosuch.c"}, "no such file"}}) {
    // Usage errors must give a nonzero status and a message naming the problem.
    CommandResult result = simcc(c.args);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

TEST_F(Simcc, ConvertedObjectIsNotConvertedAgain) {
  // A second conversion must be refused, leaving the file unchanged byte for byte.
  build("calls.so", {source("calls.c")});
  std::vector<uint8_t> before = read_bytes(out("calls.so"));
  CommandResult result = elfconv({out("calls.so")});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.output.find("already converted"), std::string::npos) << result.output;
  EXPECT_EQ(read_bytes(out("calls.so")), before);
}

TEST_F(Simcc, ConversionInPlaceMatchesDriverOutput) {
  build("linked.so", {"--no-convert", source("calls.c")});
  build("converted.so", {source("calls.c")});
  // Converting the unconverted object in place must give exactly the driver's converted bytes.
  CommandResult result = elfconv({out("linked.so")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(read_bytes(out("linked.so")), read_bytes(out("converted.so")));
}

TEST_F(Simcc, SymbolicNeedsRoomInTheDynamicSection) {
  build("linked.so", {"--no-convert", source("calls.c")});
  std::vector<uint8_t> before = read_bytes(out("linked.so"));
  // An ordinary link leaves no spare dynamic entry, so --symbolic must be refused without touching
  // the file.
  CommandResult result = elfconv({"--symbolic", out("linked.so")});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.output.find("no room for DT_SYMBOLIC"), std::string::npos) << result.output;
  EXPECT_EQ(read_bytes(out("linked.so")), before);

  // A spare DT_NULL slot after the terminator takes it.
  ElfView view(before);
  const simcc_test::ProgramHeader* dynamic = nullptr;
  for (const auto& ph : view.program_headers())
    if (ph.type == 2) dynamic = &ph;
  ASSERT_NE(dynamic, nullptr);
  // live counts the entries before the terminator. With n entries in dynamic(), live is n - 1.
  size_t live = view.dynamic().size() - 1;
  ASSERT_GE(live, 2u);
  // Drop DT_SYMENT (the loader only checks it when present) to make a slot.
  std::vector<uint8_t> spare = before;
  size_t removed = 0;
  // Compacts the entries over the removed one. After it, j trails i by one, so the terminator
  // moves from index live to live - 1 and index live is freed.
  for (size_t i = 0, j = 0; i < view.dynamic().size(); ++i) {
    if (view.dynamic()[i].tag == 11) {
      ++removed;
      continue;
    }
    std::copy_n(before.begin() + dynamic->offset + i * 8, 8, spare.begin() + dynamic->offset + j * 8);
    ++j;
  }
  ASSERT_EQ(removed, 1u);
  // Zeroing the freed 8 bytes leaves a second DT_NULL as the spare slot. After conversion, live -
  // 1 old entries, DT_SYMBOLIC and the terminator give live + 1 entries.
  std::fill_n(spare.begin() + dynamic->offset + live * 8, 8, 0);
  write_bytes(out("spare.so"), spare);
  result = elfconv({"--symbolic", out("spare.so")});
  ASSERT_EQ(result.status, 0) << result.output;
  ElfView converted = ElfView::load(out("spare.so"));
  EXPECT_TRUE(converted.tag(kDtSymbolic).has_value());
  EXPECT_EQ(converted.dynamic().size(), live + 1);
}

TEST_F(Simcc, TruncatedFilesAreRefused) {
  build("linked.so", {"--no-convert", source("calls.c")});
  std::vector<uint8_t> whole = read_bytes(out("linked.so"));
  ElfView view(whole);
  uint32_t last_segment_end = 0;
  for (const auto& ph : view.program_headers())
    last_segment_end = std::max(last_segment_end, ph.offset + ph.filesz);
  // The cuts fall inside the header, at its 52-byte end, inside the first page, and one byte short
  // of the furthest segment bytes. Each must exit with status 1 and mention truncation.
  for (size_t length : {size_t{0}, size_t{20}, size_t{52}, size_t{100}, size_t{4096},
                        size_t{last_segment_end - 1}}) {
    SCOPED_TRACE(length);
    write_bytes(out("cut.so"), std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    CommandResult result = elfconv({out("cut.so")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("truncated"), std::string::npos) << result.output;
  }
}

// Every prefix and many single-byte corruptions of a real object either convert
// or give an error; none may crash the tool.
TEST_F(Simcc, MalformedInputNeverCrashesTheConverter) {
  build("linked.so", {"--no-convert", source("calls.c"), source("tls.c")});
  const std::vector<uint8_t> whole = read_bytes(out("linked.so"));
  ElfView view(whole);
  uint32_t segments_end = 0;
  for (const auto& ph : view.program_headers())
    segments_end = std::max(segments_end, ph.offset + ph.filesz);
  // Calls the converter in-process on every seventh prefix short of the segment end. Each call
  // must throw elfconv::Error, and any other exception fails the test.
  for (size_t length = 0; length < segments_end; length += 7) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + length);
    EXPECT_THROW(elfconv::convert(cut, {}), elfconv::Error) << length;
  }
  uint32_t seed = 12345;
  // This is a fixed-seed linear congruential generator, so every run makes the same 20000
  // corruptions.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  // The corruption targets are the 52-byte header and the 32-byte program header entries from
  // offset 52. The dynamic segment and the tables named below are added when present.
  std::vector<std::pair<uint64_t, uint64_t>> areas = {{0, 52}, {52, 52 + 32 * view.program_header_count()}};
  for (const auto& ph : view.program_headers())
    if (ph.type == 2) areas.push_back({ph.offset, ph.offset + ph.filesz});
  for (const char* table : {".rela.dyn", ".rela.plt", ".plt", ".got.plt", ".hash", ".dynsym"})
    if (const auto* s = view.section(table)) areas.push_back({s->offset, s->offset + s->size});
  int converted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = whole;
    const auto& area = areas[next() % areas.size()];
    // Bits 16 and up supply the new byte, because the low bits of this generator repeat with a
    // short period.
    bytes[area.first + next() % (area.second - area.first)] = static_cast<uint8_t>(next() >> 16);
    try {
      elfconv::convert(bytes, {});
      ++converted;
    } catch (const elfconv::Error&) {
      ++refused;
    }
  }
  // Both outcomes occur, so the corruptions reach past the first checks.
  EXPECT_GT(refused, 0);
  EXPECT_GT(converted, 0);
}

}  // namespace
