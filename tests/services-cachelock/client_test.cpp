// The cache-lock client API: pool and rounding, the OS's answers (line lock and unlock,
// physical address), every failure text and result, and the one caller range.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cachelock.h"
#include "cachelock_fixture.h"
#include "stdout_capture.h"
#include "heap_limit.h"
#include "sys_layer.h"
#include "velk_standin.h"

using namespace cachelock_test;

namespace {

constexpr unsigned kRegion = CACHELOCK_REGION_SIZE;
constexpr short kClient = CACHELOCK_CLIENT_ASID;

// Each test runs in a fresh process, so the client starts without manager or pool.
class CacheLockClient : public ::testing::Test {
 protected:
  void SetUp() override { velk_standin_reset(); }
  void TearDown() override {
    // The structural check runs only once the manager has a handle, since snapshot() walks the
    // manager's lists; any test that reached the manager must leave every rule holding.
    if (cachelock_rimo_handle != 0) EXPECT_EQ(snapshot().problems, "");
  }

  // Null until a pool exists; it stays null after a failed pool allocation.
  static char* base() { return static_cast<char*>(cachelock_client_info.start_vaddr_ptr); }
};

TEST_F(CacheLockClient, FirstLockHandsOutTheAlignedPoolBaseRoundedTo64Bytes) {
  // 100 bytes round up to the next multiple of 64, which is 128, so the first range is offsets 0
  // to 127.
  char* first = static_cast<char*>(PYX_cache_lock(100, nullptr));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cachelock_client_info.memory_init, 1);
  EXPECT_EQ(first, base());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % CACHELOCK_POOL_ALIGNMENT, 0u);
  EXPECT_EQ(PYX_query_total_cachelock(), 128);
  EXPECT_EQ(PYX_query_avail_cachelock(), static_cast<int>(kRegion - 128));

  // A 1-byte request rounds to 64 and lands right after the first range, at offset 128; the total
  // becomes 128 + 64 = 192.
  char* second = static_cast<char*>(PYX_cache_lock(1, nullptr));
  EXPECT_EQ(second, first + 128);
  EXPECT_EQ(PYX_query_total_cachelock(), 192);
  // Locked ranges come back in ascending offset order and carry the client's owner id.
  EXPECT_EQ(snapshot().locked, (std::vector<Range>{{0, 128, kClient}, {128, 64, kClient}}));

  // The whole region from the base is the caller's memory.
  char* third = static_cast<char*>(PYX_cache_lock(kRegion - 192, nullptr));
  ASSERT_EQ(third, first + 192);
  // Writing all kRegion bytes from the base shows the pool really spans the whole region.
  memset(first, 0x5A, kRegion);
  EXPECT_EQ(first[kRegion - 1], 0x5A);
}

TEST_F(CacheLockClient, SizesAreRoundedUpToMultiplesOf64) {
  struct Case {
    unsigned size;
    unsigned handed_out;
  };
  // Each size rounds up to a multiple of 64, for example 0x1001 (4097) becomes 0x1040 (65 × 64);
  // exact multiples are kept as they are.
  const Case cases[] = {{1, 64},    {63, 64},         {64, 64},           {65, 128},
                        {100, 128}, {0x1001, 0x1040}, {0x5FFC1, 0x60000}, {0x60000, 0x60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(format("size 0x%X", c.size));
    void* address = PYX_cache_lock(c.size, nullptr);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address, base());
    EXPECT_EQ(PYX_query_total_cachelock(), static_cast<int>(c.handed_out));
    EXPECT_EQ(cachelock_get_memsize(0, kClient), c.handed_out);
    // Unlocking gives the range back, so the next case again starts at offset 0 and gets the base.
    EXPECT_EQ(PYX_cache_unlock(address), 0);
    EXPECT_EQ(PYX_query_total_cachelock(), 0);
  }
}

TEST_F(CacheLockClient, SizeOutsideTheRegionIsRefused) {
  // Both 0 and anything past the region are refused. 0xFFFFFFC1 is the smallest size whose
  // round-up to a multiple of 64 passes 32 bits.
  for (unsigned size : {0u, kRegion + 1, 0xFFFFFFC1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(format("size 0x%X", size));
    StdoutCapture capture;
    unsigned long long pa = 0x1234;
    EXPECT_EQ(PYX_cache_lock(size, &pa), nullptr);
    // On refusal the physical-address output is left as it was.
    EXPECT_EQ(pa, 0x1234u);
    EXPECT_EQ(
        capture.text(),
        client_line(format("Invalid input memory size %u for cache locking request", size), 119));
  }
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
}

TEST_F(CacheLockClient, WholePoolWithPhysicalAddressThenNothingIsLeft) {
  unsigned long long pa = 0;
  void* all = PYX_cache_lock(kRegion, &pa);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all, base());
  // The physical address written out is the OS's translation of the returned base.
  EXPECT_NE(pa, 0u);
  EXPECT_EQ(pa,
            velk_lookup_physaddr_64(static_cast<velk_addr_t>(reinterpret_cast<uintptr_t>(all))));
  EXPECT_EQ(PYX_query_avail_cachelock(), 0);

  StdoutCapture capture;
  // The pool is full, so the request, already rounded to 64, gets offset -1; the log shows the
  // rounded size, not the 1 asked for.
  EXPECT_EQ(PYX_cache_lock(1, nullptr), nullptr);
  EXPECT_EQ(capture.text(),
            client_line("Failed to get address offset for cache locking, return value: -1, "
                        "input size: 64",
                        173));
}

TEST_F(CacheLockClient, RefusedLineLockGivesTheRangeBack) {
  // Makes the OS refuse the line lock with result 9, as the log below shows.
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_LOCK, 1, 9);
  {
    StdoutCapture capture;
    unsigned long long pa = 0x77;
    EXPECT_EQ(PYX_cache_lock(100, &pa), nullptr);
    EXPECT_EQ(pa, 0x77u);
    EXPECT_EQ(capture.text(),
              client_line("Failed to lock cache, return value: 9, input size: 128", 187));
  }
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
  // The refused range goes back to the free list and merges with the rest, leaving one free range
  // over the whole region with no owner.
  EXPECT_EQ(snapshot().free_ranges, (std::vector<Range>{{0, kRegion, CACHELOCK_NO_ASID}}));
  EXPECT_EQ(PYX_cache_lock(100, nullptr), base());
}

TEST_F(CacheLockClient, UnknownPhysicalAddressStillHandsOutTheRange) {
  // Only the physical-address lookup fails here; the lock itself goes through.
  velk_standin_inject_failure(VELK_STANDIN_CALL_LOOKUP_PHYSADDR, 1, 1);
  StdoutCapture capture;
  unsigned long long pa = 0xDEADBEEF;
  void* address = PYX_cache_lock(64, &pa);
  EXPECT_EQ(capture.text(),
            client_line("Failed to get physical address for locked virtual address", 207));
  EXPECT_NE(address, nullptr);
  // The output is set to 0 rather than left alone, so the caller can tell the address is unknown.
  EXPECT_EQ(pa, 0u);
  EXPECT_EQ(PYX_query_total_cachelock(), 64);
}

TEST_F(CacheLockClient, UnlockBeforeAnyPoolIsRefused) {
  StdoutCapture capture;
  static char somewhere[64];
  // Result 1 means the pool was never set up; no manager lookup takes place.
  EXPECT_EQ(PYX_cache_unlock(somewhere), 1);
  EXPECT_EQ(capture.text(), client_line("Memory pool has not been allocated", 237));
}

TEST_F(CacheLockClient, UnlockRefusesAddressesThatStartNoRange) {
  char* range = static_cast<char*>(PYX_cache_lock(128, nullptr));
  ASSERT_EQ(range, base());
  struct Case {
    const char* what;
    void* address;
    int result;
    std::string log;
  };
  const Case cases[] = {
      {"null", nullptr, 1,
       client_line(format("Invalid virtual address for cache unlock request, input virtual "
                          "address: %p",
                          static_cast<void*>(nullptr)),
                   230)},
      {"end of the pool", base() + kRegion, 1,
       client_line(format("Address offset %u is out of range, input virtual address: %p", kRegion,
                          static_cast<void*>(base() + kRegion)),
                   256)},
      {"below the pool", base() - 64, 1,
       client_line(format("Address offset %u is out of range, input virtual address: %p", 0u - 64u,
                          static_cast<void*>(base() - 64)),
                   256)},
      {"inside a range", range + 64, -1,
       client_line(format("Failed to get memory block size for cache unlocking, return value: "
                          "-1, input virtual address: %p",
                          static_cast<void*>(range + 64)),
                   269)},
      {"free part of the pool", base() + 0x1000, -1,
       client_line(format("Failed to get memory block size for cache unlocking, return value: "
                          "-1, input virtual address: %p",
                          static_cast<void*>(base() + 0x1000)),
                   269)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture capture;
    EXPECT_EQ(PYX_cache_unlock(c.address), c.result);
    EXPECT_EQ(capture.text(), c.log);
  }
  // None of the refused unlocks changed the lists: the 128-byte range is still handed out.
  EXPECT_EQ(PYX_query_total_cachelock(), 128);
  EXPECT_EQ(PYX_cache_unlock(range), 0);
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
  // A second unlock of the same address finds no range and gives -1.
  EXPECT_EQ(PYX_cache_unlock(range), -1);  // already given back
}

TEST_F(CacheLockClient, RefusedLineUnlockKeepsTheRangeHandedOut) {
  void* range = PYX_cache_lock(256, nullptr);
  ASSERT_NE(range, nullptr);
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK, 1, 11);
  {
    StdoutCapture capture;
    // The OS's own result, 11, is passed back to the caller.
    EXPECT_EQ(PYX_cache_unlock(range), 11);
    EXPECT_EQ(capture.text(),
              client_line(format("Failed to unlock cache, return value: 11, input virtual "
                                 "address: %p",
                                 range),
                          279));
  }
  // Because the OS kept the lines locked, the range stays locked in the manager too, and a retry
  // can give it back.
  EXPECT_EQ(PYX_query_total_cachelock(), 256);
  EXPECT_EQ(PYX_cache_unlock(range), 0);
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
}

// The heap limit of the runtime layer makes the pool's allocation fail for real.
TEST_F(CacheLockClient, FailedPoolAllocationIsRetriedByTheNextCall) {
  {
    // Caps the heap at 0x10000 bytes, which is too small for the pool.
    HeapLimitGuard heap_cap(0x10000);
    {
      StdoutCapture capture;
      EXPECT_EQ(PYX_cache_lock(64, nullptr), nullptr);
      // The available-space query also tries to build the pool and logs its own failure, yet it
      // still reports the whole region.
      EXPECT_EQ(PYX_query_avail_cachelock(), static_cast<int>(kRegion));
      static char somewhere[64];
      EXPECT_EQ(PYX_cache_unlock(somewhere), 1);
      // Three lines in call order: the lock's allocation failure, the query's allocation failure,
      // then the unlock's refusal.
      EXPECT_EQ(capture.text(),
                client_line("Failed to allocate memory pool for cache locking", 152) +
                    client_line("Failed to allocate memory pool for cache locking", 336) +
                    client_line("Memory pool has not been allocated", 237));
    }
    // Nothing is marked set up after the failure, so the next call tries the allocation again.
    EXPECT_EQ(cachelock_client_info.memory_init, 0);
    EXPECT_EQ(cachelock_client_info.start_vaddr_ptr, nullptr);
  }

  void* range = PYX_cache_lock(64, nullptr);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range, base());
  EXPECT_EQ(cachelock_client_info.memory_init, 1);
  EXPECT_EQ(PYX_cache_unlock(range), 0);
}

TEST_F(CacheLockClient, QueryOfAvailableSpaceCreatesThePool) {
  EXPECT_EQ(cachelock_client_info.memory_init, 0);
  // The total query does not create the pool; only the available-space query does.
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
  EXPECT_EQ(cachelock_client_info.memory_init, 0);
  EXPECT_EQ(PYX_query_avail_cachelock(), static_cast<int>(kRegion));
  EXPECT_EQ(cachelock_client_info.memory_init, 1);
  char* pool = base();
  EXPECT_EQ(PYX_cache_lock(64, nullptr), pool);  // the same pool, not a second one
}

TEST_F(CacheLockClient, ManagerIsInitialisedOnlyOnce) {
  // A second call also returns 0 and leaves the manager's lists alone, so the 64 bytes handed out
  // in between are still counted.
  EXPECT_EQ(cachelock_rimo_init(), 0);
  void* range = PYX_cache_lock(64, nullptr);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(cachelock_rimo_init(), 0);
  EXPECT_EQ(PYX_query_total_cachelock(), 64);
  EXPECT_EQ(PYX_cache_unlock(range), 0);
}

// The manager's functions are exported too: a zero-byte reservation by loaded code
// must not leave a second range at the offset the client hands out next.
TEST_F(CacheLockClient, ZeroByteReservationThroughTheManagerLeavesTheClientIntact) {
  cachelock_rimo_init();
  // A zero-byte reservation gets -1 and leaves no range at offset 0, so the client's next lock
  // still gets the base.
  EXPECT_EQ(cachelock_get_offset(0, kClient), -1);
  void* range = PYX_cache_lock(64, nullptr);
  ASSERT_EQ(range, base());
  EXPECT_EQ(PYX_cache_unlock(range), 0);
  EXPECT_EQ(PYX_query_total_cachelock(), 0);
}

// The caller's own range.

alignas(64) unsigned char g_code[0x10000 + 64];

TEST_F(CacheLockClient, CallerRangeSizeMustBeOneTo65536) {
  struct Case {
    unsigned size;
    int result;
  };
  // Caller ranges are accepted only for sizes 1 to 0x10000 inclusive; 0 and everything above are
  // refused with 1.
  const Case cases[] = {{0, 1}, {0x10001, 1}, {0xFFFFFFFF, 1}, {0x10000, 0}, {32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(format("size 0x%X", c.size));
    StdoutCapture capture;
    EXPECT_EQ(PYX_cache_lock_addr(g_code, c.size), c.result);
    if (c.result == 0) {
      EXPECT_EQ(capture.text(), "");
      EXPECT_EQ(cachelock_info.codelock_size, c.size);
      // Given back at once, so the next case finds no caller range recorded.
      EXPECT_EQ(PYX_cache_unlock_addr(g_code), 0);
    } else {
      EXPECT_EQ(
          capture.text(),
          client_line(format("Invalid input size %u for cache locking request", c.size), 393));
      // A refused size never reaches the manager, so no address is recorded.
      EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
    }
  }
}

TEST_F(CacheLockClient, SecondCallerRangeAndForeignUnlockAreRefusedByTheManager) {
  ASSERT_EQ(PYX_cache_lock_addr(g_code, 0x400), 0);
  EXPECT_EQ(cachelock_info.codelock_asid, kClient);
  void* other = g_code + 0x1000;
  {
    StdoutCapture capture;
    // The manager allows one caller range per owner, so a second one is refused even at another
    // address. The manager's line is printed before the client's.
    EXPECT_EQ(PYX_cache_lock_addr(other, 0x40), 1);
    EXPECT_EQ(
        capture.text(),
        srv_line("Request can't be honored, there is alreadyexisting cache lock request", 581) +
            client_line(format("Cache lock failed, return value: 1, input virtual "
                               "address: %p and size: %u",
                               other, 0x40u),
                        411));
  }
  {
    StdoutCapture capture;
    // The unlock is refused because the address is not the recorded one.
    EXPECT_EQ(PYX_cache_unlock_addr(other), 1);
    EXPECT_EQ(capture.text(),
              srv_line("There is no existing cache lock request from the user", 622) +
                  client_line(format("Cache unlock failed, return value: 1, input virtual "
                                     "address: %p",
                                     other),
                              441));
  }
  EXPECT_EQ(PYX_cache_unlock_addr(g_code), 0);
  // Once the first range is given back, the other address can be locked.
  EXPECT_EQ(PYX_cache_lock_addr(other, 0x40), 0);
  EXPECT_EQ(PYX_cache_unlock_addr(other), 0);
}

TEST_F(CacheLockClient, OsFailuresOfTheCallerRangeComeBackWithBothLines) {
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_LOCK, 1, 21);
  {
    StdoutCapture capture;
    // The OS's result, 21, reaches the caller through both the manager and the client, and each
    // prints a line.
    EXPECT_EQ(PYX_cache_lock_addr(g_code, 0x400), 21);
    EXPECT_EQ(capture.text(),
              srv_line("Failed to lock cache, return value: 21", 591) +
                  client_line(format("Cache lock failed, return value: 21, input virtual "
                                     "address: %p and size: %u",
                                     static_cast<void*>(g_code), 0x400u),
                              411));
  }
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);

  // A size the OS cannot lock (not a multiple of 32) passes the client's check.
  EXPECT_EQ(PYX_cache_lock_addr(g_code, 33), VELK_STANDIN_EMISALIGNED);

  // Locking again after both failures still works.
  ASSERT_EQ(PYX_cache_lock_addr(g_code, 0x400), 0);
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK, 1, 22);
  {
    StdoutCapture capture;
    EXPECT_EQ(PYX_cache_unlock_addr(g_code), 22);
    EXPECT_EQ(capture.text(),
              srv_line("Failed to unlock cache, return value: 22", 634) +
                  client_line(format("Cache unlock failed, return value: 22, input virtual "
                                     "address: %p",
                                     static_cast<void*>(g_code)),
                              441));
  }
  // A refused unlock keeps the range recorded, so a retry can release it.
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, g_code);
  EXPECT_EQ(PYX_cache_unlock_addr(g_code), 0);
  EXPECT_EQ(cachelock_info.codelock_addr_ptr, nullptr);
}

}  // namespace
