// A real object built by the project's driver, mapped from its file and from a
// memory image, then digested.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording_hooks.h"
#include "rtld.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// size check in SetUp rejects.
std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The bool parameter picks the source: false maps the object from its path, true maps it from a
// copy held in memory.
class SampleObject : public ::testing::TestWithParam<bool> {
 protected:
  // The baseline is taken after setup and after reading the file, so each test can check that
  // freeing its object brings the hook counts back to exactly this point.
  void SetUp() override {
    table_ = recording_hooks();
    char* names[] = {const_cast<char*>("libc.so")};
    ASSERT_EQ(dlinitex(1, names, &table_), 1);
    file_ = read_file(LOADER_CORE_SAMPLE);
    ASSERT_GT(file_.size(), sizeof(Elf32_Ehdr));
    baseline_ = hook_counts();
  }

  Obj_Entry* map() {
    if (!GetParam()) return _rtld_map_object(LOADER_CORE_SAMPLE, nullptr, 0);
    // The buffer case maps a separate copy, so file_ stays an untouched reference for the byte
    // comparisons, and image_ as a member outlives the call.
    image_ = file_;
    return _rtld_map_object("libcore_sample.so", reinterpret_cast<const char*>(image_.data()),
                            static_cast<int>(image_.size()));
  }

  // Program headers are read from the file bytes, not from the mapped object, so they serve as the
  // expected layout.
  const Elf32_Phdr* phdrs() const {
    const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(file_.data());
    return reinterpret_cast<const Elf32_Phdr*>(file_.data() + eh->e_phoff);
  }
  int phnum() const { return reinterpret_cast<const Elf32_Ehdr*>(file_.data())->e_phnum; }

  DL_vtbl table_{};
  HookCounts baseline_;
  std::vector<uint8_t> file_, image_;
};

// Linear scan over nchains entries, which in a SysV hash table equals the symbol count; the first
// match wins and nullptr means absent.
const Elf32_Sym* find_symbol(const Obj_Entry* obj, const char* name) {
  for (uint32_t i = 0; i < obj->nchains; ++i)
    if (strcmp(obj->strtab + obj->symtab[i].st_name, name) == 0) return &obj->symtab[i];
  return nullptr;
}

}  // namespace

TEST_P(SampleObject, SegmentsMatchTheFileAndZeroFillIsZero) {
  Obj_Entry* obj = map();
  ASSERT_NE(obj, nullptr) << dlerror();
  const mmap_info& m = obj->mapbases[0];
  int loads = 0;
  bool saw_tls = false;
  for (int i = 0; i < phnum(); ++i) {
    const Elf32_Phdr& ph = phdrs()[i];
    if (ph.p_type == PT_TLS) {
      saw_tls = true;
      // Addresses are relocated by the offset from the first mapping's va; for example p_vaddr
      // 0x2000 with va 0 gives mapbase_x + 0x2000.
      EXPECT_EQ(obj->tlsinit, m.mapbase_x + (ph.p_vaddr - m.va));
      EXPECT_EQ(obj->tlsinitsize, ph.p_filesz);
      EXPECT_EQ(obj->tlssize, ph.p_memsz);
      EXPECT_EQ(obj->tlsalign, ph.p_align);
      EXPECT_GT(obj->tlsindex, 1u);
    }
    if (ph.p_type != PT_LOAD) continue;
    // Each PT_LOAD header, taken in header order, must match the next entry of segs.
    const seg_info& s = obj->segs[loads++];
    const caddr_t at = m.mapbase_x + (ph.p_vaddr - m.va);
    EXPECT_EQ(s.addr, at);
    EXPECT_EQ(s.memsz, ph.p_memsz);
    EXPECT_EQ(memcmp(at, file_.data() + ph.p_offset, ph.p_filesz), 0) << "segment " << i;
    // Bytes from p_filesz up to p_memsz are the zero fill, which here includes sample_zeroed, so
    // every one must read as zero.
    for (uint32_t b = ph.p_filesz; b < ph.p_memsz; ++b) ASSERT_EQ(at[b], 0) << "segment " << i << " byte " << b;
  }
  EXPECT_EQ(obj->nsegs, loads);
  EXPECT_TRUE(saw_tls);
  EXPECT_TRUE(obj->isdynamic);
  _rtld_obj_free(obj);
  // Equal counts mean every allocation and mapping made by the map was released by the free.
  EXPECT_EQ(hook_counts(), baseline_);
}

TEST_P(SampleObject, DigestFindsTablesNeededNamesAndSearchPath) {
  Obj_Entry* obj = map();
  ASSERT_NE(obj, nullptr) << dlerror();
  ASSERT_EQ(_rtld_digest_dynamic(obj), 0) << dlerror();
  // A successful digest sets no error, so dlerror still reports its default message.
  EXPECT_STREQ(dlerror(), "unknown error");

  ASSERT_NE(obj->needed, nullptr);
  EXPECT_STREQ(obj->strtab + obj->needed->name, "libc.so");
  ASSERT_NE(obj->rpaths, nullptr);
  EXPECT_STREQ(obj->rpaths->sp_path, "/opt/core-a");
  ASSERT_NE(obj->rpaths->sp_next, nullptr);
  EXPECT_STREQ(obj->rpaths->sp_next->sp_path, "/opt/core-b");

  ASSERT_NE(obj->buckets, nullptr);
  ASSERT_NE(obj->symtab, nullptr);
  const Elf32_Sym* sum = find_symbol(obj, "sample_sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(ELF32_ST_TYPE(sum->st_info), STT_FUNC);
  const Elf32_Sym* value = find_symbol(obj, "sample_value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*reinterpret_cast<const int*>(_rtld_elfva_to_sysva(obj, value->st_value)), 0x5A5A1234);

  // printf is called through the PLT: a RELA PLT table and a GOT.
  ASSERT_NE(obj->pltrela, nullptr);
  EXPECT_GT(obj->pltrelalim, obj->pltrela);
  EXPECT_EQ((reinterpret_cast<const char*>(obj->pltrelalim) - reinterpret_cast<const char*>(obj->pltrela)) %
                sizeof(Elf32_Rela),
            0u);
  EXPECT_NE(obj->pltgot, nullptr);
  // Only RELA relocations are used, so the REL PLT pointer stays null.
  EXPECT_EQ(obj->pltrel, nullptr);
  // Any non-PLT RELA table must end at or before the PLT table starts.
  if (obj->rela != nullptr) EXPECT_LE(obj->relalim, obj->pltrela);
  _rtld_obj_free(obj);
  EXPECT_EQ(hook_counts(), baseline_);
}

INSTANTIATE_TEST_SUITE_P(FromFileAndBuffer, SampleObject, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Buffer" : "File"; });

TEST(SampleObjectEx, LoadObjectExMapsDigestsAndRelocates) {
  DL_vtbl table = recording_hooks();
  ASSERT_EQ(dlinitex(0, nullptr, &table), 1);
  const HookCounts baseline = hook_counts();
  map_object_fns fns = {sys_dl_read, sys_dl_lseek, sys_dl_mmap, sys_dl_munmap, sys_dl_mprotect};
  Obj_Entry* obj = nullptr;
  // A sentinel, so the check below shows that the call really wrote the entry point.
  Elf32_Addr entry = 0xDEAD;
  // On no list, only a symbolic object finds its own definitions.
  ASSERT_EQ(_rtld_load_object_ex(LOADER_CORE_SAMPLE_SYMBOLIC, &fns, 0, 1, &obj, &entry), 0) << dlerror();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(entry, reinterpret_cast<uintptr_t>(obj->entry));
  // An object loaded this way gets no reference and is linked into no list.
  EXPECT_EQ(obj->refcount, 0);
  EXPECT_EQ(obj->next, nullptr);
  EXPECT_EQ(_rtld_objself.next, nullptr) << "on no list";
  EXPECT_TRUE(obj->symbolic);
  // Relocated and bound at once: GOT word 2 holds the record, and the object's own
  // functions run, calling into the image through the PLT.
  EXPECT_EQ(obj->pltgot[2], reinterpret_cast<uintptr_t>(obj));
  const Elf32_Sym* sum = find_symbol(obj, "sample_sum");
  ASSERT_NE(sum, nullptr);
  auto* fn = reinterpret_cast<int (*)(int, int)>(_rtld_elfva_to_sysva(obj, sum->st_value));
  EXPECT_EQ(fn(1, 2), 0x5A5A1234 + 3);
  _rtld_obj_free(obj);
  // Only live allocations are compared, since the load may change other hook counts that are not
  // released.
  EXPECT_EQ(hook_counts().live_allocations, baseline.live_allocations);
}
