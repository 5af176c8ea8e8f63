// Hostile objects: tables shaped to make lookups, lazy binding, TLS access or
// the search-path parser loop, fault or read past their mapping. Each must be
// refused at the open with its reason as the error text and nothing kept.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "recording_hooks.h"
#include "elf_fixture.h"
#include "rtld.h"

namespace {

// A small loadable object: SysV hash with one bucket, three symbols (a data
// object and a TLS variable), one lazily bound PLT slot and a TLS segment.
constexpr uint32_t kHash = 0x2000, kSymtab = 0x2100, kStrtab = 0x2200, kPltRela = 0x2300, kGot = 0x2400,
                   kTls = 0x2600, kData = 0x2800, kPlt = 0x2900;
// Offsets: "fx_data" at 1, "fx_tls" at 9, "/r1:/r2" at 16; sizeof is 24 with the final zero.
constexpr char kStrings[] = "\0fx_data\0fx_tls\0/r1:/r2";
constexpr uint32_t kNameData = 1, kNameTls = 9, kRpath = 16;
// memsz of the TLS segment; its file image is 8 bytes.
constexpr uint32_t kTlsSize = 16;

// Declared ahead because good_object writes its dynamic section with it.
void retag(ElfFixture& f, uint32_t tag, uint32_t value, bool drop);

ElfFixture good_object() {
  ElfFixture f;
  // Bucket 0 starts the chain 2 -> 1 -> end.
  const Elf32_Word hash[] = {1, 3, 2, 0, 0, 1};
  f.put(kHash, hash, sizeof hash);
  Elf32_Sym syms[3] = {};
  syms[1].st_name = kNameData;
  syms[1].st_value = kData;
  syms[1].st_size = 4;
  syms[1].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);
  syms[1].st_shndx = 1;
  syms[2].st_name = kNameTls;
  // Offset 4 with size 4 ends at 8, inside the 8-byte image, so dlsym reads the 0x5A5A5A5A written
  // at kTls + 4.
  syms[2].st_value = 4;
  syms[2].st_size = 4;
  syms[2].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_TLS);
  syms[2].st_shndx = 1;
  f.put(kSymtab, syms, sizeof syms);
  f.put(kStrtab, kStrings, sizeof kStrings);
  Elf32_Rela slot{};
  // Fourth 4-byte GOT word.
  slot.r_offset = kGot + 12;
  slot.r_info = ELF32_R_INFO(1, 34);  // the processor's JMP_SLOT
  f.put_value(kPltRela, slot);
  f.put_value<uint32_t>(kGot + 12, kPlt);  // lazily: the entry's own push sequence
  f.put_value<uint32_t>(kTls + 4, 0x5A5A5A5A);
  f.put_value<uint32_t>(kData, 0x12345678);
  f.add_phdr(make_phdr(PT_TLS, kTls, kTls, 8, kTlsSize, PF_R, 4));
  // No good tag is DT_NULL, so this writes the good tags unchanged.
  retag(f, DT_NULL, 0, false);
  return f;
}

using Tags = std::vector<std::pair<uint32_t, uint32_t>>;

Tags good_tags() {
  return {{DT_HASH, kHash},   {DT_SYMTAB, kSymtab},          {DT_SYMENT, sizeof(Elf32_Sym)},
          {DT_STRTAB, kStrtab}, {DT_STRSZ, sizeof kStrings},  {DT_RPATH, kRpath},
          {DT_PLTGOT, kGot},   {DT_PLTREL, DT_RELA},          {DT_JMPREL, kPltRela},
          {DT_PLTRELSZ, sizeof(Elf32_Rela)}};
}

// The good object's tags with one tag's value replaced, or that tag dropped.
void retag(ElfFixture& f, uint32_t tag, uint32_t value, bool drop) {
  // Always starts from good_tags(), so an earlier retag on the same fixture is not kept; a tag
  // absent from the list is not added.
  Tags out;
  for (auto t : good_tags()) {
    if (t.first == tag && drop) continue;
    if (t.first == tag) t.second = value;
    out.push_back(t);
  }
  f.set_dynamic(out);
}

// The one read-write segment split at `at`: [0, at) read-write, the rest with `flags`.
void split_segment(ElfFixture& f, uint32_t at, uint32_t flags) {
  // Copied before the resize, since the new segment's sizes are the old ones minus at.
  const Elf32_Phdr whole = f.load();
  f.load().p_filesz = f.load().p_memsz = at;
  // With at equal to the file size the new segment has filesz 0 and holds only zero fill.
  f.add_phdr(make_phdr(PT_LOAD, at, at, whole.p_filesz - at, whole.p_memsz - at, flags, 0x1000));
}

Elf32_Sym& symbol(std::vector<uint8_t>& file, int index) {
  // Indexes the finished bytes at offset kSymtab, where good_object wrote the symbols.
  return reinterpret_cast<Elf32_Sym*>(file.data() + kSymtab)[index];
}

enum class Source { File, Buffer };

class Hostile : public ::testing::TestWithParam<std::tuple<Source, int>> {
 protected:
  void SetUp() override {
    table_ = recording_hooks();
    ASSERT_EQ(dlinitex(0, nullptr, &table_), 1);
    baseline_ = hook_counts();
  }

  // Opens the bytes the way the parameter says; the handle or null.
  void* open(const std::vector<uint8_t>& bytes) {
    // Cleared first so dlerror reports this open only.
    _rtld_error_clear();
    const int mode = std::get<1>(GetParam());
    if (std::get<0>(GetParam()) == Source::Buffer) {
      // Kept as a member so the bytes outlive the call.
      image_ = bytes;
      return dlopenbuf("hostile.so", reinterpret_cast<const char*>(image_.data()), static_cast<int>(image_.size()),
                       mode);
    }
    std::ofstream out("hostile.so", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before dlopen so the file holds all the bytes.
    out.close();
    return dlopen("./hostile.so", mode);
  }


  DL_vtbl table_{};
  HookCounts baseline_;
  std::vector<uint8_t> image_;
};

}  // namespace

TEST_P(Hostile, TheWellFormedObjectOpensAndAnswers) {
  void* handle = open(good_object().bytes());
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* data = static_cast<uint32_t*>(dlsym(handle, "fx_data"));
  ASSERT_NE(data, nullptr) << dlerror();
  EXPECT_EQ(*data, 0x12345678u);
  auto* tls = static_cast<uint32_t*>(dlsym(handle, "fx_tls"));
  ASSERT_NE(tls, nullptr) << dlerror();
  EXPECT_EQ(*tls, 0x5A5A5A5Au);
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(hook_counts(), baseline_);
}

TEST_P(Hostile, EachHostileShapeIsRefusedAtTheOpen) {
  const struct {
    const char* what;
    std::function<void(ElfFixture&)> shape;    // on the fixture
    std::function<void(std::vector<uint8_t>&)> patch;  // on the finished bytes
    std::string text;  // %s: the object's name as the step that refuses it knows it
  } cases[] = {
      {"a hash chain that loops back on itself", nullptr,
       [](std::vector<uint8_t>& b) { reinterpret_cast<Elf32_Word*>(b.data() + kHash)[4] = 2; }, "hash chain of %s loops"},
      {"a hash chain that loops on its first symbol", nullptr,
       [](std::vector<uint8_t>& b) { reinterpret_cast<Elf32_Word*>(b.data() + kHash)[5] = 2; },
       "hash chain of %s loops"},
      {"lookup tables in a segment without any rights", [](ElfFixture& f) { split_segment(f, 0x2000, 0); }, nullptr,
       "hash table of %s lies in a segment without read rights"},
      {"the string table alone without read rights",
       [](ElfFixture& f) {
         // The strings move to the zero fill, in a last page without rights.
         split_segment(f, ElfFixture::kFileSize, 0);
         retag(f, DT_STRTAB, ElfFixture::kFileSize, false);
       },
       nullptr, "string table of %s lies in a segment without read rights"},
      {"lookup tables without rights behind an empty readable segment off a page boundary",
       [](ElfFixture& f) {
         split_segment(f, 0x2000, 0);
         // The empty PF_R segment shares the tables' page; it must not grant read rights to them.
         f.add_phdr(make_phdr(PT_LOAD, 0x2010, 0x2010, 0, 0, PF_R, 4));
       },
       nullptr, "hash table of %s lies in a segment without read rights"},
      {"the GOT in a read-only segment", [](ElfFixture& f) { split_segment(f, 0x2000, PF_R); }, nullptr,
       "GOT of %s lies in a segment without write rights"},
      {"the GOT read-only behind an empty read-write segment off a page boundary",
       [](ElfFixture& f) {
         split_segment(f, 0x2000, PF_R);
         // Same for write rights on the GOT's page.
         f.add_phdr(make_phdr(PT_LOAD, kGot + 0x10, kGot + 0x10, 0, 0, PF_R | PF_W, 4));
       },
       nullptr, "GOT of %s lies in a segment without write rights"},
      {"the GOT in a read-execute segment", [](ElfFixture& f) { split_segment(f, 0x2000, PF_R | PF_X); }, nullptr,
       "GOT of %s lies in a segment without write rights"},
      {"a TLS image in a segment without read rights",
       [](ElfFixture& f) {
         // The image moves to the zero fill, in a last page without rights.
         split_segment(f, ElfFixture::kFileSize, 0);
         // The tests address the TLS header as phdr(2).
         f.phdr(2).p_vaddr = ElfFixture::kFileSize;
       },
       nullptr, "TLS image of %s lies in a segment without read rights"},
      {"a TLS image without rights behind an empty readable segment off a page boundary",
       [](ElfFixture& f) {
         split_segment(f, ElfFixture::kFileSize, 0);
         f.phdr(2).p_vaddr = ElfFixture::kFileSize;
         f.add_phdr(make_phdr(PT_LOAD, 0, ElfFixture::kFileSize + 0x10, 0, 0, PF_R, 4));
       },
       nullptr, "TLS image of %s lies in a segment without read rights"},
      {"an enormous TLS segment", [](ElfFixture& f) { f.phdr(2).p_memsz = 0x40000000; }, nullptr,
       "TLS segment of %s is too large (0x40000000 B)"},
      {"a TLS segment whose end wraps", [](ElfFixture& f) { f.phdr(2).p_memsz = 0xFFFFFFF0u; }, nullptr,
       "TLS segment of %s is too large (0xFFFFFFF0 B)"},
      {"a TLS segment one byte over the bound",
       [](ElfFixture& f) { f.phdr(2).p_memsz = RTLD_MAX_TLS_SIZE + 1; }, nullptr,
       "TLS segment of %s is too large (0x1000001 B)"},
      {"segments spanning more than an object may map",
       [](ElfFixture& f) { f.load().p_memsz = RTLD_MAX_OBJECT_SIZE + 0x1000; }, nullptr,
       "Failed to map 268439552 Bytes, object too big, %s"},
      {"a TLS symbol past its block", nullptr, [](std::vector<uint8_t>& b) { symbol(b, 2).st_value = 0x100; },
       "TLS symbol #2 of %s lies outside its block"},
      {"a TLS symbol running over the block's end", nullptr,
       [](std::vector<uint8_t>& b) { symbol(b, 2).st_value = kTlsSize - 2; }, "TLS symbol #2 of %s lies outside its block"},
      {"a TLS symbol in an object without TLS segment", [](ElfFixture& f) { f.phdr(2).p_type = PT_NULL; }, nullptr,
       "TLS symbol #2 of %s lies outside its block"},
      {"a name far outside a string table of size 0", [](ElfFixture& f) { retag(f, DT_STRSZ, 0, true); },
       [](std::vector<uint8_t>& b) { symbol(b, 1).st_name = 0x7FFF0000; },
       "symbol #1 has no name inside the string table of %s"},
      {"a name past a sized string table", nullptr, [](std::vector<uint8_t>& b) { symbol(b, 2).st_name = 0x400; },
       "symbol #2 has no name inside the string table of %s"},
      {"a search path at the mapping's end without a zero byte",
       [](ElfFixture& f) {
         f.load().p_memsz = f.load().p_filesz;  // no zero fill after the file's bytes
         const std::string tail(16, 'a');
         f.put(ElfFixture::kFileSize - 16, tail.data(), tail.size());
         Tags tags;
         for (auto t : good_tags()) {
           if (t.first == DT_STRSZ) continue;
           // The offset is relative to kStrtab and points at the 16 'a' bytes that run to the
           // mapping's end.
           if (t.first == DT_RPATH) t.second = ElfFixture::kFileSize - 16 - kStrtab;
           tags.push_back(t);
         }
         f.set_dynamic(tags);
       },
       nullptr, "DT_RPATH of %s is not terminated inside its mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfFixture f = good_object();
    if (c.shape) c.shape(f);
    std::vector<uint8_t> bytes = f.bytes();
    if (c.patch) c.patch(bytes);
    void* handle = open(bytes);
    EXPECT_EQ(handle, nullptr);
    char expected[256];
    // The mapper names the object without a leading "./", the later steps by its path.
    const bool by_mapper = c.text.rfind("TLS segment", 0) == 0 || c.text.rfind("Failed to map", 0) == 0;
    // c.text serves as the format; %s takes the name.
    snprintf(expected, sizeof expected, c.text.c_str(), by_mapper ? "hostile.so" : "./hostile.so");
    EXPECT_STREQ(dlerror(), expected);
    // Closes an object that opened against expectation, so the count check that follows does not
    // also fail on it.
    if (handle != nullptr) dlclose(handle);
    EXPECT_EQ(hook_counts(), baseline_) << "the refused object left something behind";
  }
}

TEST_P(Hostile, LookupStopsOnAChainThatLoopsAfterTheOpen) {
  // The open proved the chain sound; a chain changed later must still not hang a lookup.
  void* handle = open(good_object().bytes());
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* obj = static_cast<Obj_Entry*>(handle);
  auto* chains = const_cast<Elf32_Word*>(obj->chains);
  // Makes the chain 2 -> 1 -> 2; a lookup for an absent name must still end.
  chains[1] = 2;
  EXPECT_EQ(dlsym(handle, "not_there"), nullptr);
  // Symbol 1 is reached before the loop repeats.
  EXPECT_NE(dlsym(handle, "fx_data"), nullptr);
  // Restored so dlclose works on a sound table.
  chains[1] = 0;
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(hook_counts(), baseline_);
}

// Four runs: file or buffer, each lazy and immediate, named e.g. "FileLazy".
INSTANTIATE_TEST_SUITE_P(Opens, Hostile,
                         ::testing::Combine(::testing::Values(Source::File, Source::Buffer),
                                            ::testing::Values(RTLD_LAZY, RTLD_NOW)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Source::File ? "File" : "Buffer") +
                                  (std::get<1>(info.param) == RTLD_LAZY ? "Lazy" : "Now");
                         });
