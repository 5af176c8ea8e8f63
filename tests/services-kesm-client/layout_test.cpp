// KESM page layouts reported by the query, and the time-out thread's elapsed time.
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ravlo_kesm_mgr_client_internal.h"

namespace {

// Binary units, so each page size and block size in the cases is an exact power-of-two multiple.
constexpr uint32_t KB = 1024;
constexpr uint32_t MB = 1024 * 1024;

struct LayoutCase {
  const char* name;
  uint32_t addr;
  uint32_t size;
  bool end_rule;
  // A page size may come back after a smaller one: the 8 MB case expects 4 MB, then 1 MB twice,
  // then 2 MB, adding up to 8 MB.
  std::vector<std::pair<uint32_t, uint32_t>> pages;  // {page size, count}, in list order
};

// In the six-size case the entries cover three of each size, 0xFFF000 bytes, so the 2 KB left of
// 0xFFF800 gets no entry.
const LayoutCase kLayoutCases[] = {
    {"256 KB at 1 MB", 0xD8300000u, 256 * KB, true, {{256 * KB, 1}}},
    {"512 KB at 1 MB, end rule", 0xD8300000u, 512 * KB, true, {{512 * KB, 1}}},
    {"512 KB at 1 MB, no end rule", 0xD8300000u, 512 * KB, false, {{256 * KB, 2}}},
    {"768 KB at 256 KB, end rule", 0xD8340000u, 768 * KB, true, {{256 * KB, 3}}},
    {"768 KB at 256 KB, no end rule", 0xD8340000u, 768 * KB, false, {{256 * KB, 3}}},
    {"8 MB at 2 MB", 0xD8200000u, 8 * MB, true, {{4 * MB, 1}, {1 * MB, 2}, {2 * MB, 1}}},
    {"16 MB pages are the largest", 0x02000000u, 32 * MB, false, {{16 * MB, 2}}},
    {"tail below 4 KB is the remainder", 0xD8200000u, 6 * KB, false, {{4 * KB, 1}, {2 * KB, 1}}},
    {"start below 4 KB alignment", 0xD8200800u, 8 * KB, false, {{8 * KB, 1}}},
    {"six page sizes leave no room for the remainder", 0x1000u, 0xFFF800u, false,
     {{4 * MB, 3}, {1 * MB, 3}, {256 * KB, 3}, {64 * KB, 3}, {16 * KB, 3}, {4 * KB, 3}}},
    {"empty block", 0xD8200000u, 0, true, {}},
};

TEST(KesmClientLayout, PageWalk) {
  for (const LayoutCase& c : kLayoutCases) {
    compute_res_kesm_page_t layout;
    // Filling with 0xEE lets the check after the loop see that entries past the list were not
    // written.
    memset(&layout, 0xEE, sizeof layout);
    ravlo_kesm_fill_layout(&layout, c.addr, c.size, c.end_rule ? 1 : 0);
    EXPECT_EQ(layout.block_size, c.size) << c.name;
    ASSERT_EQ(layout.page_list_len, c.pages.size()) << c.name;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(layout.page_list[i].page_size, c.pages[i].first) << c.name << " entry " << i;
      EXPECT_EQ(layout.page_list[i].num_pages, c.pages[i].second) << c.name << " entry " << i;
    }
    // Entries past the list are left as they were.
    EXPECT_EQ(layout.page_list[c.pages.size()].page_size, 0xEEEEEEEEu) << c.name;
  }
}

struct ElapsedCase {
  const char* name;
  uint64_t now;
  uint64_t stamp;
  uint64_t expected_us;
};

// The cases fit 19.2 ticks per microsecond, rounded down: 192 ticks give 10, 19 ticks give 0, and
// 5760000 ticks give 300000.
const ElapsedCase kElapsedCases[] = {
    {"one tick short of a microsecond", 19, 0, 0},
    {"192 ticks", 1000 + 192, 1000, 10},
    // Same tick: no time has passed; the time-out must not fire at once.
    {"same tick", 0x123456789ull, 0x123456789ull, 0},
    {"counter wrapped", 100, ~0ull - 91, 10},
    {"0.3 s", 5760000ull + 77, 77, 300000},
};

TEST(KesmClientTimeout, ElapsedMicroseconds) {
  for (const ElapsedCase& c : kElapsedCases) {
    EXPECT_EQ(ravlo_kesm_elapsed_us(c.now, c.stamp), c.expected_us) << c.name;
  }
}

}  // namespace
