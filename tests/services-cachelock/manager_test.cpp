// The cache-line-lock manager: range bookkeeping (spare stack, best fit, splitting,
// merging, the locked list) and the one caller range with the OS's answers.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cachelock.h"
#include "cachelock_fixture.h"
#include "stdout_capture.h"
#include "velk_standin.h"

using namespace cachelock_test;

namespace {

// Two distinct ASIDs tell owners apart: release and memsize lookups match a range only when both
// its offset and its owning ASID agree.
constexpr short kAsid = 7;
constexpr short kOtherAsid = 8;
// Free ranges carry this ASID. The sums in the tests below (0x3000 locked plus 0x5D000 free) show
// the region is 0x60000 bytes.
constexpr short kFree = CACHELOCK_NO_ASID;
constexpr unsigned kRegion = CACHELOCK_REGION_SIZE;

class CacheLockManager : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_standin_reset();
    ravlo_cachelock_init();
  }
  void TearDown() override { EXPECT_EQ(snapshot().problems, ""); }

  // Reserves ranges of the given sizes in order; they are cut one after the other.
  static std::vector<unsigned> reserve_all(const std::vector<unsigned>& sizes) {
    std::vector<unsigned> offsets;
    for (unsigned size : sizes) {
      // Requests are cut from the low end of the single free range, so sizes {0x1000, 0x2000,
      // 0x3000} come back as offsets 0, 0x1000 and 0x3000.
      int offset = cachelock_get_offset(size, kAsid);
      EXPECT_GE(offset, 0) << "size 0x" << std::hex << size;
      offsets.push_back(static_cast<unsigned>(offset));
    }
    return offsets;
  }
};

TEST_F(CacheLockManager, StartsWithTheWholeRegionFreeAndRecord98OnTopOfTheSpareStack) {
  EXPECT_EQ(cachelock_query_avail(), static_cast<int>(kRegion));
  EXPECT_EQ(cachelock_query_total(), 0);
  EXPECT_EQ(cachelock_info.avail_cache_size, kRegion);
  Lists lists = snapshot();
  EXPECT_EQ(lists.problems, "");
  EXPECT_EQ(lists.free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
  // There are 100 records. The initial free range sits in record 99, and the other 99 are stacked
  // with 98 on top; the spare vector lists them top first.
  EXPECT_EQ(cachelock_mem_freelist_ptr, &cachelock_memblocks_arr[99]);
  EXPECT_TRUE(lists.locked.empty());
  std::vector<int> expected_spare;
  for (int i = 98; i >= 0; --i) expected_spare.push_back(i);
  EXPECT_EQ(lists.spare, expected_spare);
}

TEST_F(CacheLockManager, RequestsAreCutFromTheLowEndAndTheRemainderStaysFree) {
  // The first cut lands at 0 and the second right after it at 0x1000. The remainder is 0x60000 -
  // 0x3000 = 0x5D000 free at 0x3000, and each split takes one spare record, leaving 97.
  EXPECT_EQ(cachelock_get_offset(0x1000, kAsid), 0);
  EXPECT_EQ(cachelock_get_offset(0x2000, kOtherAsid), 0x1000);
  Lists lists = snapshot();
  EXPECT_EQ(lists.free_ranges, (std::vector<Range>{{0x3000, 0x5D000, kFree}}));
  EXPECT_EQ(lists.locked, (std::vector<Range>{{0, 0x1000, kAsid}, {0x1000, 0x2000, kOtherAsid}}));
  EXPECT_EQ(lists.spare.size(), 97u);
  EXPECT_EQ(cachelock_query_total(), 0x3000);
  EXPECT_EQ(cachelock_query_avail(), 0x5D000);
  // memsize answers only for a range's exact start offset and owning ASID. 0x1000 under kAsid
  // gives 0, and so does 0x800, which lies inside a locked range but does not start one.
  EXPECT_EQ(cachelock_get_memsize(0x1000, kOtherAsid), 0x2000u);
  EXPECT_EQ(cachelock_get_memsize(0x1000, kAsid), 0u);
  EXPECT_EQ(cachelock_get_memsize(0x800, kAsid), 0u);
}

// Free ranges {0x0, 0x2000}, {0x8000, 0x2000}, {0x20000, 0x10000}; the rest is locked.
class CacheLockBestFit : public CacheLockManager {
 protected:
  void SetUp() override {
    CacheLockManager::SetUp();
    // The offsets are 0, 0x2000, 0x8000, 0xA000, 0x20000 and 0x30000, and the sizes sum to
    // 0x60000, so the whole region is locked. Releasing the ranges at 0, 0x8000 and 0x20000 then
    // leaves three free ranges that do not touch.
    reserve_all({0x2000, 0x6000, 0x2000, 0x16000, 0x10000, 0x30000});
    ASSERT_EQ(cachelock_release_offset(0x0, kAsid), 0);
    ASSERT_EQ(cachelock_release_offset(0x8000, kAsid), 0);
    ASSERT_EQ(cachelock_release_offset(0x20000, kAsid), 0);
    ASSERT_EQ(snapshot().free_ranges,
              (std::vector<Range>{
                  {0x0, 0x2000, kFree}, {0x8000, 0x2000, kFree}, {0x20000, 0x10000, kFree}}));
  }
};

TEST_F(CacheLockBestFit, TakesTheSmallestFittingRangeAndTheLowestOffsetOnTies) {
  struct Case {
    unsigned size;
    int offset;
    std::vector<Range> free_after;
  };
  // For 0x1800, the ranges at 0 and 0x8000 tie at 0x2000, and the lower offset wins, leaving 0x800
  // free at 0x1800. 0x2000 is an exact fit and removes the range at 0. 0x2001 fits only the
  // 0x10000 range, which leaves 0xDFFF at 0x22001.
  const Case cases[] = {
      {0x1800, 0x0, {{0x1800, 0x800, kFree}, {0x8000, 0x2000, kFree}, {0x20000, 0x10000, kFree}}},
      {0x2000, 0x0, {{0x8000, 0x2000, kFree}, {0x20000, 0x10000, kFree}}},
      {0x2001, 0x20000, {{0x0, 0x2000, kFree}, {0x8000, 0x2000, kFree}, {0x22001, 0xDFFF, kFree}}},
      {0x10000, 0x20000, {{0x0, 0x2000, kFree}, {0x8000, 0x2000, kFree}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("request 0x%X", c.size));
    Lists before = snapshot();
    int offset = cachelock_get_offset(c.size, kOtherAsid);
    EXPECT_EQ(offset, c.offset);
    Lists after = snapshot();
    EXPECT_EQ(after.problems, "");
    EXPECT_EQ(after.free_ranges, c.free_after);
    EXPECT_NE(std::find(after.locked.begin(), after.locked.end(),
                        Range{static_cast<unsigned>(c.offset), c.size, kOtherAsid}),
              after.locked.end());
    // An exact fit needs no spare record, a split takes one.
    bool exact = after.free_ranges.size() < before.free_ranges.size();
    // An exact fit reuses the free range's record for the locked range, while a split needs a new
    // record from the spare stack.
    EXPECT_EQ(after.spare.size(), before.spare.size() - (exact ? 0 : 1));
    ASSERT_EQ(cachelock_release_offset(static_cast<unsigned>(offset), kOtherAsid), 0);
    // Releasing must restore the exact earlier state, spare order included, so each case starts
    // from the same three free ranges.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CacheLockBestFit, NoFittingRangeFailsAndChangesNothing) {
  Lists before = snapshot();
  // avail reports the largest free range, 0x10000, so one byte more cannot be placed anywhere.
  EXPECT_EQ(cachelock_query_avail(), 0x10000);
  EXPECT_EQ(cachelock_get_offset(0x10001, kAsid), -1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CacheLockManager, ReleasesMergeWithTouchingFreeNeighboursInEveryOrder) {
  std::vector<int> order = {0, 1, 2};
  // Starting from the sorted order {0,1,2}, next_permutation visits all six release orders. The
  // manager is re-initialised on each pass so the offsets repeat.
  do {
    SCOPED_TRACE(format("release order %d %d %d", order[0], order[1], order[2]));
    ravlo_cachelock_init();
    std::vector<unsigned> offsets = reserve_all({0x1000, 0x2000, 0x3000});
    ASSERT_EQ(offsets, (std::vector<unsigned>{0x0, 0x1000, 0x3000}));
    for (int which : order) {
      EXPECT_EQ(cachelock_release_offset(offsets[which], kAsid), 0);
      EXPECT_EQ(snapshot().problems, "");
    }
    Lists lists = snapshot();
    EXPECT_EQ(lists.free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
    EXPECT_TRUE(lists.locked.empty());
    // Whatever the order, the merges must end in one free range, with all 99 spare records
    // returned.
    EXPECT_EQ(lists.spare.size(), 99u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(CacheLockManager, MiddleThenFirstThenLastMergesStepByStep) {
  reserve_all({0x1000, 0x2000, 0x3000});
  // The middle range touches neither the free remainder at 0x6000 nor any other free range, so it
  // stays separate. Releasing 0 then merges forward to 0x3000, and releasing 0x3000 joins both
  // sides into the whole region.
  ASSERT_EQ(cachelock_release_offset(0x1000, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges,
            (std::vector<Range>{{0x1000, 0x2000, kFree}, {0x6000, 0x5A000, kFree}}));
  ASSERT_EQ(cachelock_release_offset(0x0, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges,
            (std::vector<Range>{{0x0, 0x3000, kFree}, {0x6000, 0x5A000, kFree}}));
  ASSERT_EQ(cachelock_release_offset(0x3000, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
}

TEST_F(CacheLockManager, ReleaseIntoAnEmptyFreeListBecomesItsOnlyRange) {
  // An exact fit of the whole region consumes the only free record, which empties the free list:
  // the head becomes null and avail becomes 0.
  ASSERT_EQ(cachelock_get_offset(kRegion, kAsid), 0);
  EXPECT_EQ(cachelock_mem_freelist_ptr, nullptr);
  EXPECT_EQ(cachelock_query_avail(), 0);
  EXPECT_EQ(cachelock_get_offset(0x40, kAsid), -1);
  // A release into an empty free list must create the list's first entry rather than merge.
  ASSERT_EQ(cachelock_release_offset(0, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
  EXPECT_EQ(cachelock_query_avail(), static_cast<int>(kRegion));
}

TEST_F(CacheLockManager, UnknownOffsetOrAsidIsRefusedAndChangesNothing) {
  reserve_all({0x1000, 0x1000});
  Lists before = snapshot();
  // Each refusal returns 1 and leaves every list untouched: a wrong ASID, an offset inside a
  // range, and the free remainder at 0x2000, which is not in the locked list.
  EXPECT_EQ(cachelock_release_offset(0x1000, kOtherAsid), 1);
  EXPECT_EQ(cachelock_release_offset(0x800, kAsid), 1);
  EXPECT_EQ(cachelock_release_offset(0x2000, kFree), 1);  // the free remainder
  EXPECT_EQ(cachelock_get_memsize(0x1000, kOtherAsid), 0u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(cachelock_release_offset(0x1000, kAsid), 0);
  // After the first release the range is no longer locked, so the same release is refused.
  EXPECT_EQ(cachelock_release_offset(0x1000, kAsid), 1);  // twice
}

TEST_F(CacheLockManager, LockedListStaysInOffsetOrderWhenALowRangeIsReused) {
  reserve_all({0x1000, 0x1000, 0x1000});
  ASSERT_EQ(cachelock_release_offset(0x0, kAsid), 0);
  // The reused low range must go ahead of the ranges at 0x1000 and 0x2000 so the locked list stays
  // in ascending offset order.
  EXPECT_EQ(cachelock_get_offset(0x800, kOtherAsid), 0x0);
  Lists lists = snapshot();
  EXPECT_EQ(lists.problems, "");
  EXPECT_EQ(lists.locked,
            (std::vector<Range>{
                {0x0, 0x800, kOtherAsid}, {0x1000, 0x1000, kAsid}, {0x2000, 0x1000, kAsid}}));
  EXPECT_EQ(lists.free_ranges,
            (std::vector<Range>{{0x800, 0x800, kFree}, {0x3000, 0x5D000, kFree}}));
}

TEST_F(CacheLockManager, SplitsEndWhenTheSpareRecordsRunOutButAnExactFitStillWorks) {
  // Each of the 99 cuts of 0x40 takes one spare record. With none left, another split fails
  // without changing anything. A request for exactly the remainder (0x60000 - 0x18C0) still
  // succeeds because it reuses the free range's record, making 100 locked ranges.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(cachelock_get_offset(0x40, kAsid), i * 0x40);
  Lists before = snapshot();
  EXPECT_TRUE(before.spare.empty());
  EXPECT_EQ(before.free_ranges, (std::vector<Range>{{99 * 0x40, kRegion - 99 * 0x40, kFree}}));

  EXPECT_EQ(cachelock_get_offset(0x40, kAsid), -1);
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(cachelock_get_offset(kRegion - 99 * 0x40, kAsid), 99 * 0x40);
  EXPECT_EQ(cachelock_query_total(), static_cast<int>(kRegion));
  EXPECT_EQ(cachelock_query_avail(), 0);
  EXPECT_EQ(snapshot().locked.size(), 100u);

  // Releasing every other range frees records again without merging.
  for (int i = 0; i < 100; i += 2) ASSERT_EQ(cachelock_release_offset(i * 0x40, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges.size(), 50u);
  EXPECT_EQ(snapshot().spare.size(), 0u);
  for (int i = 1; i < 100; i += 2) ASSERT_EQ(cachelock_release_offset(i * 0x40, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
  EXPECT_EQ(snapshot().spare.size(), 99u);
}

TEST_F(CacheLockManager, AvailIsTheLargestFreeRangeAndTotalTheSumOfLockedOnes) {
  // The offsets are 0, 0x100, 0x4100, 0x4200 and 0xC200, and the free remainder starts at 0xC300,
  // which is 0x53D00 bytes and the largest range.
  reserve_all({0x100, 0x4000, 0x100, 0x8000, 0x100});
  ASSERT_EQ(cachelock_release_offset(0x100, kAsid), 0);   // 0x4000 free
  ASSERT_EQ(cachelock_release_offset(0x4200, kAsid), 0);  // 0x8000 free
  EXPECT_EQ(cachelock_query_total(), 0x300);
  EXPECT_EQ(cachelock_query_avail(), static_cast<int>(kRegion - 0xC300));
  // Taking the remainder leaves 0x8000 as the largest free range. total is then the region minus
  // the two freed ranges (0x4000 + 0x8000 = 0xC000).
  ASSERT_EQ(cachelock_get_offset(kRegion - 0xC300, kAsid), 0xC300);
  EXPECT_EQ(cachelock_query_avail(), 0x8000);
  EXPECT_EQ(cachelock_query_total(), static_cast<int>(kRegion - 0xC000));
}

// A zero-byte range would share its offset with the range cut after it.
TEST_F(CacheLockManager, ZeroSizeRequestIsRefused) {
  Lists before = snapshot();
  // A zero-size request is refused before any cut, so the lists do not change.
  EXPECT_EQ(cachelock_get_offset(0, kAsid), -1);
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(cachelock_get_offset(0x40, kAsid), 0);
  EXPECT_EQ(cachelock_get_memsize(0, kAsid), 0x40u);
  EXPECT_EQ(cachelock_release_offset(0, kAsid), 0);
  EXPECT_EQ(snapshot().free_ranges, (std::vector<Range>{{0, kRegion, kFree}}));
}

// The mutex is recursive: a holder may call the manager again.
TEST_F(CacheLockManager, HolderOfTheMutexMayCallIn) {
  // The test thread holds the mutex while the manager takes it again inside each call; with a
  // non-recursive mutex this would deadlock.
  velk_rmutex_lock(&cachelock_info.mutex);
  EXPECT_EQ(cachelock_get_offset(0x40, kAsid), 0);
  EXPECT_EQ(cachelock_query_total(), 0x40);
  velk_rmutex_unlock(&cachelock_info.mutex);
}

// The caller range.

alignas(64) unsigned char g_code[0x400];
alignas(64) unsigned char g_other[0x400];

TEST_F(CacheLockManager, CallerRangeIsRecordedAndASecondOneIsRefused) {
  StdoutCapture capture;
  EXPECT_EQ(cachelock_addr_lock(g_code, 0x400, kAsid), 0);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, g_code);
  EXPECT_EQ(cachelock_info.codelock_size, 0x400u);
  EXPECT_EQ(cachelock_info.codelock_asid, kAsid);
  EXPECT_EQ(cachelock_addr_lock(g_other, 0x40, kOtherAsid), 1);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, g_code);
  EXPECT_EQ(cachelock_info.codelock_size, 0x400u);
  EXPECT_EQ(cachelock_info.codelock_asid, kAsid);
  std::string log = capture.text();
  EXPECT_EQ(log,
            srv_line("Request can't be honored, there is alreadyexisting cache lock request", 581));
  // The bookkeeping of the region is a separate matter.
  EXPECT_EQ(cachelock_query_total(), 0);
}

TEST_F(CacheLockManager, UnlockNeedsTheRecordedAddressAndAsid) {
  ASSERT_EQ(cachelock_addr_lock(g_code, 0x400, kAsid), 0);
  const std::string refusal =
      srv_line("There is no existing cache lock request from the user", 622);
  struct Case {
    void* address;
    short asid;
  };
  const Case refused[] = {{g_other, kAsid}, {g_code, kOtherAsid}, {nullptr, kFree}};
  for (const Case& c : refused) {
    StdoutCapture capture;
    EXPECT_EQ(cachelock_addr_unlock(c.address, c.asid), 1);
    EXPECT_EQ(capture.text(), refusal);
    EXPECT_EQ(cachelock_info.codelock_addr_ptr, g_code);
  }
  StdoutCapture capture;
  // A successful unlock clears the record to null, size 0 and the free ASID, so a second unlock
  // finds nothing and a new range can be locked.
  EXPECT_EQ(cachelock_addr_unlock(g_code, kAsid), 0);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
  EXPECT_EQ(cachelock_info.codelock_size, 0u);
  EXPECT_EQ(cachelock_info.codelock_asid, kFree);
  EXPECT_EQ(cachelock_addr_unlock(g_code, kAsid), 1);  // nothing left to unlock
  EXPECT_EQ(capture.text(), refusal);
  EXPECT_EQ(cachelock_addr_lock(g_other, 0x40, kOtherAsid), 0);  // free again
}

// The record's null address means "nothing locked": locking address 0 is refused, so it
// can neither hide a locked range nor let a second range in, and unlocking 0 never matches
// the empty record.
TEST_F(CacheLockManager, NullCallerRangeIsRefused) {
  StdoutCapture capture;
  // Address 0 is refused because null in the record stands for "nothing locked".
  EXPECT_EQ(cachelock_addr_lock(nullptr, 0x40, kAsid), 1);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
  EXPECT_EQ(cachelock_info.codelock_size, 0u);
  EXPECT_EQ(cachelock_info.codelock_asid, kFree);
  EXPECT_EQ(cachelock_addr_unlock(nullptr, kFree), 1);
  EXPECT_EQ(capture.text(), srv_line("There is no existing cache lock request from the user", 622));
  ASSERT_EQ(cachelock_addr_lock(g_code, 0x400, kAsid), 0);
  EXPECT_EQ(cachelock_addr_lock(g_other, 0x40, kAsid), 1);
  EXPECT_EQ(cachelock_addr_unlock(g_code, kAsid), 0);
}

TEST_F(CacheLockManager, RefusedLineLockIsReportedAndNothingIsRecorded) {
  struct Case {
    const char* what;
    void* address;
    unsigned size;
    int injected;  // 0: the OS's own answer
    int status;
  };
  const Case cases[] = {
      {"injected failure", g_code, 0x400, 77, 77},
      {"size not a multiple of 32", g_code, 0x41, 0, VELK_STANDIN_EMISALIGNED},
      {"address not a multiple of 32", g_code + 8, 0x40, 0, VELK_STANDIN_EMISALIGNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.injected != 0)
      velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_LOCK, 1, c.injected);
    StdoutCapture capture;
    EXPECT_EQ(cachelock_addr_lock(c.address, c.size, kAsid), c.status);
    EXPECT_EQ(capture.text(),
              srv_line(format("Failed to lock cache, return value: %d", c.status), 591));
    EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
    EXPECT_EQ(cachelock_info.codelock_asid, kFree);
  }
  // The injection covers only one call, so a valid lock afterwards succeeds.
  EXPECT_EQ(cachelock_addr_lock(g_code, 0x400, kAsid), 0);
}

TEST_F(CacheLockManager, RefusedLineUnlockKeepsTheRecordForAnotherTry) {
  ASSERT_EQ(cachelock_addr_lock(g_code, 0x400, kAsid), 0);
  // Exactly one line-unlock call fails, with value 5.
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK, 1, 5);
  {
    StdoutCapture capture;
    EXPECT_EQ(cachelock_addr_unlock(g_code, kAsid), 5);
    EXPECT_EQ(capture.text(), srv_line("Failed to unlock cache, return value: 5", 634));
  }
  // The failed unlock leaves the record in place, so other locks are still refused and a retried
  // unlock succeeds.
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, g_code);
  EXPECT_EQ(cachelock_info.codelock_size, 0x400u);
  EXPECT_EQ(cachelock_addr_lock(g_other, 0x40, kAsid), 1);
  EXPECT_EQ(cachelock_addr_unlock(g_code, kAsid), 0);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
}

}  // namespace
