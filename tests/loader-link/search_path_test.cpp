// The object's own search path taken from its dynamic section, for objects
// whose string table has no size entry (DT_STRSZ is optional for the digest).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_harness.h"

using namespace linktest;

namespace {

// One writable block mapped at ELF address 0: strings at 0x100, dynamic section at 0x200.
struct DynamicBlock {
  // One mapping at ELF address 0 covers the whole block, so ELF addresses equal block offsets.
  static constexpr uint32_t kSize = 0x1000;
  static constexpr Elf32_Addr kStrings = 0x100;
  static constexpr Elf32_Addr kDynamic = 0x200;

  char* block = static_cast<char*>(aligned_alloc(4096, kSize));
  mmap_info map{};
  Obj_Entry obj{};

  explicit DynamicBlock(std::vector<Elf32_Dyn> tags) {
    memset(block, 0, kSize);
    // Offset 1 starts "/first:/second", so DT_RPATH 1 names both colon-separated directories.
    const char strings[] = "\0/first:/second";
    memcpy(block + kStrings, strings, sizeof strings);
    // The DT_NULL entry ends the dynamic section the digest walks.
    tags.push_back(Elf32_Dyn{DT_NULL, {0}});
    memcpy(block + kDynamic, tags.data(), tags.size() * sizeof(Elf32_Dyn));
    map = mmap_info{0, block, block, kSize, nullptr, nullptr};
    obj.path = const_cast<char*>("fake_rpath.so");
    obj.mapbases = &map;
    obj.nmapbases = 1;
    obj.dynamic = reinterpret_cast<Elf32_Dyn*>(block + kDynamic);
    obj.uimg = 0;
  }

  // Walks the digested search path list in order, returning its directory strings.
  std::vector<std::string> rpaths() const {
    std::vector<std::string> out;
    for (const Search_Path* p = obj.rpaths; p != nullptr; p = p->sp_next) out.emplace_back(p->sp_path);
    return out;
  }
};

}  // namespace

// DT_RPATH comes before DT_STRTAB and there is no DT_STRSZ. strsize stays 0, yet the path still
// splits into two entries.
TEST(DigestSearchPath, TakenWithoutAStringTableSize) {
  start_loader();
  DynamicBlock d({{DT_RPATH, {1}}, {DT_STRTAB, {DynamicBlock::kStrings}}});
  _rtld_error_clear();
  ASSERT_EQ(_rtld_digest_dynamic(&d.obj), 0) << error_text();
  EXPECT_EQ(d.obj.strsize, 0u);
  EXPECT_EQ(d.rpaths(), (std::vector<std::string>{"/first", "/second"}));
  EXPECT_STREQ(dlerror(), "unknown error");
}

// Offset 0x1000 lies just past the mapping. 0x100 + 0xFFFFFF80 wraps in 32 bits to 0x80, inside
// the mapping, and must still be refused.
TEST(DigestSearchPath, OffsetOutsideEveryMappingIsRefused) {
  start_loader();
  struct Case {
    const char* what;
    uint32_t offset;
  } cases[] = {
      {"past the mapping", DynamicBlock::kSize},
      {"wrapping the address space", 0xFFFFFF80u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynamicBlock d({{DT_STRTAB, {DynamicBlock::kStrings}}, {DT_RPATH, {c.offset}}});
    _rtld_error_clear();
    EXPECT_EQ(_rtld_digest_dynamic(&d.obj), -1);
    EXPECT_EQ(error_text(), "DT_RPATH of fake_rpath.so lies outside its string table");
    // A refused path leaves no search list behind.
    EXPECT_EQ(d.obj.rpaths, nullptr);
  }
}
