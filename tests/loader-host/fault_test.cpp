// Injected failures of seek, read, post and collect at every call of a map, in
// posted and direct maps, from files and buffers, with several pool shapes and
// many rounds: each map fails with its text (or, for a reader that could not be
// posted, succeeds by reading on the job's own thread), no hook is called after
// the map returned, and everything it used is given back.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_support.h"
#include "segmented_image.h"
#include "signature.h"

namespace {

constexpr uint32_t kChunk = RTLD_STREAM_CHUNK;

enum class Kind { Lseek, Read, Post, Collect };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Lseek: return "Lseek";
    case Kind::Read: return "Read";
    case Kind::Post: return "Post";
    case Kind::Collect: return "Collect";
  }
  return "";
}

host::Faults faults_for(Kind kind, int n) {
  host::Faults f;
  switch (kind) {
    case Kind::Lseek: f.lseek = n; break;
    case Kind::Read: f.read = n; break;
    case Kind::Post: f.post = n; break;
    case Kind::Collect: f.collect = n; break;
  }
  return f;
}

bool fired(Kind kind, const host::Fired& f) {
  switch (kind) {
    case Kind::Lseek: return f.lseek;
    case Kind::Read: return f.read;
    case Kind::Post: return f.post;
    case Kind::Collect: return f.collect;
  }
  return false;
}

// The texts a failure of each kind may leave as the first error of the map.
std::vector<std::string> texts_for(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::Lseek: return {"lseek failed (0x"};
    case Kind::Read: return {"read failed (0x"};
    case Kind::Post: return {"ERROR POSTING MAP OBJECT for " + name, "par Post streaming request failed for " + name};
    case Kind::Collect:
      return {"Collecting call_map_object failed for " + name, "Error collecting mt_verify_seg threads",
              "Collecting read thread failed"};
  }
  return {};
}

bool starts_with_any(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes)
    if (text.compare(0, p.size(), p) == 0) return true;
  return false;
}

class HostInjectedFailures : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    table_ = host::full_table();
    start_loader(table_);
  }
  DL_vtbl table_{};
};

}  // namespace

TEST_P(HostInjectedFailures, EveryCallFailsCleanlyInEveryPoolShape) {
  const Kind kind = GetParam();
  // Below, at and well above one chunk, so that both reading paths run.
  const SegmentedImage image({{100, 20}, {kChunk}, {2 * kChunk + 5}});
  const std::vector<uint8_t> file = sign_image(image.bytes(), host::config().key);
  const std::string path = write_file("faulty.so", file);
  // The posted map names the object as the caller did; the mapper without "./".
  std::vector<std::string> texts = texts_for(kind, "faulty.so");
  for (const std::string& t : texts_for(kind, "./faulty.so")) texts.push_back(t);

  struct Shape {
    int workers;
    bool one_at_a_time;
  };
  const bool file_only = kind == Kind::Lseek || kind == Kind::Read;
  int failures_seen = 0, reader_fallbacks = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Shape shape : {Shape{1, false}, Shape{2, true}, Shape{4, false}}) {
      host::config().base_workers = shape.workers;
      host::config().collect_one_at_a_time = shape.one_at_a_time;
      for (int way = 0; way < (file_only ? 2 : 3); ++way) {
        // 0: posted file map, 1: direct file map, 2: posted buffer map.
        for (int n = 1; n <= 10; ++n) {
          SCOPED_TRACE("round " + std::to_string(round) + " workers " + std::to_string(shape.workers) + " way " +
                       std::to_string(way) + " call " + std::to_string(n));
          Leftovers leftovers;
          _rtld_error_clear();
          host::inject(faults_for(kind, n));
          Obj_Entry* obj;
          {
            host::LoaderCall call;
            if (way == 0) {
              obj = _rtld_map_object(path.c_str(), nullptr, 0);
            } else if (way == 1) {
              obj = _rtld_map_object_ex(path.c_str(), &table_, 0, nullptr);
            } else {
              obj = _rtld_map_object("faulty.so", reinterpret_cast<const char*>(file.data()),
                                     static_cast<int>(file.size()));
            }
          }
          const host::Fired f = host::fired();
          host::inject({});
          if (!fired(kind, f)) {
            EXPECT_NE(obj, nullptr) << error_text();
          } else if (f.post_was_reader) {
            // The job read the segment itself.
            EXPECT_NE(obj, nullptr) << error_text();
            ++reader_fallbacks;
          } else {
            ++failures_seen;
            EXPECT_EQ(obj, nullptr);
            EXPECT_TRUE(starts_with_any(error_text(), texts)) << error_text();
          }
          if (obj != nullptr) {
            const caddr_t base = obj->mapbases[0].mapbase_x;
            for (size_t s = 0; s < 3; ++s) {
              const Elf32_Phdr& ph = image.phdr(SegmentedImage::phdr_index(s));
              EXPECT_EQ(memcmp(base + ph.p_vaddr, file.data() + ph.p_offset, ph.p_filesz), 0);
            }
            _rtld_obj_free(obj);
          }
          ASSERT_TRUE(leftovers.none());
        }
      }
    }
  }
  EXPECT_GT(failures_seen, 0);
  if (kind == Kind::Post) EXPECT_GT(reader_fallbacks, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostInjectedFailures,
                         ::testing::Values(Kind::Lseek, Kind::Read, Kind::Post, Kind::Collect), kind_name);

// A reader that fails must fail its segment, even when the host's hash would
// accept whatever bytes the block holds (here: an unsigned object accepted by
// configuration, so finalize judges nothing).
TEST(HostReaderFailures, FailTheSegmentWhateverTheHashSays) {
  host::config().require_signature = false;
  DL_vtbl table = host::full_table();
  start_loader(table);
  struct Case {
    const char* what;
    uint32_t filesz;
    bool seek;             // else a short read
    uint32_t chunk_offset; // where in the segment the failing read starts
    const char* text;
  };
  const Case cases[] = {
      {"small segment, failed seek", 100, true, 0, "lseek failed (0x"},
      {"small segment, short read", 100, false, 0, "read failed (0x"},
      {"posted reader, failed seek", 3 * kChunk, true, 0, "lseek failed (0x"},
      {"posted reader, short second chunk", 3 * kChunk, false, kChunk, "read failed (0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentedImage image({{c.filesz}});
    const std::string path = write_file("unsigned.so", image.bytes());
    const uint32_t offset = image.phdr(SegmentedImage::phdr_index(0)).p_offset;
    Leftovers leftovers;
    _rtld_error_clear();
    host::Faults faults;
    if (c.seek) faults.lseek_to = offset;
    else faults.read_at = offset + c.chunk_offset;
    host::inject(faults);
    Obj_Entry* obj;
    {
      host::LoaderCall call;
      obj = _rtld_map_object_ex(path.c_str(), &table, 0, nullptr);
    }
    EXPECT_TRUE(host::fired().lseek || host::fired().read);
    host::inject({});
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(error_text().rfind(c.text, 0), 0u) << error_text();
    if (obj != nullptr) _rtld_obj_free(obj);
    EXPECT_TRUE(leftovers.none());
  }
}
