// Relocation: every type of the general table with its value or failure text,
// the PLT table checks of the lazy and immediate passes, stores that would run
// past a mapping, the relocation driver's table checks, GOT set-up, segment
// protection and the self-relocation routine.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

enum : uint32_t {
  R_NONE = 0,
  R_32 = 6,
  R_COPY = 32,
  R_GLOB_DAT = 33,
  R_JMP_SLOT = 34,
  R_RELATIVE = 35,
  R_DTPMOD = 44,
  R_DTPREL = 47,
  R_TPREL = 63,
};

constexpr unsigned char kGlobalFunc = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
constexpr Elf32_Addr kWhere = FakeObject::kData;
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Each case builds a fresh object with one relocation, runs the general pass and checks the return
// value, the dlerror text and the stored word. Worked values: own_func sits at 0x200, so R_32 with
// addend 4 stores base + 0x204, and JMP_SLOT, which takes no addend, stores base + 0x200. own_tls
// is at 0x10, so DTPREL with addend 4 stores 0x14. DTPMOD stores the object's tlsindex.
TEST(NonPltRelocation, EveryTypeOfTheGeneralTable) {
  start_loader();
  struct Case {
    const char* what;
    uint32_t type;
    const char* symbol;  // null: symbol index 0
    Elf32_Sword addend;
    Elf32_Addr where;
    bool executable;     // isdynamic clear
    // Expected return of the pass: 0 on success, -1 on failure.
    int result;
    // Expected word: base-relative when `relative`, else absolute; ignored on failure.
    uint32_t value;
    // When set, `value` is an offset that is added to the fake object's base before the
    // comparison.
    bool relative;
    const char* error;   // expected dlerror text, "%s" standing for the path
  } cases[] = {
      {"none", R_NONE, nullptr, 0, kWhere, false, 0, kUntouched, false, "unknown error"},
      {"32 own", R_32, "own_func", 4, kWhere, false, 0, 0x204, true, "unknown error"},
      {"32 image", R_32, "brisco_probe_strong", 0, kWhere, false, 0,
       addr32(reinterpret_cast<void*>(&brisco_probe_strong)), false, "unknown error"},
      {"glob_dat", R_GLOB_DAT, "brisco_probe_counted", 0, kWhere, false, 0,
       addr32(reinterpret_cast<void*>(&brisco_probe_counted)), false, "unknown error"},
      {"jmp_slot general", R_JMP_SLOT, "own_func", 0, kWhere, false, 0, 0x200, true,
       "unknown error"},
      {"relative", R_RELATIVE, nullptr, 0x300, kWhere, false, 0, 0x300, true, "unknown error"},
      {"unaligned", R_RELATIVE, nullptr, 0x300, kWhere + 1, false, 0, 0x300, true,
       "unknown error"},
      {"dtpmod", R_DTPMOD, "own_tls", 0, kWhere, false, 0, 9, false, "unknown error"},
      {"dtprel", R_DTPREL, "own_tls", 4, kWhere, false, 0, 0x14, false, "unknown error"},
      {"copy in executable", R_COPY, "own_func", 0, kWhere, true, 0, kUntouched, false,
       "unknown error"},
      {"copy in shared object", R_COPY, "own_func", 0, kWhere, false, -1, 0, false,
       "Unexpected R_COPY relocation in %s"},
      {"tprel", R_TPREL, "own_tls", 0, kWhere, false, -1, 0, false,
       "unsupported reloc TPREL_32 id: 63 in non-PLT reloc %s"},
      {"type 1", 1, "own_func", 0, kWhere, false, -1, 0, false,
       "unsupported reloc 1 in non-PLT reloc %s"},
      {"type 64", 64, "own_func", 0, kWhere, false, -1, 0, false,
       "unsupported reloc 64 in non-PLT reloc %s"},
      {"type 255", 255, "own_func", 0, kWhere, false, -1, 0, false,
       "unsupported reloc 255 in non-PLT reloc %s"},
      // The location is checked before the type.
      {"unmapped location", 1, "own_func", 0, 0x10000, false, -1, 0, false,
       "RW VA 0x10000 outside ELF segment"},
      // The value lies outside every mapping: 0 is stored and the pass goes on,
      // recording nothing (the pass succeeds).
      {"relative outside", R_RELATIVE, nullptr, 0x20000, kWhere, false, 0, 0, false,
       "unknown error"},
      {"32 own, value outside", R_32, "own_func", 0x20000, kWhere, false, 0, 0, false,
       "unknown error"},
      {"undefined", R_GLOB_DAT, "nothing_defines_this", 0, kWhere, false, -1, 0, false,
       "undefined symbol   #3 nothing_defines_this in %s"},
      // The translation accepts the end of a mapping; four bytes there would not fit.
      {"store at the end", R_RELATIVE, nullptr, 0, FakeObject::kSize, false, -1, 0, false,
       "RW VA 0x4000: word runs past its segment in %s"},
      {"store across the end", R_RELATIVE, nullptr, 0, FakeObject::kSize - 3, false, -1, 0,
       false, "RW VA 0x3FFD: word runs past its segment in %s"},
      {"last word", R_RELATIVE, nullptr, 0x300, FakeObject::kSize - 4, false, 0, 0x300, true,
       "unknown error"},
  };

  // A new FakeObject for each case keeps a store or an error from one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeObject fake("fake_types.so");
    // Index 0 is the null symbol, so own_func gets index 1 and own_tls gets index 2, which the
    // symnum mapping below relies on.
    fake.add_symbol("own_func", 0x200, kGlobalFunc);
    fake.add_symbol("own_tls", 0x10, ELF32_ST_INFO(STB_GLOBAL, STT_TLS));
    // Marked SHN_UNDEF and defined nowhere, so its lookup fails; the "#3" in that case's expected
    // text is this index.
    const uint32_t undefined = fake.add_symbol("nothing_defines_this", 0, ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT), SHN_UNDEF);
    // Undefined here and resolved to the test image's own function, whose address the "32 image"
    // case expects.
    const uint32_t image_func = fake.add_symbol("brisco_probe_strong", 0, kGlobalFunc, SHN_UNDEF);
    const uint32_t image_func2 = fake.add_symbol("brisco_probe_counted", 0, kGlobalFunc, SHN_UNDEF);
    // The hard-coded "#3" in the undefined-symbol message only holds if the symbols are added in
    // exactly this order.
    ASSERT_EQ(undefined, 3u);
    // symnum stays 0 (the null symbol) for cases that name none, such as R_NONE and R_RELATIVE.
    uint32_t symnum = 0;
    if (c.symbol != nullptr) {
      if (strcmp(c.symbol, "own_func") == 0) symnum = 1;
      if (strcmp(c.symbol, "own_tls") == 0) symnum = 2;
      if (strcmp(c.symbol, "nothing_defines_this") == 0) symnum = undefined;
      if (strcmp(c.symbol, "brisco_probe_strong") == 0) symnum = image_func;
      if (strcmp(c.symbol, "brisco_probe_counted") == 0) symnum = image_func2;
    }
    fake.add_rela(c.where, c.type, symnum, c.addend);
    Obj_Entry* obj = fake.finish();
    // Gives the object a lookup graph made of itself alone.
    record_graph(obj, {obj});
    // DTPMOD stores this index, so the "dtpmod" case expects 9.
    obj->tlsindex = 9;
    // isdynamic 0 marks an executable. There R_COPY is accepted and leaves the word as it was,
    // while a shared object fails with the R_COPY message.
    obj->isdynamic = c.executable ? 0 : 1;
    // Seeds the target only when a full word fits. For kSize - 3, the check is 0x3FFD + 4 = 0x4001
    // > 0x4000, so nothing is written and the pass is expected to fail.
    if (c.where + 4 <= FakeObject::kSize) fake.set_word(c.where, kUntouched);
    // With the error cleared first, "unknown error" afterwards shows that this pass recorded
    // nothing.
    _rtld_error_clear();

    EXPECT_EQ(_rtld_relocate_nonplt_objects(obj), c.result);
    char expected[256];
    // Fills "%s" with the object's path; texts without "%s" ignore the extra argument.
    snprintf(expected, sizeof expected, c.error, obj->path);
    EXPECT_EQ(error_text(), expected);
    // The word is only checked after a success, and only where it fits inside the mapping.
    if (c.result == 0 && c.where + 4 <= FakeObject::kSize) {
      // For example, "relative" with addend 0x300 expects base + 0x300, while "dtpmod" compares
      // the absolute value 9.
      const uint32_t value = c.relative ? addr32(fake.base()) + c.value : c.value;
      EXPECT_EQ(fake.word_at(c.where), value);
    }
  }
}

TEST(NonPltRelocation, RealObjectValues) {
  start_loader();
  Obj_Entry* dep = map_object("liblt_dep.so");
  Obj_Entry* main = map_object("liblt_main.so");
  ASSERT_NE(dep, nullptr);
  ASSERT_NE(main, nullptr);
  link_object(main);
  link_object(dep);
  // main looks up symbols in itself and then dep; dep looks up only in itself.
  record_graph(main, {main, dep});
  record_graph(dep, {dep});
  // One driver call starting at main must leave both objects relocated, because the checks below
  // read dep's data through main.
  ASSERT_EQ(_rtld_relocate_objects(main, false), 0) << error_text();

  // R_TRV_32 into the dependency's data, R_TRV_RELATIVE to a local, GOT reads.
  auto* counter = static_cast<int*>(address_of(dep, "lt_dep_counter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(*static_cast<int**>(address_of(main, "lt_ptr_dep_counter")), counter);
  int* local = *static_cast<int**>(address_of(main, "lt_ptr_local"));
  // The relative relocation added main's base, so the local pointer lands inside main's own
  // mapping.
  EXPECT_EQ(_rtld_obj_from_addr(local), main);
  EXPECT_EQ(*local, 77);
  *counter = 6;
  EXPECT_EQ(function_of<int (*)()>(main, "lt_read_dep_counter")(), 6);
}

// The initial-exec object carries a TPREL entry. The general pass refuses it, so the whole driver
// returns -1 with the message naming the path.
TEST(NonPltRelocation, InitialExecTlsIsRefusedWithThePath) {
  start_loader();
  Obj_Entry* obj = map_object("liblt_initial_exec.so");
  ASSERT_NE(obj, nullptr);
  link_object(obj);
  EXPECT_EQ(_rtld_relocate_objects(obj, false), -1);
  EXPECT_EQ(error_text(),
            std::string("unsupported reloc TPREL_32 id: 63 in non-PLT reloc ") + obj->path);
}

// This pass stores only DTPMOD entries: the RELATIVE word keeps its seed, and the type-1 entry
// causes no failure. Locations are still checked, so an unmapped one fails.
TEST(TlsModuleRelocation, AppliesOnlyModuleIndices) {
  start_loader();
  FakeObject fake("fake_tls.so");
  fake.add_symbol("own_tls", 0x10, ELF32_ST_INFO(STB_GLOBAL, STT_TLS));
  fake.add_rela(kWhere, R_DTPMOD, 1, 0);
  fake.add_rela(kWhere + 4, R_RELATIVE, 0, 0x300);
  fake.add_rela(kWhere + 8, 1, 0, 0);  // not applied, so its type is no failure
  Obj_Entry* obj = fake.finish();
  record_graph(obj, {obj});
  obj->tlsindex = 12;
  fake.set_word(kWhere + 4, kUntouched);
  EXPECT_EQ(_rtld_relocate_tls(obj), 0);
  // 12 is the tlsindex set above.
  EXPECT_EQ(fake.word_at(kWhere), 12u);
  EXPECT_EQ(fake.word_at(kWhere + 4), kUntouched);

  FakeObject unmapped("fake_tls_unmapped.so");
  unmapped.add_rela(0x10000, R_RELATIVE, 0, 0);
  EXPECT_EQ(_rtld_relocate_tls(unmapped.finish()), -1);
}

// ---------------------------------------------------------------- PLT table checks

namespace {

// A PLT table of three slots whose file values point at "PLT entries" at 0x280+.
struct PltFixture {
  FakeObject fake{"fake_plt.so"};
  // first_type lets slot 0 carry a type other than JMP_SLOT, and second_symbol 0 gives slot 1 the
  // null symbol; both are malformed tables.
  PltFixture(uint32_t first_type, uint32_t second_symbol) {
    const uint32_t f = fake.add_symbol("brisco_probe_strong", 0, kGlobalFunc, SHN_UNDEF);
    const uint32_t g = fake.add_symbol("brisco_probe_counted", 0, kGlobalFunc, SHN_UNDEF);
    fake.add_plt_rela(slot(0), first_type, f, 0);
    fake.add_plt_rela(slot(1), R_JMP_SLOT, second_symbol == 0 ? 0 : g, 0);
    fake.add_plt_rela(slot(2), R_JMP_SLOT, f, 0);
    fake.finish();
    // Each slot is seeded with its file value, which is the ELF address the lazy pass biases.
    for (int i = 0; i < 3; ++i) fake.set_word(slot(i), file_value(i));
  }
  // Slots are at kData + 12, + 16 and + 20.
  static Elf32_Addr slot(int i) { return FakeObject::kData + 12 + 4 * i; }
  // File values are 0x286, 0x296 and 0x2A6, one per slot, 16 bytes apart.
  static uint32_t file_value(int i) { return 0x286 + 16 * i; }
  uint32_t word(int i) const { return fake.word_at(slot(i)); }
};

}  // namespace

// The lazy pass does no lookup: each slot becomes base plus its file value, e.g. slot 1 becomes
// base + 0x296.
TEST(PltRelocation, LazyPassBiasesEverySlotIntoTheObject) {
  start_loader();
  PltFixture plt(R_JMP_SLOT, 1);
  ASSERT_EQ(_rtld_relocate_plt_lazy(plt.fake.obj()), 0) << error_text();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(plt.word(i), addr32(plt.fake.base()) + PltFixture::file_value(i)) << i;
}

TEST(PltRelocation, LazyPassFollowsTheMappingWhateverItsElfStart) {
  start_loader();
  // The object's lowest ELF address is not 0: the bias is that mapping's, not
  // the write view of ELF address 0 (which no mapping holds).
  FakeObject fake("fake_high.so");
  const uint32_t f = fake.add_symbol("brisco_probe_strong", 0, kGlobalFunc, SHN_UNDEF);
  constexpr Elf32_Addr kStart = 0x10000;
  // The relocation names ELF address kStart + kWhere. With the mapping starting at kStart, that
  // address is block offset kWhere.
  fake.add_plt_rela(kStart + kWhere, R_JMP_SLOT, f, 0);
  Obj_Entry* obj = fake.finish();
  // Overrides the mapping's ELF start after finish(), so the object appears to be linked at
  // 0x10000.
  obj->mapbases[0].va = kStart;
  // The file value kStart + 0x286 must become base + 0x286; the bias applied is base - kStart.
  fake.set_word(kWhere, kStart + 0x286);
  ASSERT_EQ(_rtld_relocate_plt_lazy(obj), 0) << error_text();
  EXPECT_EQ(fake.word_at(kWhere), addr32(fake.base()) + 0x286);
}

// Both tables are rejected before any slot is written, so all three slots keep their file values;
// neither message carries the path.
TEST(PltRelocation, MalformedTablesFailWithoutTouchingSlots) {
  start_loader();
  struct Case {
    const char* what;
    uint32_t first_type;
    uint32_t second_symbol;
    const char* error;
  } cases[] = {
      {"first entry not a jump slot", R_GLOB_DAT, 1, "Bad JMP_SLOT in r_info"},
      {"later entry without symbol", R_JMP_SLOT, 0, "NULL r_info info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PltFixture plt(c.first_type, c.second_symbol);
    _rtld_error_clear();
    EXPECT_EQ(_rtld_relocate_plt_lazy(plt.fake.obj()), -1);
    EXPECT_EQ(error_text(), c.error);
    // Every slot, including those after the bad entry, must still hold its file value.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plt.word(i), PltFixture::file_value(i)) << i;
  }
}

TEST(PltRelocation, ImmediatePassRefusesAnEntryOfAnotherType) {
  start_loader();
  PltFixture plt(R_GLOB_DAT, 1);
  EXPECT_EQ(_rtld_relocate_plt_objects(plt.fake.obj()), -1);
  EXPECT_EQ(error_text(), "Bad JMP_SLOT in r_info");
}

// Slots 0 and 2 name the same symbol and so get the same address.
TEST(PltRelocation, ImmediatePassBindsEverySlot) {
  start_loader();
  PltFixture plt(R_JMP_SLOT, 1);
  ASSERT_EQ(_rtld_relocate_plt_objects(plt.fake.obj()), 0) << error_text();
  EXPECT_EQ(plt.word(0), addr32(reinterpret_cast<void*>(&brisco_probe_strong)));
  EXPECT_EQ(plt.word(1), addr32(reinterpret_cast<void*>(&brisco_probe_counted)));
  EXPECT_EQ(plt.word(2), addr32(reinterpret_cast<void*>(&brisco_probe_strong)));
}

// _rtld_bind takes a slot index. Index 0 is the bad entry, index 3 is one past the three-slot
// table, and index 1 resolves and writes its slot.
TEST(PltRelocation, BindRefusesBadEntriesAndIndices) {
  start_loader();
  PltFixture plt(R_GLOB_DAT, 1);
  Obj_Entry* obj = plt.fake.obj();
  EXPECT_EQ(_rtld_bind(obj, 0), nullptr);
  EXPECT_EQ(error_text(), "Bad JMP_SLOT in r_info");
  // A refused bind leaves the slot's file value in place.
  EXPECT_EQ(plt.word(0), PltFixture::file_value(0));

  _rtld_error_clear();
  EXPECT_EQ(_rtld_bind(obj, 3), nullptr);
  EXPECT_EQ(error_text(), "PLT index 3 (0x3) out of range in fake_plt.so");

  _rtld_error_clear();
  EXPECT_EQ(_rtld_bind(obj, 1), reinterpret_cast<caddr_t>(&brisco_probe_counted));
  EXPECT_EQ(plt.word(1), addr32(reinterpret_cast<void*>(&brisco_probe_counted)));
  // A successful bind records no error.
  EXPECT_STREQ(dlerror(), "unknown error");
}

// ---------------------------------------------------------------- the driver

namespace {

// One call to the segment protection hook, as seen by record_protect.
struct ProtectCall {
  void* addr;
  size_t length;
  int prot;
  int ctx;
};
// These are file-level state shared by every test in this file that uses record_protect.
std::vector<ProtectCall> protect_calls;
// Position in protect_calls of the call that should fail; -1 means none does.
int fail_protect_at = -1;

int record_protect(void* addr, size_t length, int prot, int ctx) {
  protect_calls.push_back({addr, length, prot, ctx});
  // The call whose position in the log equals fail_protect_at returns -1, and every other call
  // returns 0.
  return static_cast<int>(protect_calls.size()) - 1 == fail_protect_at ? -1 : 0;
}

}  // namespace

// Missing hash fields give "bad hash table" with the spoiled values and the path. A missing symbol
// or string table gives the string-table message instead.
TEST(RelocateObjects, TableChecksReportEachMissingTable) {
  start_loader();
  struct Case {
    const char* what;
    void (*spoil)(Obj_Entry*);
    bool hash_message;
  } cases[] = {
      {"no buckets", [](Obj_Entry* o) { o->nbuckets = 0; }, true},
      {"no chains", [](Obj_Entry* o) { o->nchains = 0; }, true},
      {"no bucket array", [](Obj_Entry* o) { o->buckets = nullptr; }, true},
      {"no symbol table", [](Obj_Entry* o) { o->symtab = nullptr; }, false},
      {"no string table", [](Obj_Entry* o) { o->strtab = nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeObject fake("fake_tables.so");
    fake.add_symbol("x", 0x200, kGlobalFunc);
    Obj_Entry* obj = fake.finish();
    // Each case spoils exactly one field after finish(), so only that check can fire.
    c.spoil(obj);
    _rtld_error_clear();
    EXPECT_EQ(_rtld_relocate_objects(obj, false), -1);
    char expected[256];
    if (c.hash_message)
      snprintf(expected, sizeof expected, "bad hash table %d %d %p %s",
               static_cast<int>(obj->nbuckets), static_cast<int>(obj->nchains),
               static_cast<const void*>(obj->buckets), obj->path);
    else
      snprintf(expected, sizeof expected, "no run-time string table %s", obj->path);
    EXPECT_EQ(error_text(), expected);
  }
}

// The object has no relocations, so the driver only fills GOT words 1 and 2 and protects the
// segments. Word 0 keeps its seed, word 1 gets _rtld_bind_start and word 2 gets the object itself.
TEST(RelocateObjects, EmptyTablesOnlySetUpTheGotAndProtect) {
  start_loader();
  FakeObject fake("fake_got.so");
  fake.add_symbol("x", 0x200, kGlobalFunc);
  Obj_Entry* obj = fake.finish();
  obj->pltgot = reinterpret_cast<Elf32_Addr*>(fake.base() + kWhere);
  for (int i = 0; i < 3; ++i) obj->pltgot[i] = kUntouched;
  // The last segment starts on a page boundary, and its 0x1001 bytes spill one byte into a second
  // page, so its length becomes 8192.
  seg_info segs[] = {
      {fake.base(), 0, RTLD_PROT_READ, record_protect, 0},                     // skipped
      {fake.base(), 1, RTLD_PROT_READ | RTLD_PROT_EXEC, record_protect, 0},    // one page
      {fake.base() + 0x1000, 0x1001, RTLD_PROT_READ | RTLD_PROT_WRITE, record_protect, 0},
  };
  obj->segs = segs;
  obj->nsegs = 3;
  // Each protect call receives obj->mctx as its context, not the segment's ctx field of 0; this is
  // checked as 77 below.
  obj->mctx = 77;

  StdoutCapture out;
  ASSERT_EQ(_rtld_relocate_objects(obj, true), 0) << error_text();
  const std::string log = out.text();

  EXPECT_EQ(obj->pltgot[0], kUntouched);
  EXPECT_EQ(obj->pltgot[1], addr32(reinterpret_cast<void*>(&_rtld_bind_start)));
  EXPECT_EQ(obj->pltgot[2], addr32(obj));

  ASSERT_EQ(protect_calls.size(), 2u);
  EXPECT_EQ(protect_calls[0].addr, fake.base());
  EXPECT_EQ(protect_calls[0].length, 4096u);
  EXPECT_EQ(protect_calls[0].prot, RTLD_PROT_READ | RTLD_PROT_EXEC);
  EXPECT_EQ(protect_calls[0].ctx, 77);
  EXPECT_EQ(protect_calls[1].length, 8192u);

  // The logged range is inclusive, so a 0x1000-byte segment at base ends at base + 0xFFF, followed
  // by its protection letters.
  char line[128];
  snprintf(line, sizeof line, "protect [%p - %p] (0x1000 B) r.x", static_cast<void*>(fake.base()),
           static_cast<void*>(fake.base() + 0xFFF));
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("(0x2000 B) rw."), std::string::npos) << log;
  // The zero-size segment produces no log line at all.
  EXPECT_EQ(log.find("(0x0 B)"), std::string::npos) << log;
}

// A failing protect call makes the driver return -1 and prints the segment's index and the
// object's path.
TEST(RelocateObjects, ProtectionFailureFailsTheObject) {
  start_loader();
  FakeObject fake("fake_protect.so");
  fake.add_symbol("x", 0x200, kGlobalFunc);
  Obj_Entry* obj = fake.finish();
  seg_info segs[] = {
      {fake.base(), 16, RTLD_PROT_READ, record_protect, 0},
      {fake.base() + 0x1000, 16, RTLD_PROT_READ, record_protect, 0},
  };
  obj->segs = segs;
  obj->nsegs = 2;
  fail_protect_at = 1;
  StdoutCapture out;
  EXPECT_EQ(_rtld_relocate_objects(obj, false), -1);
  const std::string log = out.text();
  EXPECT_NE(log.find("Cannot protect segment 1 fake_protect.so"), std::string::npos) << log;
}

// The driver stops at the first failing object, so the later object's RELATIVE entry is never
// applied. A null start relocates nothing and returns 0.
TEST(RelocateObjects, FirstFailureLeavesLaterObjectsUntouched) {
  start_loader();
  FakeObject bad("fake_bad.so"), later("fake_later.so");
  // Type 1 is unsupported by the general pass, so this object fails.
  bad.add_rela(kWhere, 1, 0, 0);
  later.add_rela(kWhere, R_RELATIVE, 0, 0x300);
  link_object(bad.finish());
  link_object(later.finish());
  later.set_word(kWhere, kUntouched);
  EXPECT_EQ(_rtld_relocate_objects(bad.obj(), false), -1);
  EXPECT_EQ(later.word_at(kWhere), kUntouched);
  EXPECT_EQ(_rtld_relocate_objects(nullptr, false), 0);
}

// The routine reads DT_RELA as an offset from base and DT_RELASZ as the table size. Each RELATIVE
// entry stores base + addend at base + offset, including at unaligned locations, and R_NONE leaves
// its word at 0.
TEST(SelfRelocation, RelativeEntriesGetBasePlusAddend) {
  // The same buffer holds the table at 0x20 (3 entries of 12 bytes, ending at 0x44) and the target
  // words from 0x80 on.
  alignas(4) static unsigned char image[256];
  memset(image, 0, sizeof image);
  const Elf32_Rela rela[] = {
      {0x80, ELF32_R_INFO(0, R_RELATIVE), 0x10},
      {0x85, ELF32_R_INFO(0, R_RELATIVE), 0x20},  // unaligned location
      {0x90, ELF32_R_INFO(0, R_NONE), 0x30},
  };
  memcpy(image + 0x20, rela, sizeof rela);
  Elf32_Dyn dyn[] = {{DT_RELA, {0x20}}, {DT_RELASZ, {sizeof rela}}, {DT_NULL, {0}}};
  const auto base = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(image));
  _rtld_relocate_nonplt_self(dyn, base);
  uint32_t w;
  // memcpy reads the words because 0x85 is not 4-byte aligned.
  memcpy(&w, image + 0x80, 4);
  EXPECT_EQ(w, base + 0x10);
  memcpy(&w, image + 0x85, 4);
  EXPECT_EQ(w, base + 0x20);
  memcpy(&w, image + 0x90, 4);
  EXPECT_EQ(w, 0u);

  // A size that is not above 0 (read as signed) does nothing.
  memset(image + 0x80, 0, 0x20);
  // 0x80000000 is negative when read as a signed size, so no entry is processed.
  Elf32_Dyn negative[] = {{DT_RELA, {0x20}}, {DT_RELASZ, {0x80000000u}}, {DT_NULL, {0}}};
  _rtld_relocate_nonplt_self(negative, base);
  memcpy(&w, image + 0x80, 4);
  EXPECT_EQ(w, 0u);
}
