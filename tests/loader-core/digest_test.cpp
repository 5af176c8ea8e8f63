// The dynamic-section digest on hand-shaped objects mapped by the loader.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "recording_hooks.h"
#include "elf_fixture.h"
#include "rtld.h"
#include "sys_layer.h"

namespace {

using Tags = std::vector<std::pair<uint32_t, uint32_t>>;

// Virtual address of the string table in every fixture of this file.
constexpr uint32_t kStr = 0x2400;
// Offsets into the string table below.
constexpr uint32_t kLibA = 1, kLibB = 9, kLibC = 17, kPathFirst = 25, kPathSecond = 33, kStrSize = 41;
// Relocation types of the processor.
constexpr uint32_t kJumpSlot = 34, kRelative = 35;

// SetUp installs the recording hooks and takes a baseline; release() checks the hook counts return
// to it, so any allocation, mapping or descriptor the digest or free leaves behind fails the test.
class Digest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = recording_hooks();
    ASSERT_EQ(dlinitex(0, nullptr, &table_), 1);
    // Taken after dlinitex, so the loader's own setup does not count against the tests.
    baseline_ = hook_counts();
  }

  // Maps a fixture with the string table in place and the given dynamic tags.
  Obj_Entry* map(const Tags& tags, bool terminate = true, std::function<void(ElfFixture&)> change = nullptr) {
    // kStrSize is 41, ending on the zero byte at offset 40 after "/second", so the full table is
    // terminated.
    ElfFixture f;
    const char strings[] = "\0libA.so\0libB.so\0libC.so\0/r1:/r2\0/second";
    f.put(kStr, strings, sizeof strings);
    f.set_dynamic(tags, terminate);
    // Runs after set_dynamic, so a case can reshape the layout or overwrite the section.
    if (change) change(f);
    const std::string path = f.write("dyn.so");
    // Maps only; each test calls _rtld_digest_dynamic itself.
    Obj_Entry* obj = _rtld_map_object(path.c_str(), nullptr, 0);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function.
    EXPECT_NE(obj, nullptr) << dlerror();
    return obj;
  }

  void release(Obj_Entry* obj) {
    _rtld_obj_free(obj);
    EXPECT_EQ(hook_counts(), baseline_);
  }

  DL_vtbl table_{};
  HookCounts baseline_;
};

// Turns a virtual address into its place in the mapping; at<Elf32_Word>(obj, 0x2808) is the first
// map base plus 0x2808.
template <typename T>
const T* at(const Obj_Entry* obj, uint32_t va) {
  return reinterpret_cast<const T*>(obj->mapbases[0].mapbase_x + va);
}

// Follows sp_next, so entries come back in list order.
std::vector<std::string> rpaths(const Obj_Entry* obj) {
  std::vector<std::string> out;
  for (const Search_Path* p = obj->rpaths; p != nullptr; p = p->sp_next) out.emplace_back(p->sp_path);
  return out;
}

}  // namespace

TEST_F(Digest, EmptySectionAndNullDynamic) {
  // Only the terminator: the digest succeeds and leaves every table pointer null.
  Obj_Entry* obj = map({});
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(_rtld_digest_dynamic(obj), 0);
  EXPECT_EQ(obj->needed, nullptr);
  EXPECT_EQ(obj->symtab, nullptr);
  EXPECT_EQ(obj->pltrela, nullptr);
  EXPECT_EQ(obj->pltrel, nullptr);
  EXPECT_EQ(obj->relalim, nullptr);
  Elf32_Dyn* dynamic = obj->dynamic;
  // A null dynamic pointer must also succeed; the original is restored so _rtld_obj_free sees it.
  obj->dynamic = nullptr;
  EXPECT_EQ(_rtld_digest_dynamic(obj), 0);
  obj->dynamic = dynamic;
  release(obj);
}

TEST_F(Digest, TablesNeededAndSearchPath) {
  // Hash table: 1 bucket, 3 chains.
  const Elf32_Word hash[] = {1, 3, 1, 0, 0, 0};
  // Words are nbucket, nchain, bucket[0], then three chains: the header takes 8 bytes, so buckets
  // start at 0x2808 and chains one word later at 0x280C.
  Obj_Entry* obj = map(
      {{DT_NEEDED, kLibA}, {DT_RPATH, kPathFirst}, {DT_NEEDED, kLibB}, {DT_HASH, 0x2800}, {DT_SYMTAB, 0x2900},
       {DT_SYMENT, 16}, {DT_NEEDED, kLibC}, {DT_RPATH, kPathSecond}, {DT_STRTAB, kStr}, {DT_STRSZ, kStrSize},
       {DT_PLTGOT, 0x2A00}, {DT_INIT, 0x2B00}, {DT_FINI, 0x2B10}, {DT_SYMBOLIC, 0}, {DT_TEXTREL, 0},
       {DT_SONAME, kLibA}},
      true, [&](ElfFixture& f) { f.put(0x2800, hash, sizeof hash); });
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(_rtld_digest_dynamic(obj), 0) << dlerror();
  std::vector<std::string> names;
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next) {
    // A needed entry names a library but is not yet bound to an object.
    EXPECT_EQ(n->obj, nullptr);
    names.emplace_back(obj->strtab + n->name);
  }
  // Kept in tag order although other tags lie between them.
  EXPECT_EQ(names, (std::vector<std::string>{"libA.so", "libB.so", "libC.so"}));
  // The first DT_RPATH, "/r1:/r2", would have given two entries.
  EXPECT_EQ(rpaths(obj), (std::vector<std::string>{"/second"})) << "the last DT_RPATH wins";
  EXPECT_EQ(obj->nbuckets, 1u);
  EXPECT_EQ(obj->nchains, 3u);
  EXPECT_EQ(obj->buckets, at<Elf32_Word>(obj, 0x2808));
  EXPECT_EQ(obj->chains, at<Elf32_Word>(obj, 0x280C));
  EXPECT_EQ(obj->symtab, at<Elf32_Sym>(obj, 0x2900));
  EXPECT_EQ(obj->strtab, at<char>(obj, kStr));
  EXPECT_EQ(obj->strsize, kStrSize);
  EXPECT_EQ(obj->pltgot, at<Elf32_Addr>(obj, 0x2A00));
  EXPECT_EQ(reinterpret_cast<const char*>(obj->init), at<char>(obj, 0x2B00));
  EXPECT_EQ(reinterpret_cast<const char*>(obj->fini), at<char>(obj, 0x2B10));
  // DT_SYMBOLIC and DT_TEXTREL set their flags by presence; their value 0 does not matter.
  EXPECT_TRUE(obj->symbolic);
  EXPECT_TRUE(obj->textrel);
  // The digest left no text; dlerror then reads "unknown error".
  EXPECT_STREQ(dlerror(), "unknown error");
  release(obj);
}

TEST_F(Digest, PltRangesAndCutBack) {
  const struct {
    const char* what;
    Tags tags;
    std::function<void(const Obj_Entry*)> check;
  } cases[] = {
      {"RELA with the PLT table at its end",
       {{DT_PLTREL, DT_RELA}, {DT_RELA, 0x2100}, {DT_RELASZ, 0x60}, {DT_JMPREL, 0x2130}, {DT_PLTRELSZ, 0x30}},
       [](const Obj_Entry* o) {
         // The PLT table 0x2130..0x2160 is the last 0x30 bytes of the RELA range 0x2100..0x2160,
         // so relalim is cut back to 0x2130.
         EXPECT_EQ(o->rela, at<Elf32_Rela>(o, 0x2100));
         EXPECT_EQ(o->relalim, at<Elf32_Rela>(o, 0x2130));
         EXPECT_EQ(o->pltrela, at<Elf32_Rela>(o, 0x2130));
         EXPECT_EQ(o->pltrelalim, at<Elf32_Rela>(o, 0x2160));
         EXPECT_EQ(o->pltrellim, nullptr);
       }},
      {"RELA with an empty PLT table",
       {{DT_PLTREL, DT_RELA}, {DT_RELA, 0x2100}, {DT_RELASZ, 0x60}, {DT_JMPREL, 0x2130}, {DT_PLTRELSZ, 0}},
       [](const Obj_Entry* o) {
         // With DT_PLTRELSZ 0 nothing is cut: relalim stays 0x2100 + 0x60.
         EXPECT_EQ(o->relalim, at<Elf32_Rela>(o, 0x2160));
         EXPECT_EQ(o->pltrela, nullptr);
         EXPECT_EQ(o->pltrelalim, nullptr);
       }},
      {"REL PLT table",
       {{DT_PLTREL, DT_REL}, {DT_REL, 0x2100}, {DT_RELSZ, 0x30}, {DT_JMPREL, 0x2118}, {DT_PLTRELSZ, 0x18}},
       [](const Obj_Entry* o) {
         // REL range 0x2100..0x2130 ends with the 0x18-byte PLT table at 0x2118, so rellim becomes
         // 0x2118.
         EXPECT_EQ(o->pltrel, at<Elf32_Rel>(o, 0x2118));
         EXPECT_EQ(o->pltrellim, at<Elf32_Rel>(o, 0x2130));
         EXPECT_EQ(o->rellim, at<Elf32_Rel>(o, 0x2118));
         EXPECT_EQ(o->pltrelalim, nullptr);
         EXPECT_EQ(o->pltrela, nullptr);
       }},
      {"no DT_PLTREL", {{DT_JMPREL, 0x2130}, {DT_PLTRELSZ, 0x30}},
       [](const Obj_Entry* o) {
         // Without DT_PLTREL, DT_JMPREL and DT_PLTRELSZ set neither PLT pointer.
         EXPECT_EQ(o->pltrela, nullptr);
         EXPECT_EQ(o->pltrel, nullptr);
       }},
      {"a size without its table describes nothing", {{DT_RELASZ, 0x60}, {DT_RELSZ, 0x10}},
       [](const Obj_Entry* o) {
         // A limit is only derived when the table's address tag is present.
         EXPECT_EQ(o->relalim, nullptr);
         EXPECT_EQ(o->rellim, nullptr);
       }},
      {"tags 24 and above",
       {{DT_INIT_ARRAY, 0x2100}, {DT_FLAGS, 8}, {DT_RUNPATH, kPathFirst}, {0x6FFFFFFB, 1}, {0x70000001, 5}},
       [](const Obj_Entry* o) {
         // None of these tags fills rpaths, init or needed, and the digest still returns 0.
         EXPECT_EQ(o->rpaths, nullptr);
         EXPECT_EQ(o->init, nullptr);
         EXPECT_EQ(o->needed, nullptr);
       }},
  };
  // Each case maps a fresh object and releases it, so the counts are checked per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Obj_Entry* obj = map(c.tags);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(_rtld_digest_dynamic(obj), 0) << dlerror();
    c.check(obj);
    release(obj);
  }
}

TEST_F(Digest, EntrySizeChecksAreReportedButNotFatal) {
  const struct {
    Tags tags;
    const char* text;
  } cases[] = {{{{DT_RELAENT, 8}}, "Bad DT_RELAENT size"},
               {{{DT_RELENT, 12}}, "Bad DT_RELENT size"},
               {{{DT_SYMENT, 24}}, "Bad DT_SYMENT value"},
               {{{DT_PLTREL, 3}}, "Bad DT_PLTREL value"}};
  // Each bad value is reported in dlerror, yet the digest returns 0; the error is cleared first so
  // the text belongs to this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    _rtld_error_clear();
    Obj_Entry* obj = map(c.tags);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(_rtld_digest_dynamic(obj), 0);
    EXPECT_STREQ(dlerror(), c.text);
    release(obj);
  }
}

// An address outside the object that fails nothing leaves no text: a PLT slot there
// is the relocation's to refuse, and a GOT there is none.
TEST_F(Digest, AddressesOutsideTheObjectThatFailNothingRecordNothing) {
  // Type kJumpSlot for symbol 1; the slot's target 0x9000 lies outside the object.
  const Elf32_Rela slot_outside = {0x9000, ELF32_R_INFO(1, kJumpSlot), 0};
  const struct {
    const char* what;
    Tags tags;
    std::function<void(ElfFixture&)> change;
    std::function<void(const Obj_Entry*)> check;
  } cases[] = {
      {"PLT slot outside", {{DT_PLTREL, DT_RELA}, {DT_JMPREL, 0x2100}, {DT_PLTRELSZ, sizeof slot_outside}},
       [&](ElfFixture& f) { f.put_value(0x2100, slot_outside); },
       [](const Obj_Entry* o) { EXPECT_EQ(o->pltrela, at<Elf32_Rela>(o, 0x2100)); }},
      {"GOT outside", {{DT_PLTGOT, 0x9000}}, nullptr, [](const Obj_Entry* o) { EXPECT_EQ(o->pltgot, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    Obj_Entry* obj = map(c.tags, true, c.change);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(_rtld_digest_dynamic(obj), 0);
    // Neither case may leave text, though both name an address outside the object.
    EXPECT_STREQ(dlerror(), "unknown error");
    c.check(obj);
    release(obj);
  }
}

// Mapped, digested and relocated at once: a PLT slot outside the object fails the
// relocation with its own reason, whatever the steps before it met and let pass (a PLT
// slot asked about, a relative value stored as 0).
TEST_F(Digest, LoadObjectExFailsWithTheRelocationsOwnReason) {
  // One bucket; symbol 1 (undefined, named "libA.so") is what the slot binds.
  const Elf32_Word hash[] = {1, 2, 1, 0, 0};
  // Symbol 1 has st_shndx 0 from the zero fill, so it is undefined.
  Elf32_Sym symbols[2] = {};
  symbols[1].st_name = kLibA;
  symbols[1].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  const Elf32_Rela slot_outside = {0x9000, ELF32_R_INFO(1, kJumpSlot), 0};
  // Relative relocation at 0x2A00 whose addend 0x9100 lies outside the object.
  const Elf32_Rela relative_outside = {0x2A00, ELF32_R_INFO(0, kRelative), 0x9100};
  const Tags tables = {{DT_HASH, 0x2800},     {DT_SYMTAB, 0x2900}, {DT_STRTAB, kStr}, {DT_STRSZ, kStrSize},
                       {DT_PLTREL, DT_RELA}, {DT_JMPREL, 0x2100}, {DT_PLTRELSZ, sizeof slot_outside}};
  // Prepends the common tables to the extra tags.
  const auto with = [&](Tags more) {
    more.insert(more.begin(), tables.begin(), tables.end());
    return more;
  };
  // Both records are written every time; only the second case tags the relative one.
  const struct {
    const char* what;
    Tags tags;
  } cases[] = {
      {"slot outside", tables},
      {"and a relative value outside", with({{DT_RELA, 0x2200}, {DT_RELASZ, sizeof relative_outside}})},
  };
  map_object_fns fns = {sys_dl_read, sys_dl_lseek, sys_dl_mmap, sys_dl_munmap, sys_dl_mprotect};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfFixture f;
    const char strings[] = "\0libA.so\0libB.so\0libC.so\0/r1:/r2\0/second";
    f.put(kStr, strings, sizeof strings);
    f.put(0x2800, hash, sizeof hash);
    f.put(0x2900, symbols, sizeof symbols);
    f.put_value(0x2100, slot_outside);
    f.put_value(0x2200, relative_outside);
    f.set_dynamic(c.tags);
    const std::string path = f.write("dyn.so");
    _rtld_error_clear();
    Obj_Entry* obj = nullptr;
    Elf32_Addr entry = 0;
    // Map, digest and relocate in one call; it must fail with the slot's text.
    EXPECT_EQ(_rtld_load_object_ex(path.c_str(), &fns, 0, 1, &obj, &entry), -1);
    EXPECT_STREQ(dlerror(), "RW VA 0x9000 outside ELF segment");
    // The failed load must release everything it mapped, opened or allocated.
    EXPECT_EQ(hook_counts(), baseline_);
  }
}

TEST_F(Digest, DebugEntryNamesTheRendezvousOnlyForPlainImages) {
  for (int uimg : {0, 2}) {
    SCOPED_TRACE(uimg);
    Obj_Entry* obj = map({{DT_DEBUG, 0x1234}});
    ASSERT_NE(obj, nullptr);
    obj->uimg = uimg;
    ASSERT_EQ(_rtld_digest_dynamic(obj), 0);
    // For uimg 0 the DT_DEBUG entry is overwritten with _rtld_debug's address, cut to 32 bits; for
    // uimg 2 it keeps 0x1234.
    const uint32_t expected = uimg == 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_rtld_debug)) : 0x1234u;
    EXPECT_EQ(obj->dynamic[0].d_un.d_ptr, expected);
    release(obj);
  }
}

TEST_F(Digest, MalformedSectionsAreRefused) {
  const struct {
    const char* what;
    Tags tags;
    bool terminate;
    std::function<void(ElfFixture&)> change;
    const char* text;
  } cases[] = {
      {"symbol table outside the mapping", {{DT_SYMTAB, 0x9000}}, true, nullptr, "RX VA 0x9000 outside ELF segment"},
      {"init outside the mapping", {{DT_INIT, 0x9000}}, true, nullptr, "RX VA 0x9000 outside ELF segment"},
      {"PLT table outside the mapping", {{DT_PLTREL, DT_RELA}, {DT_JMPREL, 0x9000}, {DT_PLTRELSZ, 12}}, true,
       nullptr, "RX VA 0x9000 outside ELF segment"},
      {"hash table running past the mapping", {{DT_HASH, 0x3FF8}}, true,
       [](ElfFixture& f) { f.load().p_memsz = f.load().p_filesz = 0x4000;
         f.put_value<uint32_t>(0x3FF8, 100);
         f.put_value<uint32_t>(0x3FFC, 0);
       },
       "hash table of ./dyn.so runs past its mapping"},
      {"hash header at the very end", {{DT_HASH, 0x4000}}, true, nullptr,
       "hash table of ./dyn.so runs past its mapping"},
      {"string table running past the mapping", {{DT_STRTAB, 0x3F00}, {DT_STRSZ, 0x200}}, true, nullptr,
       "string table of ./dyn.so runs past its mapping"},
      {"string table without terminator", {{DT_STRTAB, kStr}, {DT_STRSZ, 5}}, true, nullptr,
       "string table of ./dyn.so is not terminated"},
      {"relocations running past the mapping", {{DT_RELA, 0x3FF0}, {DT_RELASZ, 0x24}}, true, nullptr,
       "RELA table of ./dyn.so runs past its mapping"},
      {"GOT at the end of the mapping", {{DT_PLTGOT, 0x3FFC}}, true, nullptr,
       "GOT table of ./dyn.so runs past its mapping"},
      {"search path outside the string table", {{DT_STRTAB, kStr}, {DT_STRSZ, kStrSize}, {DT_RPATH, 500}}, true,
       nullptr, "DT_RPATH of ./dyn.so lies outside its string table"},
      {"no terminator inside the mapping", {{DT_SYMBOLIC, 0}, {DT_TEXTREL, 0}}, false,
       [](ElfFixture& f) {
         // The section fills the last bytes of a block without zero fill.
         f.load().p_memsz = f.load().p_filesz;
         // Two 8-byte entries fill the last 16 bytes, and neither tag is DT_NULL.
         f.dynamic_phdr().p_vaddr = f.dynamic_phdr().p_offset = ElfFixture::kFileSize - 16;
         Elf32_Dyn d[2] = {};
         d[0].d_tag = DT_SYMBOLIC;
         d[1].d_tag = DT_TEXTREL;
         f.put(ElfFixture::kFileSize - 16, d, sizeof d);
       },
       "dynamic section of ./dyn.so has no DT_NULL inside its mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    Obj_Entry* obj = map(c.tags, c.terminate, c.change);
    ASSERT_NE(obj, nullptr);
    // Unlike the entry-size checks, these cases fail the digest.
    EXPECT_EQ(_rtld_digest_dynamic(obj), -1);
    EXPECT_STREQ(dlerror(), c.text);
    release(obj);
  }
}

TEST_F(Digest, NeededAllocationFailureIsFatalAndKeepsEarlierEntries) {
  Obj_Entry* obj = map({{DT_NEEDED, kLibA}, {DT_NEEDED, kLibB}});
  ASSERT_NE(obj, nullptr);
  // Lets the next allocation through and fails the one after; the text gives the failed request as
  // 0xC bytes.
  fail_malloc_after(2);
  EXPECT_EQ(_rtld_digest_dynamic(obj), -1);
  EXPECT_STREQ(dlerror(), "failed to malloc (0xC B) ./dyn.so");
  // The entry made before the failure stays on the list, and release must still free it.
  ASSERT_NE(obj->needed, nullptr);
  EXPECT_EQ(obj->needed->next, nullptr);
  release(obj);
}
