// Configuration values, the KESM static mapping, cache-line locking, physical addresses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velk_test_support.h"

namespace {

class VelkMemory : public velk_test::VelkTest {};

// The base is kept in 64 KiB units, so shifting by 16 gives bytes: a base of 0xD820 becomes
// physical address 0xD8200000.
constexpr uint64_t kDefaultPa = uint64_t{VELK_STANDIN_DEFAULT_KESM_BASE_64K} << 16;
constexpr uint32_t kDefaultSize = VELK_STANDIN_DEFAULT_KESM_SIZE_KIB * 1024;

velk_addr_t query(uint64_t pa, velk_size_t size, int* result) {
  // 0x1111 is preset so a refused query, which must not write, can be told apart from one that
  // did.
  velk_addr_t va = 0x1111;
  *result = velk_mem_map_static_query(&va, pa, size, 7, 3);
  return va;
}

TEST_F(VelkMemory, ConfigurationAnswersTheDefaultGeometry) {
  uint32_t value = 0;
  // Id 0x3C answers the KESM size in KiB and 0x38 its base in 64 KiB units, as the geometry test
  // sets and reads back.
  ASSERT_EQ(velk_system_config_get(0x3C, &value), 0);
  EXPECT_EQ(value, 256u);
  ASSERT_EQ(velk_system_config_get(0x38, &value), 0);
  EXPECT_EQ(value, 0xD820u);
  value = 99;
  // An unknown id fails and leaves the output as it was; a null output is refused below.
  EXPECT_NE(velk_system_config_get(0x1234, &value), 0);
  EXPECT_EQ(value, 99u);
  EXPECT_NE(velk_system_config_get(0x3C, nullptr), 0);
}

TEST_F(VelkMemory, StaticQueryGivesRealMemoryAlignedToItsSize) {
  int result = -1;
  velk_addr_t va = query(kDefaultPa, kDefaultSize, &result);
  ASSERT_EQ(result, 0);
  // The address is a multiple of the size, 256 KiB by default.
  EXPECT_EQ(va % kDefaultSize, 0u);
  auto* bytes = reinterpret_cast<unsigned char*>(va);
  // One byte per 4 KiB page gets its page index, so offset 0x3000 holds 3; reading them all back
  // shows every page is backed by writable memory.
  for (uint32_t i = 0; i < kDefaultSize; i += 4096) bytes[i] = static_cast<unsigned char>(i >> 12);
  bytes[kDefaultSize - 1] = 0x77;
  for (uint32_t i = 0; i < kDefaultSize; i += 4096) ASSERT_EQ(bytes[i], static_cast<unsigned char>(i >> 12));
  // A part of the range answers the matching part of the same memory.
  velk_addr_t inner = query(kDefaultPa + 0x3000, 0x1000, &result);
  // The inner range starts 0x3000 into the KESM, so its address must be va + 0x3000 and it must
  // hold the 3 written there.
  ASSERT_EQ(result, 0);
  EXPECT_EQ(inner, va + 0x3000);
  EXPECT_EQ(*reinterpret_cast<unsigned char*>(inner), 3);
  EXPECT_EQ(query(kDefaultPa, kDefaultSize, &result), va) << "the same memory every time";
}

TEST_F(VelkMemory, RangesNotInsideTheKesmAreRefusedAndLeaveTheAddressAlone) {
  struct Case {
    uint64_t pa;
    uint32_t size;
  };
  // In order: straddling the start, straddling the end, just past the end, address 0, one byte too
  // long, zero size, 4 GiB above the base, and a size whose end 0x1000 + 0xFFFFF000 = 0x100000000
  // wraps to 0 in 32-bit arithmetic; the 4 GiB case would land on the base if the address were cut
  // to 32 bits.
  const Case cases[] = {{kDefaultPa - 0x1000, 0x2000},
                        {kDefaultPa + kDefaultSize - 0x1000, 0x2000},
                        {kDefaultPa + kDefaultSize, 0x1000},
                        {0, 0x1000},
                        {kDefaultPa, kDefaultSize + 1},
                        {kDefaultPa, 0},
                        {kDefaultPa + (uint64_t{1} << 32), 0x1000},
                        {kDefaultPa + 0x1000, 0xFFFFF000u}};
  for (const Case& c : cases) {
    int result = 0;
    EXPECT_EQ(query(c.pa, c.size, &result), 0x1111u) << std::hex << c.pa << " " << c.size;
    EXPECT_NE(result, 0) << std::hex << c.pa << " " << c.size;
  }
  EXPECT_NE(velk_mem_map_static_query(nullptr, kDefaultPa, 0x1000, 7, 3), 0);
}

TEST_F(VelkMemory, GeometryIsConfigurableAndAlignmentStopsAtOneMebibyte) {
  struct Case {
    uint32_t size_kib, base_64k;
    uint32_t alignment;
  };
  // A 2 MiB region is aligned only to 1 MiB, while 512 KiB and 64 KiB regions are aligned to their
  // own size; base 0xD840 means physical 0xD8400000.
  const Case cases[] = {{2048, 0xD840, 1024 * 1024}, {512, 0xD880, 512 * 1024}, {64, 0x1000, 64 * 1024}};
  for (const Case& c : cases) {
    velk_standin_set_kesm_geometry(c.size_kib, c.base_64k);
    uint32_t value = 0;
    ASSERT_EQ(velk_system_config_get(0x3C, &value), 0);
    EXPECT_EQ(value, c.size_kib);
    ASSERT_EQ(velk_system_config_get(0x38, &value), 0);
    EXPECT_EQ(value, c.base_64k);
    uint64_t pa = uint64_t{c.base_64k} << 16;
    uint32_t size = c.size_kib * 1024;
    int result = -1;
    velk_addr_t va = query(pa, size, &result);
    ASSERT_EQ(result, 0) << c.size_kib;
    EXPECT_EQ(va % c.alignment, 0u) << c.size_kib;
    // Filling the whole region shows all of it is writable at the new size.
    std::memset(reinterpret_cast<void*>(va), 0x5C, size);
    EXPECT_EQ(velk_lookup_physaddr_64(va + size - 32), pa + size - 32);
    // One 64 KiB step below the new base lies outside the region and is refused.
    EXPECT_EQ(query(pa - 0x10000, 0x1000, &result), 0x1111u);
    EXPECT_NE(result, 0) << "below the new base";
  }
}

TEST_F(VelkMemory, InjectedAndConfiguredFailuresAnswerTheirStatus) {
  uint32_t value = 0xAAAA;
  // The next two calls answer 17 without writing the output, and the third works again.
  velk_standin_inject_failure(VELK_STANDIN_CALL_SYSTEM_CONFIG_GET, 2, 17);
  EXPECT_EQ(velk_system_config_get(0x3C, &value), 17);
  EXPECT_EQ(velk_system_config_get(0x38, &value), 17);
  EXPECT_EQ(value, 0xAAAAu);
  EXPECT_EQ(velk_system_config_get(0x38, &value), 0) << "only two calls failed";

  // One id failing by itself, and a value of 0.
  ASSERT_EQ(velk_standin_set_config(0x38, 5, 0), 0);
  // set_config gives an id its own status and value: 0x38 now fails with 5, 0x3C succeeds with
  // value 0, and 0x77 is an id added here.
  ASSERT_EQ(velk_standin_set_config(0x3C, 0, 0), 0);
  value = 0xAAAA;
  EXPECT_EQ(velk_system_config_get(0x38, &value), 5);
  EXPECT_EQ(value, 0xAAAAu);
  EXPECT_EQ(velk_system_config_get(0x3C, &value), 0);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(velk_standin_set_config(0x77, 0, 123), 0);
  EXPECT_EQ(velk_system_config_get(0x77, &value), 0);
  EXPECT_EQ(value, 123u);
  velk_standin_reset();
  EXPECT_NE(velk_system_config_get(0x77, &value), 0) << "reset forgets added ids";

  // VELK_STANDIN_FAIL_ALWAYS keeps failing call after call until the injection is cleared with
  // count 0 below.
  velk_standin_inject_failure(VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY, VELK_STANDIN_FAIL_ALWAYS, 3);
  for (int i = 0; i < 3; ++i) {
    int result = 0;
    EXPECT_EQ(query(kDefaultPa, kDefaultSize, &result), 0x1111u);
    EXPECT_EQ(result, 3);
  }
  velk_standin_inject_failure(VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY, 0, 0);
  int result = -1;
  query(kDefaultPa, kDefaultSize, &result);
  EXPECT_EQ(result, 0);
}

TEST_F(VelkMemory, CacheLineLockWantsMultiplesOf32) {
  struct Case {
    velk_addr_t addr;
    velk_size_t size;
    int expected;
  };
  // Ranges that start on a multiple of 32 and are a multiple of 32 long answer 0, any other
  // answers 32; zero length passes, and 0xFFFFFFE0 + 32 ends exactly at 2^32 and passes.
  const Case cases[] = {{0x1000, 64, 0},  {0x1020, 32, 0},  {0x1000, 0, 0},   {0x1010, 64, 32},
                        {0x1000, 48, 32}, {0x1001, 31, 32}, {0xFFFFFFE0, 32, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(velk_mem_l2cache_line_lock(c.addr, c.size), c.expected) << std::hex << c.addr << " " << c.size;
    EXPECT_EQ(velk_mem_l2cache_line_unlock(c.addr, c.size), c.expected) << std::hex << c.addr << " " << c.size;
  }
  // Lock and unlock are injected separately, so each answers its own status.
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_LOCK, 1, 12);
  velk_standin_inject_failure(VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK, 1, 13);
  EXPECT_EQ(velk_mem_l2cache_line_lock(0x1000, 64), 12);
  EXPECT_EQ(velk_mem_l2cache_line_unlock(0x1000, 64), 13);
}

TEST_F(VelkMemory, PhysicalAddressesAreIdentityForMappedMemoryAndZeroOtherwise) {
  int on_stack = 0;
  void* heap = std::malloc(64);
  static int in_data = 1;
  for (void* p : {static_cast<void*>(&on_stack), heap, static_cast<void*>(&in_data)}) {
    velk_addr_t va = static_cast<velk_addr_t>(reinterpret_cast<uintptr_t>(p));
    // Stack, heap and static data all translate to their own address.
    EXPECT_EQ(velk_lookup_physaddr_64(va), uint64_t{va});
  }
  std::free(heap);
  // Addresses 0 and 0x10 lie in an unmapped page, so they answer 0 rather than themselves.
  EXPECT_EQ(velk_lookup_physaddr_64(0), 0u) << "the zero page";
  EXPECT_EQ(velk_lookup_physaddr_64(0x10), 0u);
  long page = sysconf(_SC_PAGESIZE);
  void* gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  velk_addr_t gone_va = static_cast<velk_addr_t>(reinterpret_cast<uintptr_t>(gone));
  EXPECT_EQ(velk_lookup_physaddr_64(gone_va + 8), uint64_t{gone_va} + 8);
  munmap(gone, page);
  // The same address answers 0 after munmap, so the lookup depends on what is mapped at the moment
  // of the call.
  EXPECT_EQ(velk_lookup_physaddr_64(gone_va + 8), 0u) << "unmapped again";

  // Inside the KESM the answer is the physical KESM address.
  int result = -1;
  velk_addr_t kesm = query(kDefaultPa, kDefaultSize, &result);
  ASSERT_EQ(result, 0);
  // KESM addresses translate back by their offset from kDefaultPa, up to the last byte.
  EXPECT_EQ(velk_lookup_physaddr_64(kesm), kDefaultPa);
  EXPECT_EQ(velk_lookup_physaddr_64(kesm + 0x1234), kDefaultPa + 0x1234);
  EXPECT_EQ(velk_lookup_physaddr_64(kesm + kDefaultSize - 1), kDefaultPa + kDefaultSize - 1);

  velk_standin_inject_failure(VELK_STANDIN_CALL_LOOKUP_PHYSADDR, 1, 1);
  EXPECT_EQ(velk_lookup_physaddr_64(kesm), 0u);
  // One injected failure answers 0, and the next call answers normally again.
  EXPECT_EQ(velk_lookup_physaddr_64(kesm), kDefaultPa);
}

}  // namespace
