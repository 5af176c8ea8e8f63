// The attribute record of a compute-resource request: layout, setters, getters, checks.
#include <stddef.h>
#include <string.h>

#include <gtest/gtest.h>

#include "compute_resource.h"

namespace {

class KesmClientAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filling with 0xA5 first makes any byte that init skips show up as nonzero.
    memset(&attr_, 0xA5, sizeof attr_);  // init must clear everything, not just some fields
    ASSERT_EQ(compute_resource_attr_init(&attr_), 0);
  }
  compute_res_attr_t attr_;
};

TEST_F(KesmClientAttrTest, InitClearsAllBytesAndSetsDefaultVersion) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&attr_);
  // The version 0x0200 is stored little-endian in the first two bytes; every other byte must be
  // zero.
  EXPECT_EQ(bytes[0], 0x00);  // little-endian 0x0200
  EXPECT_EQ(bytes[1], 0x02);
  for (size_t i = 2; i < sizeof attr_; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;

  EXPECT_EQ(compute_resource_attr_get_kesm_ptr(&attr_), nullptr);
  // The outputs are set to nonzero values first, so the test shows that the getter overwrites
  // them.
  void* kesm = reinterpret_cast<void*>(1);
  unsigned int size = 7;
  EXPECT_EQ(compute_resource_attr_get_kesm_ptr_v2(&attr_, &kesm, &size), 0);
  EXPECT_EQ(kesm, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(compute_resource_validate_attr(&attr_), 0);
}

// The manager copies the 64 bytes whole, so the setters must land at the fixed offsets.
TEST_F(KesmClientAttrTest, SettersWriteTheFixedOffsets) {
  // Each setter is expected at a fixed byte: serialize at 2, the single-page flag at 3, the size
  // at 4–7, KUVO at 20, the app type at 21, and cache mode at 22.
  ASSERT_EQ(compute_resource_attr_set_serialize(&attr_, 1), 0);
  ASSERT_EQ(compute_resource_attr_set_kesm_param(&attr_, 0x12345678, 1), 0);
  ASSERT_EQ(compute_resource_attr_set_kuvo_param(&attr_, 1), 0);
  ASSERT_EQ(compute_resource_attr_set_app_type(&attr_, 0x1234), 0);
  ASSERT_EQ(compute_resource_attr_set_cache_mode(&attr_, 1), 0);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&attr_);
  EXPECT_EQ(bytes[2], 1);  // bSerialize
  EXPECT_EQ(bytes[3], 1);  // bKesmSinglePage
  uint32_t size;
  memcpy(&size, bytes + 4, 4);
  EXPECT_EQ(size, 0x12345678u);
  EXPECT_EQ(bytes[20], 1);     // bKUVO
  // app_type 0x1234 is stored as 0x34, because only the low byte fits.
  EXPECT_EQ(bytes[21], 0x34);  // appId keeps the low 8 bits
  EXPECT_EQ(bytes[22], 1);     // bCacheable
}

TEST_F(KesmClientAttrTest, KesmParamV2KeepsSinglePageFlag) {
  ASSERT_EQ(compute_resource_attr_set_kesm_param(&attr_, 0x1000, 1), 0);
  // The v2 setter replaces the three sizes but leaves the single-page flag set by the earlier
  // call.
  ASSERT_EQ(compute_resource_attr_set_kesm_param_v2(&attr_, 0x20000, 0x4000, 0x8000), 0);
  EXPECT_EQ(attr_.attr.bKesmSinglePage, 1);
  EXPECT_EQ(attr_.attr.kesmSize, 0x20000u);
  EXPECT_EQ(attr_.attr.minPageSize, 0x4000u);
  EXPECT_EQ(attr_.attr.minKesmSize, 0x8000u);
}

TEST_F(KesmClientAttrTest, GetterV2ReturnsResultFields) {
  attr_.attr.pKesm = reinterpret_cast<void*>(0xD8240000u);
  attr_.attr.outKesmSize = 0x4000;
  EXPECT_EQ(compute_resource_attr_get_kesm_ptr(&attr_), reinterpret_cast<void*>(0xD8240000u));
  void* kesm = nullptr;
  unsigned int size = 0;
  EXPECT_EQ(compute_resource_attr_get_kesm_ptr_v2(&attr_, &kesm, &size), 0);
  EXPECT_EQ(kesm, reinterpret_cast<void*>(0xD8240000u));
  EXPECT_EQ(size, 0x4000u);
}

struct ValidateCase {
  const char* name;
  void (*change)(compute_res_attr_t*);
  int expected;
};

// Validation accepts versions 0x0100 through 0x0200 and flags of 0 or 1. appId and the size fields
// are not checked.
const ValidateCase kValidateCases[] = {
    {"version 0x00FF", [](compute_res_attr_t* a) { a->attr.ver = 0x00FF; }, -1},
    {"version 0x0100", [](compute_res_attr_t* a) { a->attr.ver = 0x0100; }, 0},
    {"version 0x0200", [](compute_res_attr_t* a) { a->attr.ver = 0x0200; }, 0},
    {"version 0x0201", [](compute_res_attr_t* a) { a->attr.ver = 0x0201; }, -1},
    {"bSerialize 2", [](compute_res_attr_t* a) { a->attr.bSerialize = 2; }, -1},
    {"bKesmSinglePage 2", [](compute_res_attr_t* a) { a->attr.bKesmSinglePage = 2; }, -1},
    {"bKUVO 2", [](compute_res_attr_t* a) { a->attr.bKUVO = 2; }, -1},
    {"bCacheable 2", [](compute_res_attr_t* a) { a->attr.bCacheable = 2; }, -1},
    {"all flags 1", [](compute_res_attr_t* a) {
       a->attr.bSerialize = a->attr.bKesmSinglePage = a->attr.bKUVO = a->attr.bCacheable = 1;
     }, 0},
    {"appId 200", [](compute_res_attr_t* a) { a->attr.appId = 200; }, 0},
    {"sizes unchecked", [](compute_res_attr_t* a) {
       a->attr.kesmSize = 0xFFFFFFFF;
       a->attr.minKesmSize = 0xFFFFFFFF;
     }, 0},
};

TEST_F(KesmClientAttrTest, ValidateChecksVersionAndFlagsOnly) {
  for (const ValidateCase& c : kValidateCases) {
    // Each case changes a freshly initialised record, so changes from earlier cases do not stack.
    compute_res_attr_t attr;
    ASSERT_EQ(compute_resource_attr_init(&attr), 0);
    c.change(&attr);
    EXPECT_EQ(compute_resource_validate_attr(&attr), c.expected) << c.name;
  }
}

TEST(KesmClientAttrNullRecord, EveryFunctionRefusesANullRecord) {
  EXPECT_EQ(compute_resource_attr_init(nullptr), -1);
  EXPECT_EQ(compute_resource_attr_set_serialize(nullptr, 1), -1);
  EXPECT_EQ(compute_resource_attr_set_kuvo_param(nullptr, 1), -1);
  EXPECT_EQ(compute_resource_attr_set_kesm_param(nullptr, 1, 1), -1);
  EXPECT_EQ(compute_resource_attr_set_kesm_param_v2(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(compute_resource_attr_set_app_type(nullptr, 1), -1);
  EXPECT_EQ(compute_resource_attr_set_cache_mode(nullptr, 1), -1);
  EXPECT_EQ(compute_resource_validate_attr(nullptr), -1);
  EXPECT_EQ(compute_resource_attr_get_kesm_ptr(nullptr), nullptr);
  // On a null record, the v2 getter returns -1 and leaves both outputs unchanged.
  void* kesm = reinterpret_cast<void*>(0x1234);
  unsigned int size = 99;
  EXPECT_EQ(compute_resource_attr_get_kesm_ptr_v2(nullptr, &kesm, &size), -1);
  EXPECT_EQ(kesm, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(size, 99u);
}

}  // namespace
