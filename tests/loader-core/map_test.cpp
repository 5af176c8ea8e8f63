// The mapper, from files and from memory images: accepted objects, every refused
// fixture with its first error text, verification and image-mode hooks, and the
// memory-image file operations. A counting hook table shows that nothing leaks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "recording_hooks.h"
#include "elf_fixture.h"
#include "rtld.h"
#include "rtld_log.h"

namespace {

// Each Mapper test runs twice: once mapping a written file by path, once mapping the same bytes
// from memory.
enum class Source { File, Buffer };

std::string source_name(const ::testing::TestParamInfo<Source>& info) {
  return info.param == Source::File ? "File" : "Buffer";
}

class Mapper : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override { install(recording_hooks()); }

  // The baseline is taken after init, so only the map's own allocations, mappings and descriptors
  // are compared.
  void install(DL_vtbl t) {
    table_ = t;
    ASSERT_EQ(dlinitex(0, nullptr, &table_), 1);
    baseline_ = hook_counts();
  }

  // The path is always "./" + name, yet error texts show the name without that prefix. In buffer
  // mode a copy of the image is kept to detect writes to it.
  Obj_Entry* map(const ElfFixture& f, const std::string& name) {
    path_ = "./" + name;
    if (GetParam() == Source::File) {
      f.write(name);
      return _rtld_map_object(path_.c_str(), nullptr, 0);
    }
    image_ = f.bytes();
    image_before_ = image_;
    return _rtld_map_object(path_.c_str(), reinterpret_cast<const char*>(image_.data()),
                            static_cast<int>(image_.size()));
  }

  // HookCounts equality covers live allocations, live mappings and open descriptors together.
  void expect_released() {
    EXPECT_EQ(hook_counts(), baseline_) << "allocations " << hook_counts().live_allocations << " mappings "
                                        << hook_counts().live_mappings << " descriptors "
                                        << hook_counts().open_descriptors;
    if (GetParam() == Source::Buffer) EXPECT_EQ(image_, image_before_) << "the caller's image is never written";
  }

  DL_vtbl table_{};
  HookCounts baseline_;
  std::string path_;
  std::vector<uint8_t> image_, image_before_;
};

// Start of the executable view of the record's first mapping.
caddr_t base_of(const Obj_Entry* obj) { return obj->mapbases[0].mapbase_x; }

}  // namespace

// The fixture gets a 16-byte TLS template at 0x2100 with memsz 0x40 and alignment 16, and an entry
// point at 0x2000.
TEST_P(Mapper, MapsSegmentsZeroFillTlsAndEntry) {
  ElfFixture f;
  f.put_string(ElfFixture::kDataAt, "segment bytes");
  const uint8_t tls_image[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  f.put(0x2100, tls_image, sizeof tls_image);
  f.add_phdr(make_phdr(PT_TLS, 0x2100, 0x2100, sizeof tls_image, 0x40, PF_R, 16));
  f.header().e_entry = 0x2000;
  const uint32_t tls_index_before = _rtld_tls_max_index;
  const uint32_t generation_before = _rtld_tls_dtv_generation;

  Obj_Entry* obj = map(f, "good.so");
  ASSERT_NE(obj, nullptr) << dlerror();
  const caddr_t base = base_of(obj);
  EXPECT_STREQ(base + ElfFixture::kDataAt, "segment bytes");
  // The bytes between the file size and the file size plus kBss must come back zeroed.
  for (uint32_t i = ElfFixture::kFileSize; i < ElfFixture::kFileSize + ElfFixture::kBss; ++i)
    ASSERT_EQ(base[i], 0) << "bss byte " << i;
  EXPECT_EQ(memcmp(base, f.bytes().data(), ElfFixture::kFileSize), 0);

  EXPECT_STREQ(obj->path, "./good.so");
  EXPECT_EQ(obj->pathlen, 9u);
  EXPECT_EQ(obj->nmapbases, 1);
  EXPECT_EQ(obj->mapbases[0].va, 0u);
  EXPECT_EQ(obj->mapbases[0].mapsize, 0x4000u);
  // For an ordinary map the writable view is the same address as the executable one.
  EXPECT_EQ(obj->mapbases[0].mapbase_w, base);
  ASSERT_EQ(obj->nsegs, 1);
  EXPECT_EQ(obj->segs[0].addr, base);
  EXPECT_EQ(obj->segs[0].memsz, 0x4000u);
  EXPECT_EQ(obj->segs[0].flags, RTLD_PROT_READ | RTLD_PROT_WRITE);
  EXPECT_EQ(obj->dynamic, reinterpret_cast<Elf32_Dyn*>(base + ElfFixture::kDynamicAt));
  EXPECT_TRUE(obj->isdynamic);
  EXPECT_EQ(obj->entry, base + 0x2000);
  EXPECT_EQ(obj->uimg, 0);
  // The new object takes the index one above the previous maximum and bumps the DTV generation by
  // one.
  EXPECT_EQ(obj->tlsindex, tls_index_before + 1);
  EXPECT_EQ(_rtld_tls_dtv_generation, generation_before + 1);
  EXPECT_EQ(obj->tlsinit, base + 0x2100);
  EXPECT_EQ(obj->tlsinitsize, 16u);
  EXPECT_EQ(obj->tlssize, 0x40u);
  EXPECT_EQ(obj->tlsalign, 16u);
  EXPECT_EQ(obj->dldags.sqh_last, &obj->dldags.sqh_first);
  // A file map keeps no context. A buffer map keeps one that buf_free releases.
  if (GetParam() == Source::File) {
    EXPECT_EQ(obj->mctx, 0);
    EXPECT_EQ(obj->mctx_free, nullptr);
  } else {
    EXPECT_NE(obj->mctx, 0);
    EXPECT_EQ(obj->mctx_free, &buf_free);
  }
  EXPECT_STREQ(dlerror(), "unknown error");

  _rtld_obj_free(obj);
  expect_released();
}

TEST_P(Mapper, AcceptsHeaderVariants) {
  const struct {
    const char* what;
    std::function<void(ElfFixture&)> change;
    std::function<void(const Obj_Entry*)> check;
  } cases[] = {
      {"big-endian marker, fields still little-endian", [](ElfFixture& f) { f.header().e_ident[EI_DATA] = 2; },
       nullptr},
      {"any machine", [](ElfFixture& f) { f.header().e_machine = 0xBEEF; }, nullptr},
      {"executable", [](ElfFixture& f) { f.header().e_type = ET_EXEC; },
       [](const Obj_Entry* o) { EXPECT_FALSE(o->isdynamic); }},
      {"ten program headers",
       [](ElfFixture& f) {
         while (f.phdr_count() < 10) f.add_phdr(make_phdr(PT_NULL, 0, 0, 0, 0));
       },
       nullptr},
      {"table ending at byte 4096",
       [](ElfFixture& f) { f.header().e_phoff = 4096 - 2 * sizeof(Elf32_Phdr); }, nullptr},
      {"no zero fill",
       [](ElfFixture& f) { f.load().p_memsz = f.load().p_filesz; },
       [](const Obj_Entry* o) { EXPECT_EQ(o->mapbases[0].mapsize, ElfFixture::kFileSize); }},
      {"executable segment loses write",
       [](ElfFixture& f) { f.load().p_flags = PF_R | PF_W | PF_X; },
       [](const Obj_Entry* o) { EXPECT_EQ(o->segs[0].flags, RTLD_PROT_READ | RTLD_PROT_EXEC); }},
      {"two segments in one block",
       [](ElfFixture& f) {
         // Segments 0 to 0x2000 and 0x6000 to 0x7800 share one block rounded up to 0x8000. Byte
         // 0x7000 is the first past the second segment's 0x1000 file bytes, so it is zero fill.
         f.load().p_filesz = f.load().p_memsz = 0x2000;
         f.add_phdr(make_phdr(PT_LOAD, 0x2000, 0x6000, 0x1000, 0x1800, PF_R | PF_W));
         f.put_string(0x2000, "second");
       },
       [](const Obj_Entry* o) {
         ASSERT_EQ(o->nsegs, 2);
         EXPECT_EQ(o->mapbases[0].mapsize, 0x8000u);
         EXPECT_EQ(o->segs[1].addr, base_of(o) + 0x6000);
         EXPECT_STREQ(base_of(o) + 0x6000, "second");
         EXPECT_EQ(base_of(o)[0x7000], 0);
       }},
      {"note too short to hold an image name is a plain note",
       [](ElfFixture& f) {
         // A 20-byte note is too short for the image name, so the object stays a plain one with
         // uimg 0.
         size_t i = f.add_note(0x800, "uimg.dl.ver.2.0.0");
         f.phdr(i).p_filesz = 20;
       },
       [](const Obj_Entry* o) { EXPECT_EQ(o->uimg, 0); }},
      {"empty note", [](ElfFixture& f) { f.add_phdr(make_phdr(PT_NOTE, 0x2800, 0x2800, 0, 0)); },
       [](const Obj_Entry* o) { EXPECT_EQ(o->uimg, 0); }},
      {"program interpreter", [](ElfFixture& f) {
         // 11 bytes is the length of "/lib/ld.so" plus its terminator.
         f.put_string(0x2200, "/lib/ld.so");
         f.add_phdr(make_phdr(PT_INTERP, 0x2200, 0x2200, 11, 11));
       },
       [](const Obj_Entry* o) { EXPECT_STREQ(o->interp, "/lib/ld.so"); }},
      // Addresses kept for the record only: outside the block they are none.
      {"program interpreter outside the block",
       [](ElfFixture& f) { f.add_phdr(make_phdr(PT_INTERP, 0x2200, 0x9000, 11, 11)); },
       [](const Obj_Entry* o) { EXPECT_EQ(o->interp, nullptr); }},
      {"entry outside the block", [](ElfFixture& f) { f.header().e_entry = 0x9000; },
       [](const Obj_Entry* o) { EXPECT_EQ(o->entry, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    ElfFixture f;
    c.change(f);
    Obj_Entry* obj = map(f, "variant.so");
    ASSERT_NE(obj, nullptr) << dlerror();
    EXPECT_STREQ(dlerror(), "unknown error") << "an accepted object leaves no text";
    if (c.check) c.check(obj);
    _rtld_obj_free(obj);
    expect_released();
  }
}

// Each case breaks one thing and checks only the first error recorded. The buffer text differs
// where a buffer fails at a different step than a file read does.
TEST_P(Mapper, RefusesMalformedObjectsWithTheFirstErrorAndLeaksNothing) {
  const struct {
    const char* what;
    std::function<void(ElfFixture&)> change;
    const char* file_text;
    const char* buffer_text;  // null: as from a file
  } cases[] = {
      {"magic", [](ElfFixture& f) { f.header().e_ident[1] = 'X'; }, "bad elf magic in bad.so", nullptr},
      {"class", [](ElfFixture& f) { f.header().e_ident[EI_CLASS] = ELFCLASS64; },
       "wrong ELF class 2 expected 1 in bad.so", nullptr},
      {"encoding", [](ElfFixture& f) { f.header().e_ident[EI_DATA] = 0; }, "Invalid file encoding 0 in bad.so",
       nullptr},
      {"ident version", [](ElfFixture& f) { f.header().e_ident[EI_VERSION] = 0; },
       "unsupported file version 0 in bad.so", nullptr},
      {"e_version", [](ElfFixture& f) { f.header().e_version = 2; }, "unsupported file version 2 in bad.so",
       nullptr},
      {"relocatable", [](ElfFixture& f) { f.header().e_type = ET_REL; }, "unsupported file type 1 in bad.so",
       nullptr},
      {"no table offset", [](ElfFixture& f) { f.header().e_phoff = 0; }, "Bad program header offset 0 in bad.so",
       nullptr},
      {"entry size", [](ElfFixture& f) { f.header().e_phentsize = 40; }, "Bad program header size 40 in bad.so",
       nullptr},
      {"no program headers", [](ElfFixture& f) { f.set_phnum(0); }, "No program headers found in bad.so", nullptr},
      {"table past the first page", [](ElfFixture& f) { f.header().e_phoff = 4090; },
       "Elf_Phdr header not found in first page in bad.so", nullptr},
      {"table offset that would wrap", [](ElfFixture& f) { f.header().e_phoff = 0xFFFFFFF0u; },
       "Elf_Phdr header not found in first page in bad.so", nullptr},
      {"eleven program headers",
       [](ElfFixture& f) {
         while (f.phdr_count() < 11) f.add_phdr(make_phdr(PT_NULL, 0, 0, 0, 0));
       },
       "too many segments 11 in bad.so", nullptr},
      {"eleven program headers past the first page",
       [](ElfFixture& f) {
         while (f.phdr_count() < 11) f.add_phdr(make_phdr(PT_NULL, 0, 0, 0, 0));
         // Eleven 32-byte headers starting at 4000 end at 4352, past 4096. The expected text shows
         // that the first-page check runs before the count check.
         f.header().e_phoff = 4000;
       },
       "Elf_Phdr header not found in first page in bad.so", nullptr},
      {"no dynamic segment", [](ElfFixture& f) { f.dynamic_phdr().p_type = PT_NULL; },
       "no dynamic segment found in bad.so", nullptr},
      {"dynamic segment outside the block", [](ElfFixture& f) { f.dynamic_phdr().p_vaddr = 0x10000; },
       "RX VA 0x10000 outside ELF segment", nullptr},
      {"file size above memory size", [](ElfFixture& f) { f.load().p_memsz = 0x2000; },
       "segment 0 file size 0x3000 exceeds memory size 0x2000 in bad.so", nullptr},
      {"segment span past 32 bits",
       [](ElfFixture& f) { f.add_phdr(make_phdr(PT_LOAD, 0, 0xFFFFF000u, 0, 0x2000, PF_R | PF_W)); },
       "segments of bad.so pass the 32-bit address space", nullptr},
      {"segment bytes past the end of the file", [](ElfFixture& f) { f.load().p_offset = 0x10000; },
       "read failed (0x0 of 0x3000 B read)", "lseek failed (0x10000 B) bad.so"},
      {"note file size above its memory size",
       [](ElfFixture& f) {
         // The note's file size 0x30 exceeds its memsz of 20.
         size_t i = f.add_note(0x800, "uimg.dl.ver.2.0.0");
         f.phdr(i).p_memsz = 20;
       },
       "bad note segment (0x30 B) in bad.so", nullptr},
      {"image note without an image mapper", [](ElfFixture& f) { f.add_note(0x800, "uimg.dl.ver.1.0.0"); },
       "uimage v2 not supported", nullptr},
      {"image note past the first page without an image mapper",
       [](ElfFixture& f) { f.add_note(0x2800, "uimg.dl.ver.2.0.0"); }, "uimage v2 not supported", nullptr},
      {"TLS image past the block",
       [](ElfFixture& f) { f.add_phdr(make_phdr(PT_TLS, 0x2F00, 0x3F00, 0x200, 0x200, PF_R, 4)); },
       "TLS segment of bad.so lies outside its mapping", nullptr},
      {"TLS image outside every mapping",
       [](ElfFixture& f) { f.add_phdr(make_phdr(PT_TLS, 0x2100, 0x9000, 0x10, 0x10, PF_R, 4)); },
       "TLS segment of bad.so lies outside its mapping", nullptr},
      {"TLS file size above memory size",
       [](ElfFixture& f) { f.add_phdr(make_phdr(PT_TLS, 0x2100, 0x2100, 0x40, 0x10, PF_R, 4)); },
       "TLS segment of bad.so lies outside its mapping", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    ElfFixture f;
    c.change(f);
    EXPECT_EQ(map(f, "bad.so"), nullptr);
    // A null buffer_text means the buffer map records the same text as the file map.
    const char* expected = GetParam() == Source::Buffer && c.buffer_text ? c.buffer_text : c.file_text;
    EXPECT_STREQ(dlerror(), expected);
    expect_released();
  }
}

// Mapper errors also reach the installed msg slot, prefixed with the source name, line and 3.
TEST_P(Mapper, RecordedErrorsReachTheMsgSlotWithFileAndLine) {
  ElfFixture f;
  f.header().e_type = ET_REL;
  clear_hook_messages();
  EXPECT_EQ(map(f, "bad.so"), nullptr);
  ASSERT_FALSE(hook_messages().empty());
  EXPECT_EQ(hook_messages()[0], "map_object:170:3:unsupported file type 1 in bad.so");
}

INSTANTIATE_TEST_SUITE_P(Sources, Mapper, ::testing::Values(Source::File, Source::Buffer), source_name);

// ---------------------------------------------------------------- files only

class FileMapper : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = recording_hooks();
    ASSERT_EQ(dlinitex(0, nullptr, &table_), 1);
  }
  DL_vtbl table_{};
};

// The open failure names errno 2 and its strerror text. The unchanged counts show that nothing was
// left open or allocated.
TEST_F(FileMapper, MissingFileNamesErrno) {
  const HookCounts before = hook_counts();
  EXPECT_EQ(_rtld_map_object("./missing.so", nullptr, 0), nullptr);
  EXPECT_STREQ(dlerror(), "_rtld_map_object_ex: cannot open missing.so, errno 2 (No such file or directory)");
  EXPECT_EQ(hook_counts(), before);
}

// Only an exact "./" prefix is removed, so "..odd.so" appears whole in the text.
TEST_F(FileMapper, OnlyALeadingDotSlashIsDropped) {
  ElfFixture f;
  f.header().e_type = ET_REL;
  f.write("..odd.so");
  EXPECT_EQ(_rtld_map_object("..odd.so", nullptr, 0), nullptr);
  EXPECT_STREQ(dlerror(), "unsupported file type 1 in ..odd.so");
}

TEST_F(FileMapper, EveryFailingAllocationIsRefusedCleanly) {
  ElfFixture f;
  f.put_string(0x2000, "x");
  const std::string path = f.write("alloc.so");
  const HookCounts before = hook_counts();
  // Allocations of one map: record, segment table, mapping table, path copy.
  const char* texts[] = {"_rtld_obj_new failed", "failed to alloc 24 bytes for nsegs",
                         "failed to alloc 24 bytes for 1 mapbases", "failed to alloc 11 bytes"};
  // The n-th allocation of one map fails for n from 1 to 4. Each step must record its own text and
  // release everything allocated before it.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    _rtld_error_clear();
    fail_malloc_after(n);
    EXPECT_EQ(_rtld_map_object(path.c_str(), nullptr, 0), nullptr);
    EXPECT_STREQ(dlerror(), texts[n - 1]);
    EXPECT_EQ(hook_counts(), before);
  }
  // 0 turns allocation failure back off for the rest of the process.
  fail_malloc_after(0);
}

namespace {

// Records close and free calls in order, so the test can check that the context is closed before
// it is freed.
std::vector<std::string> context_calls;
int recording_close(int fd) {
  context_calls.push_back("close " + std::to_string(fd));
  return 0;
}
void recording_context_free(int ctx) { context_calls.push_back("free " + std::to_string(ctx)); }

}  // namespace

// A caller's context may be what its close hook works on: it is released only
// after the map has closed it, also when the record cannot be allocated.
TEST_F(FileMapper, CallersContextIsClosedBeforeItIsReleased) {
  DL_vtbl t = table_;
  t.close = recording_close;
  const struct {
    const char* what;
    int failing_malloc;
    const char* text;
  } cases[] = {{"no record", 1, "_rtld_obj_new failed"}, {"no segment table", 2, "failed to alloc 24 bytes for nsegs"}};
  ElfFixture f;
  const std::string path = f.write("ctx.so");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _rtld_error_clear();
    context_calls.clear();
    fail_malloc_after(c.failing_malloc);
    // The descriptor opened by the test serves as the caller's context.
    const int fd = sys_dl_open(path.c_str(), SYS_O_RDONLY_BINARY);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(_rtld_map_object_ex(path.c_str(), &t, fd, recording_context_free), nullptr);
    fail_malloc_after(0);
    EXPECT_STREQ(dlerror(), c.text);
    const std::vector<std::string> expected = {"close " + std::to_string(fd), "free " + std::to_string(fd)};
    EXPECT_EQ(context_calls, expected);
    // recording_close never closed the descriptor, so the test closes it for real.
    sys_dl_close(fd);
  }
}

// ---------------------------------------------------------------- buffers only

class BufferMapper : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = recording_hooks();
    ASSERT_EQ(dlinitex(0, nullptr, &table_), 1);
    // Counts are taken after init, so each test compares only what its own map leaves behind.
    before_ = hook_counts();
  }
  DL_vtbl table_{};
  HookCounts before_;
};

// A buffer that ends right before an inaccessible page: the mapper must not read past it.
TEST_F(BufferMapper, ShortBufferIsNeverReadPastItsEnd) {
  ElfFixture f;
  const std::vector<uint8_t> full = f.bytes();
  const size_t page = 4096;
  auto* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  const size_t len = 100;
  char* image = area + page - len;
  // The 100-byte image ends right at the guard page.
  memcpy(image, full.data(), len);

  EXPECT_EQ(_rtld_map_object("./short.so", image, static_cast<int>(len)), nullptr);
  // The read of the 0x3000-byte segment stops after the 0x64 = 100 bytes available.
  EXPECT_STREQ(dlerror(), "read failed (0x64 of 0x3000 B read)");
  EXPECT_EQ(hook_counts(), before_);

  _rtld_error_clear();
  // A negative length is refused as bad magic.
  EXPECT_EQ(_rtld_map_object("./negative.so", image, -5), nullptr);
  EXPECT_STREQ(dlerror(), "bad elf magic in negative.so");
  EXPECT_EQ(hook_counts(), before_);
  munmap(area, 2 * page);
}

// The buffer context is the first allocation. When it fails, no text is recorded and nothing
// remains.
TEST_F(BufferMapper, ContextAllocationFailureRecordsNothing) {
  ElfFixture f;
  const std::vector<uint8_t> image = f.bytes();
  fail_malloc_after(1);
  EXPECT_EQ(_rtld_map_object("./x.so", reinterpret_cast<const char*>(image.data()), static_cast<int>(image.size())),
            nullptr);
  EXPECT_STREQ(dlerror(), "unknown error");
  EXPECT_EQ(hook_counts(), before_);
}

// The context belongs to the map from the start: every failing allocation after
// it, the record's included, gives it back.
TEST_F(BufferMapper, EveryFailingAllocationReleasesTheContext) {
  ElfFixture f;
  f.put_string(0x2000, "x");
  const std::vector<uint8_t> image = f.bytes();
  // Allocations after the context: record, segment table, mapping table, path copy.
  const char* texts[] = {"_rtld_obj_new failed", "failed to alloc 24 bytes for nsegs",
                         "failed to alloc 24 bytes for 1 mapbases", "failed to alloc 11 bytes"};
  // n starts at 2 because allocation 1 is the context. The 11 bytes are "./alloc.so" and its
  // terminator.
  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    _rtld_error_clear();
    fail_malloc_after(n);
    EXPECT_EQ(_rtld_map_object("./alloc.so", reinterpret_cast<const char*>(image.data()),
                               static_cast<int>(image.size())),
              nullptr);
    EXPECT_STREQ(dlerror(), texts[n - 2]);
    EXPECT_EQ(hook_counts(), before_);
  }
  fail_malloc_after(0);
}

namespace {

// An image whose last byte lies right before an inaccessible page.
class GuardedImage {
 public:
  explicit GuardedImage(const std::vector<uint8_t>& bytes) {
    // Rounds the image up to whole pages and adds one more page as the guard.
    const size_t pages = (bytes.size() + kPageSize - 1) / kPageSize;
    size_ = (pages + 1) * kPageSize;
    area_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area_ == MAP_FAILED) {
      area_ = nullptr;
      return;
    }
    // The guard page follows the data pages, and the image is placed so its last byte is the last
    // accessible one.
    mprotect(area_ + pages * kPageSize, kPageSize, PROT_NONE);
    image_ = area_ + pages * kPageSize - bytes.size();
    memcpy(image_, bytes.data(), bytes.size());
  }
  ~GuardedImage() {
    if (area_ != nullptr) munmap(area_, size_);
  }
  GuardedImage(const GuardedImage&) = delete;
  GuardedImage& operator=(const GuardedImage&) = delete;
  const char* data() const { return image_; }

 private:
  static constexpr size_t kPageSize = 4096;
  char* area_ = nullptr;
  char* image_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

// A note whose memory size rounds up to 4 GiB cannot be mapped: its length does
// not fit a mapping request, and a request of length 0 would be a view into the
// caller's bytes from which the name is read past the image's end.
TEST_F(BufferMapper, NoteTooLargeToMapIsRefused) {
  ElfFixture f;
  const uint32_t len = static_cast<uint32_t>(f.bytes().size());
  const size_t i = f.add_note(0x2800, "uimg.dl.ver.2.0.0");
  // The note starts 10 bytes before the image's end, so its 29 file bytes reach 19 bytes past it,
  // into the guard page.
  f.phdr(i).p_offset = len - 10;
  f.phdr(i).p_filesz = 29;
  f.phdr(i).p_memsz = 0xFFFFFFFFu;
  const std::vector<uint8_t> bytes = f.bytes();
  ASSERT_EQ(bytes.size(), len);
  GuardedImage image(bytes);
  ASSERT_NE(image.data(), nullptr);

  EXPECT_EQ(_rtld_map_object("./note.so", image.data(), static_cast<int>(len)), nullptr);
  char text[80];
  snprintf(text, sizeof text, "mmap note failed (0xFFFFFFFF B) at 0x%X", len - 10);
  EXPECT_STREQ(dlerror(), text);
  EXPECT_EQ(hook_counts(), before_);
}

TEST_F(BufferMapper, FileOperationsOnTheImage) {
  char image[16] = "0123456789abcde";
  auto* ctx = static_cast<buf_ctx*>(rtld_malloc(sizeof(buf_ctx)));
  *ctx = {image, 16, 0};
  // The context pointer itself serves as the descriptor passed to every buf_ call.
  const int fd = static_cast<int>(reinterpret_cast<uintptr_t>(ctx));

  // Whence 0, 1 and 2 seek from the start, the current position and the end, and 3 is refused.
  // Offset 16, the end, is allowed. 17 and -1 fail and leave the position at 16. From the end, -6
  // gives 10, and +2 then gives 12.
  EXPECT_EQ(buf_lseek(fd, 16, 0), 16);
  EXPECT_EQ(buf_lseek(fd, 17, 0), -1);
  EXPECT_EQ(buf_lseek(fd, -1, 0), -1);
  EXPECT_EQ(ctx->pos, 16);
  EXPECT_EQ(buf_lseek(fd, -6, 2), 10);
  EXPECT_EQ(buf_lseek(fd, 2, 1), 12);
  EXPECT_EQ(buf_lseek(fd, 0, 3), -1);

  char out[8] = {};
  // From 12 only 4 bytes remain, "cde" and the image's terminator, so out reads "cde". The next
  // read at 16 returns 0.
  EXPECT_EQ(buf_read(fd, out, 8), 4u);
  EXPECT_STREQ(out, "cde");
  EXPECT_EQ(buf_read(fd, out, 8), 0u);

  // Requests inside the image return pointers into the caller's bytes, not copies.
  EXPECT_EQ(buf_mmap(nullptr, 4, 1, 1, fd, 0, fd), image);
  EXPECT_EQ(buf_mmap(nullptr, 4, 1, 1, fd, 3, fd), image + 3);
  EXPECT_EQ(buf_mprotect(image + 15, 1, 1, fd), 0);
  EXPECT_EQ(buf_munmap(image, 16, fd), 0);

  // A request past the image is a private copy with a zero tail, unmapped through the table.
  const HookCounts before_copy = hook_counts();
  // Offset 8 with length 4096 passes the image's end, so this is a copy holding 8 bytes followed
  // by zeros, counted as one live mapping.
  auto* copy = static_cast<char*>(buf_mmap(nullptr, 4096, 1, 1, fd, 8, fd));
  ASSERT_NE(copy, image + 8);
  EXPECT_EQ(memcmp(copy, "89abcde", 8), 0);
  EXPECT_EQ(copy[100], 0);
  EXPECT_EQ(hook_counts().live_mappings, before_copy.live_mappings + 1);
  EXPECT_EQ(buf_munmap(copy, 4096, fd), 0);
  EXPECT_EQ(hook_counts(), before_copy);

  // Anonymous requests and addresses outside the image go to the installed table.
  void* block = buf_mmap(nullptr, 4096, 3, SYS_MAP_ANONYMOUS, -1, 0, fd);
  ASSERT_NE(block, SYS_MAP_FAILED);
  EXPECT_EQ(hook_counts().live_mappings, before_copy.live_mappings + 1);
  EXPECT_EQ(buf_munmap(block, 4096, fd), 0);
  EXPECT_EQ(hook_counts(), before_copy);
  EXPECT_EQ(buf_mprotect(image + 16, 1, 1, fd), -1) << "outside the image: passed on (unaligned, refused)";

  EXPECT_EQ(buf_close(fd), 0);
  // buf_free(0) does nothing. buf_free(fd) releases the context, bringing the counts back to the
  // fixture's start.
  buf_free(0);
  buf_free(fd);
  EXPECT_EQ(hook_counts(), before_);
}

// ---------------------------------------------------------------- verification and image hooks

namespace {

// Shared by the logging verify hooks below: counters, the segments checked, the hash handed over,
// the value start returns and the segment number for which checkseg fails.
struct VerifyLog {
  int starts = 0, stops = 0;
  std::vector<int> segments;
  std::vector<uint8_t> hash;
  int hash_len = -1;
  bool hash_null = false;
  int fail_start = 0, fail_segment = -1;
} vlog;

// Checks that the header argument is one 4096-byte page starting with the ELF magic. It stores
// &vlog as the context so the later calls can check that the same context is passed through.
int log_verify_start(const char*, const void* header, int header_len, const void* hash, int hash_len, void** ctx) {
  ++vlog.starts;
  EXPECT_EQ(header_len, 4096);
  EXPECT_EQ(memcmp(header, ELFMAG, SELFMAG), 0);
  vlog.hash_null = hash == nullptr;
  vlog.hash_len = hash_len;
  if (hash != nullptr) vlog.hash.assign(static_cast<const uint8_t*>(hash), static_cast<const uint8_t*>(hash) + hash_len);
  *ctx = &vlog;
  return vlog.fail_start;
}
int log_verify_checkseg(void* ctx, int segnum, const void*, size_t) {
  EXPECT_EQ(ctx, &vlog);
  vlog.segments.push_back(segnum);
  return segnum == vlog.fail_segment ? 1 : 0;
}
int log_verify_stop(void* ctx) {
  EXPECT_EQ(ctx, &vlog);
  ++vlog.stops;
  return 0;
}

// Counts live mappings made through the image hooks, which otherwise forward to the sys_dl_
// defaults.
int image_maps = 0;
void* image_mmap(void* a, size_t l, int p, int fl, int fd, off_t o, int c) {
  ++image_maps;
  return sys_dl_mmap(a, l, p, fl, fd, o, c);
}
int image_munmap(void* a, size_t l, int c) {
  --image_maps;
  return sys_dl_munmap(a, l, c);
}
int image_mprotect(void* a, size_t l, int p, int c) { return sys_dl_mprotect(a, l, p, c); }

class HookedMapper : public Mapper {
 protected:
  // Both the verify trio and the image map trio are complete, so the table is accepted.
  void SetUp() override {
    vlog = VerifyLog{};
    DL_vtbl t = recording_hooks();
    t.verify_start = log_verify_start;
    t.verify_checkseg = log_verify_checkseg;
    t.verify_stop = log_verify_stop;
    t.ummap = image_mmap;
    t.umunmap = image_munmap;
    t.umprotect = image_mprotect;
    install(t);
  }
};

}  // namespace

// Without a hash segment, start gets a null hash of length 0, segment 0 is checked once and stop
// runs once.
TEST_P(HookedMapper, VerificationWithoutHashSegment) {
  ElfFixture f;
  Obj_Entry* obj = map(f, "v.so");
  ASSERT_NE(obj, nullptr) << dlerror();
  EXPECT_EQ(vlog.starts, 1);
  EXPECT_TRUE(vlog.hash_null);
  EXPECT_EQ(vlog.hash_len, 0);
  EXPECT_EQ(vlog.segments, (std::vector<int>{0}));
  EXPECT_EQ(vlog.stops, 1);
  _rtld_obj_free(obj);
  expect_released();
}

TEST_P(HookedMapper, HashSegmentIsHandedOverWithZeroTail) {
  ElfFixture f;
  std::vector<uint8_t> hash(0x20);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0x40 + i);
  f.put(0x2000, hash.data(), hash.size());
  f.put_string(0x2020, "not hash data");
  // The segment holds 0x20 file bytes and memsz 0x40. verify_start must get 0x40 bytes: the 0x20
  // hash bytes then zeros, never the "not hash data" text that follows in the file.
  f.add_phdr(make_phdr(0x6FFFFFF0u, 0x2000, 0, 0x20, 0x40, 0x02000000u | PF_R));
  Obj_Entry* obj = map(f, "h.so");
  ASSERT_NE(obj, nullptr) << dlerror();
  EXPECT_FALSE(vlog.hash_null);
  ASSERT_EQ(vlog.hash_len, 0x40);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), vlog.hash.begin()));
  for (int i = 0x20; i < 0x40; ++i) EXPECT_EQ(vlog.hash[i], 0) << i;
  _rtld_obj_free(obj);
  expect_released();
}

TEST_P(HookedMapper, VerificationFailuresReleaseEverything) {
  {
    SCOPED_TRACE("start");
    vlog = VerifyLog{};
    // A non-zero start result refuses the map, and stop is never called.
    vlog.fail_start = 5;
    ElfFixture f;
    EXPECT_EQ(map(f, "v.so"), nullptr);
    EXPECT_STREQ(dlerror(), "signature verify start failed for v.so");
    EXPECT_EQ(vlog.stops, 0);
    expect_released();
  }
  {
    SCOPED_TRACE("segment");
    _rtld_error_clear();
    vlog = VerifyLog{};
    // A failed segment check still calls stop once before the map is refused.
    vlog.fail_segment = 0;
    ElfFixture f;
    EXPECT_EQ(map(f, "v.so"), nullptr);
    EXPECT_STREQ(dlerror(), "segment 0 failed hash verification(0x3000 B)");
    EXPECT_EQ(vlog.stops, 1);
    expect_released();
  }
  {
    SCOPED_TRACE("segment 0 of an ignored type past the first page");
    _rtld_error_clear();
    vlog = VerifyLog{};
    ElfFixture f;
    // Puts a 200-byte header at offset 4000 first, ending at 4200 past the first page, and moves
    // the load and dynamic headers to the end. 0xC8 in the text is 200.
    Elf32_Phdr note = make_phdr(PT_NULL, 4000, 0, 200, 200);
    f.add_phdr(f.load());
    f.add_phdr(f.dynamic_phdr());
    f.load() = note;
    f.dynamic_phdr() = make_phdr(PT_NULL, 0, 0, 0, 0);
    EXPECT_EQ(map(f, "v.so"), nullptr);
    EXPECT_STREQ(dlerror(), "non-load segment 0 too big (0xC8 B) for v.so");
    expect_released();
  }
}

// Both image note names select uimg 2 and one mapping through image_mmap. Another note keeps the
// plain munmap: buf_munmap for a buffer, the table's munmap for a file. Freeing the object returns
// image_maps to 0.
TEST_P(HookedMapper, ImageNotesSelectTheImageMapper) {
  const struct {
    const char* name;
    uint32_t offset;
    int uimg;
  } cases[] = {{"uimg.dl.ver.1.0.0", 0x800, 2},
               {"uimg.dl.ver.2.0.0", 0x2800, 2},
               {"some.other.note", 0x800, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image_maps = 0;
    ElfFixture f;
    f.add_note(c.offset, c.name);
    Obj_Entry* obj = map(f, "n.so");
    ASSERT_NE(obj, nullptr) << dlerror();
    EXPECT_EQ(obj->uimg, c.uimg);
    EXPECT_EQ(image_maps, c.uimg == 2 ? 1 : 0);
    const dl_munmap_fn plain = GetParam() == Source::Buffer ? buf_munmap : table_.munmap;
    EXPECT_EQ(obj->mapbases[0].munmap, c.uimg == 2 ? image_munmap : plain);
    _rtld_obj_free(obj);
    EXPECT_EQ(image_maps, 0);
    expect_released();
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, HookedMapper, ::testing::Values(Source::File, Source::Buffer), source_name);
