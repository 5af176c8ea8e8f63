// Signed objects under the host's own scheme: accepted with every signed part
// checked, and every tampered part (ELF header, program header 0, each loadable
// segment, its signature entry), a wrong key or a missing signature refused with
// the mapper's texts. Run with segment-by-segment checks on the opening thread
// and with streaming verification on the worker pool, from files and buffers.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_support.h"
#include "segmented_image.h"
#include "signature.h"

namespace {

enum class Mode { SegmentChecks, Streaming };
enum class Source { File, Buffer };
using Setup = std::tuple<Mode, Source>;

std::string setup_name(const ::testing::TestParamInfo<Setup>& info) {
  return std::string(std::get<0>(info.param) == Mode::Streaming ? "Streaming" : "SegmentChecks") +
         (std::get<1>(info.param) == Source::File ? "File" : "Buffer");
}

constexpr unsigned kTableSum = 0x5a * 40000 - 2 * 0x5a + 1 + 2;

Elf32_Phdr phdr_of(const std::vector<uint8_t>& image, unsigned i) {
  return elf_phdr_of(image, elf_header_of(image), i);
}

class HostSignedObjects : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    start_loader(mode() == Mode::Streaming ? host::full_table() : host::table_without_streaming());
  }

  Mode mode() const { return std::get<0>(GetParam()); }

  // Opens an image under `name`; the name the mapper shows in its messages.
  void* open(const std::string& name, const std::vector<uint8_t>& image) {
    host::LoaderCall call;
    host::clear_messages();
    if (std::get<1>(GetParam()) == Source::File) return dlopen(write_file(name, image).c_str(), RTLD_NOW);
    buffer_ = image;
    return dlopenbuf(name.c_str(), reinterpret_cast<const char*>(buffer_.data()), static_cast<int>(buffer_.size()),
                     RTLD_NOW);
  }

  std::vector<uint8_t> buffer_;
};

}  // namespace

TEST_P(HostSignedObjects, AcceptedWithEverySignedPartChecked) {
  Leftovers leftovers;
  const std::vector<uint8_t> image = signed_object("libhost_app.so");
  void* h = open("app.so", image);
  ASSERT_NE(h, nullptr) << error_text();

  const host::Verification v = host::last_verification();
  EXPECT_EQ(v.name, "app.so");
  EXPECT_FALSE(v.signed_segments.empty());
  EXPECT_EQ(v.checked, v.signed_segments) << "every signed segment was checked";
  EXPECT_EQ(v.signed_segments.count(0), 1u) << "program header 0 is checked from the first page";

  auto table_sum = reinterpret_cast<unsigned (*)()>(dlsym(h, "app_table_sum"));
  auto call = reinterpret_cast<int (*)()>(dlsym(h, "app_call"));
  ASSERT_NE(table_sum, nullptr);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(table_sum(), kTableSum) << "the multi-chunk segment arrived whole";
  EXPECT_EQ(call(), 42);

  const host::Counters c = host::counters();
  if (mode() == Mode::Streaming) {
    EXPECT_GE(c.reader_posts, 1) << "the large segment was read by a posted reader";
    EXPECT_EQ(c.checksegs, 1) << "only program header 0 goes through verify_checkseg";
  } else {
    EXPECT_EQ(c.posts, 0);
    EXPECT_EQ(c.stream_inits, 0);
  }
  EXPECT_EQ(dlclose(h), 0);
  EXPECT_TRUE(leftovers.none());
}

TEST_P(HostSignedObjects, EveryTamperedPartIsRefusedWithItsText) {
  const std::vector<uint8_t> good = signed_object("libhost_app.so");
  const Elf32_Ehdr eh = elf_header_of(good);
  const bool streaming = mode() == Mode::Streaming;

  struct Case {
    std::string what;
    std::function<void(std::vector<uint8_t>&)> tamper;
    std::string error;    // dlerror text
    std::string message;  // also sent to the msg slot ("" when only the error)
  };
  std::vector<Case> cases;
  const std::string name = "tampered.so";
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>& b) { b.at(at) ^= 0x40; }; };

  cases.push_back({"ELF header (e_flags)", flip(offsetof(Elf32_Ehdr, e_flags)),
                   "signature verify start failed for " + name, ""});
  const Elf32_Phdr ph0 = phdr_of(good, 0);
  ASSERT_EQ(ph0.p_type, static_cast<uint32_t>(PT_PHDR));
  char text[256];
  snprintf(text, sizeof text, "segment 0 failed signature verification (0x%X B) for %s", ph0.p_filesz,
           name.c_str());
  cases.push_back({"program header 0 (p_paddr)", flip(eh.e_phoff + offsetof(Elf32_Phdr, p_paddr)), text, ""});

  int load_ordinal = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const Elf32_Phdr ph = phdr_of(good, i);
    if (ph.p_type != PT_LOAD) continue;
    std::string error, message;
    if (streaming) {
      error = "Streaming Hash Finalize error";
      snprintf(text, sizeof text, "Segment [%d] failed streamed SigVerify for %s", load_ordinal, name.c_str());
      message = text;
    } else {
      snprintf(text, sizeof text, "segment %u failed hash verification(0x%X B)", i, ph.p_filesz);
      error = text;
    }
    // The last byte of the segment: past the headers even for the first one.
    cases.push_back({"load segment " + std::to_string(i), flip(ph.p_offset + ph.p_filesz - 1), error, message});
    cases.push_back({"signature entry of segment " + std::to_string(i),
                     flip(signature_entry_offset(good, i) + offsetof(SignatureEntry, digest)), error, message});
    ++load_ordinal;
  }
  ASSERT_GE(load_ordinal, 3);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Leftovers leftovers;
    std::vector<uint8_t> bad = good;
    c.tamper(bad);
    EXPECT_EQ(open(name, bad), nullptr);
    EXPECT_EQ(error_text(), c.error);
    if (!c.message.empty()) EXPECT_TRUE(host::has_message(c.message)) << c.message;
    EXPECT_TRUE(leftovers.none());
  }
}

TEST_P(HostSignedObjects, WrongKeyOrNoSignatureIsRefused) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> images = {
      {"other key", signed_object("libhost_app.so", HashKey{1, 2})},
      {"unsigned", read_file(object_path("libhost_app.so"))},
  };
  for (const auto& [what, image] : images) {
    SCOPED_TRACE(what);
    Leftovers leftovers;
    EXPECT_EQ(open("refused.so", image), nullptr);
    EXPECT_EQ(error_text(), "signature verify start failed for refused.so");
    EXPECT_TRUE(leftovers.none());
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, HostSignedObjects,
                         ::testing::Combine(::testing::Values(Mode::SegmentChecks, Mode::Streaming),
                                            ::testing::Values(Source::File, Source::Buffer)),
                         setup_name);

// A second name of a loaded file gives its object, whether maps run on the opening
// thread or are posted to the pool: the second map stops once it has the file
// open, before anything is verified, streamed or mapped.
class HostFileIdentity : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    start_loader(GetParam() == Mode::Streaming ? host::full_table() : host::table_without_streaming());
  }
};

TEST_P(HostFileIdentity, ASecondNameOfALoadedFileGivesItsObject) {
  Leftovers leftovers;
  const std::string path = write_file("libhost_identity.so", signed_object("libhost_app.so"));
  void* handle = nullptr;
  {
    host::LoaderCall call;
    handle = dlopen(path.c_str(), RTLD_NOW);
  }
  ASSERT_NE(handle, nullptr) << error_text();
  const host::Counters first = host::counters();
  const std::string full = std::filesystem::absolute(path).string();
  {
    host::LoaderCall call;
    EXPECT_EQ(dlopen(full.c_str(), RTLD_NOW), handle) << error_text();
  }
  const host::Counters second = host::counters();
  EXPECT_EQ(second.verify_starts, first.verify_starts);
  EXPECT_EQ(second.reader_posts, first.reader_posts);
  EXPECT_EQ(second.live_mappings, first.live_mappings);
  EXPECT_EQ(static_cast<Obj_Entry*>(handle)->dl_refcount, 2);
  {
    host::LoaderCall call;
    EXPECT_EQ(dlclose(handle), 0);
    EXPECT_EQ(dlclose(handle), 0);
  }
  EXPECT_TRUE(leftovers.none());
}

INSTANTIATE_TEST_SUITE_P(Setups, HostFileIdentity, ::testing::Values(Mode::SegmentChecks, Mode::Streaming),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param == Mode::Streaming ? "Streaming" : "SegmentChecks");
                         });

// _rtld_load_object_ex maps through the caller's file functions, digests and
// binds at once; with nosig it calls no verification or streaming hook even
// though the installed table has them. The object is on no list, so it is one
// bound to itself first.
TEST(HostLoadObjectEx, MapsThroughTheCallersFunctionsWithOrWithoutSignatures) {
  start_loader(host::full_table());
  map_object_fns fns = host::file_functions();
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    int nosig;
    bool accepted;
  };
  std::vector<uint8_t> tampered = signed_object("libhost_app_symbolic.so");
  tampered.at(tampered.size() / 3) ^= 0x10;
  const Case cases[] = {
      {"unsigned, nosig", read_file(object_path("libhost_app_symbolic.so")), 1, true},
      {"signed, checked", signed_object("libhost_app_symbolic.so"), 0, true},
      {"tampered, checked", tampered, 0, false},
      {"unsigned, checked", read_file(object_path("libhost_app_symbolic.so")), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_file("direct.so", c.image);
    Leftovers leftovers;
    const host::Counters before = host::counters();
    Obj_Entry* obj = reinterpret_cast<Obj_Entry*>(0x1);
    Elf32_Addr entry = 0x5;
    int result;
    {
      host::LoaderCall call;
      result = _rtld_load_object_ex(path.c_str(), &fns, 0, c.nosig, &obj, &entry);
    }
    const host::Counters after = host::counters();
    if (c.nosig) {
      EXPECT_EQ(after.verify_starts, before.verify_starts);
      EXPECT_EQ(after.stream_inits, before.stream_inits);
    } else {
      EXPECT_EQ(after.verify_starts, before.verify_starts + 1);
    }
    if (!c.accepted) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(obj, reinterpret_cast<Obj_Entry*>(0x1)) << "nothing written on failure";
      EXPECT_EQ(entry, 0x5u);
      EXPECT_TRUE(leftovers.none());
      continue;
    }
    ASSERT_EQ(result, 0) << error_text();
    EXPECT_EQ(entry, static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(obj->entry)));
    EXPECT_EQ(obj->dl_refcount, 0);
    EXPECT_EQ(obj->refcount, 0);
    // Bound at once against the image, without any list.
    auto call = reinterpret_cast<int (*)()>(brisco_dlsym(obj, "app_call"));
    ASSERT_NE(call, nullptr) << error_text();
    EXPECT_EQ(call(), 42);
    if (!c.nosig) {
      const host::Verification v = host::last_verification();
      EXPECT_EQ(v.checked, v.signed_segments);
    }
    _rtld_obj_free(obj);
    EXPECT_TRUE(leftovers.none());
  }
}
