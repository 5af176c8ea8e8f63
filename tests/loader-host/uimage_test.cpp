// Image mode 2: an object whose note names the uimage format is mapped, protected
// and released through the host's uimage mapper, from files and from buffers,
// and is refused when the host has no uimage mapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_support.h"
#include "segmented_image.h"

namespace {

// The handle is used directly as the loader's object record, so tests can read uimg and mapbases
// from it.
Obj_Entry* record_of(void* handle) { return static_cast<Obj_Entry*>(handle); }

// storage is owned by the caller, so the bytes given to dlopenbuf stay alive until the caller's
// scope ends.
void* open_dep(bool buffer, std::vector<uint8_t>& storage, const std::vector<uint8_t>& image) {
  host::LoaderCall call;
  if (!buffer) return dlopen(write_file("libhost_uimg_dep.so", image).c_str(), RTLD_NOW);
  storage = image;
  return dlopenbuf("libhost_uimg_dep.so", reinterpret_cast<const char*>(storage.data()),
                   static_cast<int>(storage.size()), RTLD_NOW);
}

}  // namespace

class HostUimageMapper : public ::testing::TestWithParam<bool> {};

TEST_P(HostUimageMapper, BlockComesFromTheUimageMapperAndGoesBackToIt) {
  start_loader(host::plain_table());
  Leftovers leftovers;
  // Counters are snapshotted before the open so that the expectations below are differences.
  const host::Counters before = host::counters();
  std::vector<uint8_t> storage;
  void* h = open_dep(GetParam(), storage, read_file(object_path("libhost_uimg_dep.so")));
  ASSERT_NE(h, nullptr) << error_text();
  Obj_Entry* obj = record_of(h);
  EXPECT_EQ(obj->uimg, 2);
  EXPECT_TRUE(host::in_uimage_block(obj->mapbases[0].mapbase_x));
  const host::Counters opened = host::counters();
  EXPECT_EQ(opened.ummaps - before.ummaps, 1);
  // The live mapping count returns to its earlier value, showing that the object's memory is held
  // only by the uimage block.
  EXPECT_EQ(opened.live_mappings, before.live_mappings) << "no block from the plain mapper stays";
  // The final protection of each segment went through umprotect: text without write.
  const std::vector<int> prots = host::umprotect_calls();
  // umprotect is called once per segment.
  EXPECT_EQ(static_cast<int>(prots.size()), obj->nsegs);
  bool saw_text = false;
  // At least one segment must end up readable and executable.
  for (int p : prots) saw_text |= p == (RTLD_PROT_READ | RTLD_PROT_EXEC);
  EXPECT_TRUE(saw_text);

  auto value = reinterpret_cast<int (*)()>(dlsym(h, "uimg_dep_value"));
  ASSERT_NE(value, nullptr) << error_text();
  EXPECT_EQ(value(), 42);
  int mode = -1;
  // Info request 1 writes the image mode, which must agree with obj->uimg.
  EXPECT_EQ(dlinfo(h, 1, &mode), 0);
  EXPECT_EQ(mode, 2);

  EXPECT_EQ(dlclose(h), 0);
  // Closing returns the block through exactly one umunmap.
  EXPECT_EQ(host::counters().umunmaps - before.umunmaps, 1);
  EXPECT_TRUE(leftovers.none());
}

TEST_P(HostUimageMapper, WithoutAUimageMapperTheObjectIsRefused) {
  DL_vtbl table = host::plain_table();
  // All three uimage hooks are cleared, so the loader sees no uimage mapper at all.
  table.ummap = nullptr;
  table.umunmap = nullptr;
  table.umprotect = nullptr;
  start_loader(table);
  Leftovers leftovers;
  std::vector<uint8_t> storage;
  EXPECT_EQ(open_dep(GetParam(), storage, read_file(object_path("libhost_uimg_dep.so"))), nullptr);
  EXPECT_EQ(error_text(), "uimage v2 not supported");
  EXPECT_TRUE(leftovers.none());
}

TEST_P(HostUimageMapper, SignedUimageStreamsIntoTheUimageBlock) {
  // The full table with streaming verification, fed a signed copy of the same object.
  start_loader(host::full_table());
  Leftovers leftovers;
  std::vector<uint8_t> storage;
  void* h = open_dep(GetParam(), storage, signed_object("libhost_uimg_dep.so"));
  ASSERT_NE(h, nullptr) << error_text();
  EXPECT_EQ(record_of(h)->uimg, 2);
  EXPECT_TRUE(host::in_uimage_block(record_of(h)->mapbases[0].mapbase_x));
  const host::Verification v = host::last_verification();
  EXPECT_EQ(v.checked, v.signed_segments);
  // A nonzero stream_inits count shows the signed segments were hashed on their way into the
  // uimage block.
  EXPECT_GT(host::counters().stream_inits, 0);
  auto value = reinterpret_cast<int (*)()>(dlsym(h, "uimg_dep_value"));
  ASSERT_NE(value, nullptr) << error_text();
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(dlclose(h), 0);
  EXPECT_TRUE(leftovers.none());
}

// Parameter false opens from a file and true from a buffer, named "File" and "Buffer".
INSTANTIATE_TEST_SUITE_P(Sources, HostUimageMapper, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Buffer" : "File"; });
