// The rights model and the protection side by side: for each layout of segments
// in a block of fresh memory, the loader's protection gives the segments their
// rights, and for every page of the block what the model says the page keeps
// (the answer every check made at the open relies on) must be what a read and a
// write of that page show.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>

#include <string>
#include <vector>

#include "rtld.h"
#include "rtld_internal.h"
#include "sys_layer.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kBlockPages = 6;
constexpr int R = RTLD_PROT_READ, W = RTLD_PROT_WRITE, X = RTLD_PROT_EXEC;

sigjmp_buf probe_jump;

void on_fault(int) { siglongjmp(probe_jump, 1); }

// Whether a read (or a write) of the byte at `p` goes through.
bool access_passes(volatile char* p, bool write) {
  struct sigaction fault {}, old_segv{}, old_bus{};
  fault.sa_handler = on_fault;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGSEGV, &fault, &old_segv);
  sigaction(SIGBUS, &fault, &old_bus);
  bool passed = false;
  if (sigsetjmp(probe_jump, 1) == 0) {
    if (write)
      *p = 0;
    else
      (void)*p;
    passed = true;
  }
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return passed;
}

struct Segment {
  uint32_t offset;  // from the block's start
  uint32_t memsz;
  int rights;
};

struct Layout {
  const char* what;
  std::vector<Segment> segments;  // in table order
  bool protects;                  // false: a protect call is refused, the open fails
};

std::string rights_text(bool read, bool write) { return std::string(read ? "r" : "-") + (write ? "w" : "-"); }

}  // namespace

TEST(Protection, WhatTheModelSaysAPageKeepsIsWhatAccessesShow) {
  const Layout layouts[] = {
      {"text, read-only data, data and zero fill", {{0, 0x1000, R | X}, {0x1000, 0x1000, R}, {0x2000, 0x1800, R | W}},
       true},
      {"an empty read-only segment off a page boundary after one without rights",
       {{0, 0x1000, R}, {0x1000, 0x1000, 0}, {0x1010, 0, R}}, true},
      {"an empty read-write segment off a page boundary after a read-only one",
       {{0x1000, 0x2000, R}, {0x2800, 0, R | W}}, true},
      {"an empty read-write segment on a page boundary", {{0x1000, 0x1000, 0}, {0x1000, 0, R | W}}, true},
      {"an empty segment first", {{0x2010, 0, R}, {0x2000, 0x1000, 0}}, true},
      {"an empty segment past every other", {{0, 0x2000, R}, {0x4010, 0, 0}}, true},
      {"overlapping segments: the later one decides", {{0, 0x3000, R}, {0x1000, 0x1000, R | W}}, true},
      {"overlapping, the later one without rights", {{0, 0x3000, R | W}, {0x1000, 0x800, 0}}, true},
      {"a read-write segment sharing a page with a read-only one", {{0x1000, 0x1800, R | W}, {0x2000, 0x800, R}},
       true},
      {"a read-write segment off a page boundary, alone in its pages", {{0, 0x1000, R}, {0x1800, 0x100, R | W}},
       true},
      {"a read-write segment off a page boundary, after a read-only page it reaches",
       {{0x2000, 0x1000, R}, {0x1800, 0x100, R | W}}, false},
      {"a read-only segment off a page boundary", {{0x1800, 0x1000, R}}, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    void* mapped = sys_dl_mmap(nullptr, kBlockPages * kPage, R | W, SYS_MAP_ANONYMOUS, -1, 0, 0);
    ASSERT_NE(mapped, SYS_MAP_FAILED);
    auto* block = static_cast<char*>(mapped);
    std::vector<seg_info> segs;
    for (const Segment& s : layout.segments)
      segs.push_back({block + s.offset, s.memsz, s.rights, sys_dl_mprotect, 0});
    Obj_Entry obj{};
    obj.segs = segs.data();
    obj.nsegs = static_cast<int32_t>(segs.size());

    EXPECT_EQ(rtld_protect_segments(&obj) == 0, layout.protects);
    if (layout.protects) {
      for (uint32_t page = 0; page < kBlockPages; ++page) {
        char* at = block + page * kPage;
        const std::string model =
            rights_text(rtld_range_allows(&obj, at, 1, R), rtld_range_allows(&obj, at, 1, W));
        const std::string shown = rights_text(access_passes(at, false), access_passes(at, true));
        EXPECT_EQ(model, shown) << "page " << page;
        // A range over several pages keeps a right only when each of them does.
        if (page > 0)
          EXPECT_EQ(rtld_range_allows(&obj, at - 1, 2, R),
                    rtld_range_allows(&obj, at - 1, 1, R) && rtld_range_allows(&obj, at, 1, R));
      }
    }
    ASSERT_EQ(sys_dl_munmap(block, kBlockPages * kPage, 0), 0);
  }
}
