// Streaming verification over segments below, at and above the 16384-byte chunk,
// in maps posted to the pool and in maps run on the opening thread, with pools
// of one or more workers and collects that return all at once or one at a time.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "segmented_image.h"
#include "signature.h"

// 1 once the readers' lock has been initialised.
extern "C" std::atomic<int> mt_mtx_init_done;

namespace {

// Segment sizes in the first test are picked just below, at and just above this value, so that
// both the single-read path and the reader-job path are exercised.
constexpr uint32_t kChunk = RTLD_STREAM_CHUNK;

// One loader configuration per test instance: the pool's base worker count and whether collects
// return results one at a time.
struct PoolShape {
  int workers;
  bool one_at_a_time;
};

class HostStreaming : public ::testing::TestWithParam<PoolShape> {
 protected:
  // The pool shape goes into host::config before the table is built and before start_loader runs,
  // so each instance runs against a loader started with its own shape.
  void SetUp() override {
    host::config().base_workers = GetParam().workers;
    host::config().collect_one_at_a_time = GetParam().one_at_a_time;
    table_ = host::full_table();
    start_loader(table_);
  }

  // Posted: the map itself runs as a job. Direct: on this thread, jobs per segment.
  Obj_Entry* map(const std::string& name, const std::vector<uint8_t>& image, bool posted, bool buffer) {
    host::LoaderCall call;
    // Clearing the error and the message log first means error_text() and host::has_message()
    // later see only what this map produced.
    _rtld_error_clear();
    host::clear_messages();
    if (buffer) {
      // The image is copied into a fixture member, so the buffer handed to the loader stays alive
      // for the whole test and not just for this call.
      buffer_ = image;
      if (posted) return _rtld_map_object(name.c_str(), reinterpret_cast<const char*>(buffer_.data()),
                                          static_cast<int>(buffer_.size()));
      ADD_FAILURE() << "direct maps read files";
      return nullptr;
    }
    // In file mode the image is written out first, and the loader is given only the path.
    const std::string path = write_file(name, image);
    if (posted) return _rtld_map_object(path.c_str(), nullptr, 0);
    // Direct maps pass the fixture's own table by address, which is why table_ lives in the
    // fixture.
    return _rtld_map_object_ex(path.c_str(), &table_, 0, nullptr);
  }

  DL_vtbl table_{};
  std::vector<uint8_t> buffer_;
};

// Builds the instance suffix. For example, {3, true} gives "Workers3OneAtATime".
std::string shape_name(const ::testing::TestParamInfo<PoolShape>& info) {
  return "Workers" + std::to_string(info.param.workers) + (info.param.one_at_a_time ? "OneAtATime" : "AllAtOnce");
}

// Every segment holds its file bytes and zeros after them.
void expect_loaded(const Obj_Entry* obj, const SegmentedImage& image, const std::vector<uint8_t>& file) {
  // Every PT_LOAD p_vaddr is taken as an offset from this first map base.
  const caddr_t base = obj->mapbases[0].mapbase_x;
  for (uint32_t i = 0; i < image.phdr_count(); ++i) {
    const Elf32_Phdr& ph = image.phdr(i);
    if (ph.p_type != PT_LOAD) continue;
    EXPECT_EQ(memcmp(base + ph.p_vaddr, file.data() + ph.p_offset, ph.p_filesz), 0) << "segment " << i;
    // ASSERT leaves the function at the first nonzero tail byte, so one bad segment reports once
    // instead of once per byte.
    for (uint32_t z = ph.p_filesz; z < ph.p_memsz; ++z) ASSERT_EQ(base[ph.p_vaddr + z], 0) << "segment " << i;
  }
}

}  // namespace

TEST_P(HostStreaming, SegmentsAroundTheChunkSizeArriveWholeAndVerified) {
  // Three listed sizes are kChunk or more (kChunk, kChunk + 1 and 3 * kChunk + 5), which is where
  // the reader_posts delta of 3 below comes from.
  const std::vector<SegmentSpec> specs = {{0}, {1, 100}, {kChunk - 1}, {kChunk}, {kChunk + 1}, {3 * kChunk + 5, 7}};
  const SegmentedImage image(specs);
  const std::vector<uint8_t> file = sign_image(image.bytes(), host::config().key);

  struct Way {
    const char* what;
    bool posted, buffer;
  };
  // Direct buffer maps are left out because map() refuses that combination.
  for (const Way& way : {Way{"posted file map", true, false}, Way{"posted buffer map", true, true},
                         Way{"direct file map", false, false}}) {
    SCOPED_TRACE(way.what);
    // A fresh Leftovers on each pass checks each way of mapping on its own.
    Leftovers leftovers;
    const host::Counters before = host::counters();
    // Streamed byte totals are cleared so that each segment's total counts only this map.
    host::clear_streamed_bytes();
    Obj_Entry* obj = map("sizes.so", file, way.posted, way.buffer);
    ASSERT_NE(obj, nullptr) << error_text();
    expect_loaded(obj, image, file);
    EXPECT_EQ(mt_mtx_init_done.load(), 1);

    const host::Counters after = host::counters();
    // Counters are compared as before/after differences, so earlier passes through the loop do not
    // affect the expected counts.
    EXPECT_EQ(after.reader_posts - before.reader_posts, 3) << "a reader for each segment of a chunk or more";
    EXPECT_EQ(after.stream_inits - before.stream_inits, 7) << "one hash per loadable segment";
    const std::map<uint32_t, uint64_t> streamed = host::streamed_bytes();
    for (size_t n = 0; n < specs.size(); ++n) {
      const uint32_t index = SegmentedImage::phdr_index(n);
      // Every segment is hashed, an empty one with a stream call of 0 bytes.
      const auto it = streamed.find(index);
      ASSERT_NE(it, streamed.end()) << "segment " << index;
      // The bytes streamed for a segment add up to its file size across all chunk reads. For
      // example, the largest segment totals 3 * kChunk + 5.
      EXPECT_EQ(it->second, specs[n].filesz) << "segment " << index;
    }
    const host::Verification v = host::last_verification();
    EXPECT_EQ(v.checked, v.signed_segments);
    // Two signed entries beyond the listed segments are expected, matching the two program headers
    // that come before them.
    EXPECT_EQ(v.signed_segments.size(), specs.size() + 2);
    _rtld_obj_free(obj);
    EXPECT_TRUE(leftovers.none());
  }
}

TEST_P(HostStreaming, FailedSegmentIsNamedByItsPostingNumber) {
  // Program header 0 is PT_PHDR and 1 the header page: the first listed segment is
  // program header 2 and the second job posted.
  const SegmentedImage image({{100}, {kChunk + 50}, {300}});
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("tampered segment " + std::to_string(n));
    std::vector<uint8_t> file = sign_image(image.bytes(), host::config().key);
    // Flips one bit five bytes into segment n's file data, after signing, so that only that
    // segment's hash fails to match.
    file.at(image.phdr(SegmentedImage::phdr_index(n)).p_offset + 5) ^= 1;
    Leftovers leftovers;
    EXPECT_EQ(map("bad.so", file, true, false), nullptr);
    EXPECT_EQ(error_text(), "Streaming Hash Finalize error");
    // Listed segment n is posted as job n + 1, so tampering the first listed segment (n = 0) must
    // report "Segment [1]".
    const std::string text = "Segment [" + std::to_string(n + 1) + "] failed streamed SigVerify for bad.so";
    EXPECT_TRUE(host::has_message(text)) << text;
    EXPECT_TRUE(leftovers.none());
  }
}

TEST_P(HostStreaming, ConcurrentMapsShareTheReaderLock) {
  const SegmentedImage image({{kChunk * 2 + 3}, {5000}, {kChunk}});
  const std::vector<uint8_t> file = sign_image(image.bytes(), host::config().key);
  std::vector<std::string> paths;
  // Four paths with identical bytes, so each thread maps its own file.
  for (int i = 0; i < 4; ++i) paths.push_back(write_file("concurrent" + std::to_string(i) + ".so", file));

  Leftovers leftovers;
  std::vector<Obj_Entry*> objs(paths.size(), nullptr);
  {
    host::LoaderCall call;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i)
      threads.emplace_back([&, i] { objs[i] = _rtld_map_object(paths[i].c_str(), nullptr, 0); });
    for (std::thread& t : threads) t.join();
  }
  for (Obj_Entry* obj : objs) {
    ASSERT_NE(obj, nullptr) << error_text();
    expect_loaded(obj, image, file);
    _rtld_obj_free(obj);
  }
  EXPECT_TRUE(leftovers.none());
}

// Both worker counts are crossed with both collect styles, giving four instances of every test.
INSTANTIATE_TEST_SUITE_P(Pools, HostStreaming,
                         ::testing::Values(PoolShape{1, false}, PoolShape{1, true}, PoolShape{3, false},
                                           PoolShape{3, true}),
                         shape_name);
