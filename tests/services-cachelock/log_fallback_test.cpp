// A build of the cache-lock manager and client without the sink's printf-style entry:
// this program compiles their sources itself and brings only the sink proper
// (PYX_debug, recorded here), so every line must come through the files' own fallback,
// with their own file names and the level and line each call passes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cachelock.h"
#include "pyx_log.h"
#include "velk_standin.h"

extern "C" void PYX_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));

namespace {

struct Logged {
  std::string message;
  int level;
  std::string file;
  int line;
  bool operator==(const Logged& other) const {
    return message == other.message && level == other.level && file == other.file &&
           line == other.line;
  }
};

std::vector<Logged> logged;

void PrintTo(const Logged& l, std::ostream* os) {
  *os << "{\"" << l.message << "\", " << l.level << ", " << l.file << ", " << l.line << "}";
}

}  // namespace

extern "C" void PYX_debug(const char* msg, int level, const char* filename, int line) {
  logged.push_back({msg, level, filename, line});
}

namespace {

class CacheLockLogFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(&PYX_debug_v2, nullptr) << "this build must not have the printf-style entry";
    velk_standin_reset();
    logged.clear();
  }
};

TEST_F(CacheLockLogFallback, ManagerLinesCarryItsOwnName) {
  cachelock_rimo_init();
  alignas(64) static char first[64];
  alignas(64) static char second[64];
  ASSERT_EQ(cachelock_addr_lock(first, sizeof first, 1), 0);
  EXPECT_EQ(cachelock_addr_lock(second, sizeof second, 1), 1);
  EXPECT_EQ(cachelock_addr_unlock(second, 1), 1);
  const std::vector<Logged> expected = {
      {"Request can't be honored, there is alreadyexisting cache lock request", 2,
       "ravlo_cachelock_srv", 581},
      {"There is no existing cache lock request from the user", 2, "ravlo_cachelock_srv", 622},
  };
  EXPECT_EQ(logged, expected);
}

TEST_F(CacheLockLogFallback, ClientLinesCarryItsOwnName) {
  EXPECT_EQ(PYX_cache_lock(0, nullptr), nullptr);
  EXPECT_EQ(PYX_cache_unlock(nullptr), 1);
  EXPECT_EQ(PYX_cache_lock_addr(nullptr, 0x10001), 1);
  char null_text[32];
  snprintf(null_text, sizeof null_text, "%p", static_cast<void*>(nullptr));
  const std::vector<Logged> expected = {
      {"Invalid input memory size 0 for cache locking request", 2, "ravlo_cachelock_client", 119},
      {std::string("Invalid virtual address for cache unlock request, input virtual address: ") +
           null_text,
       2, "ravlo_cachelock_client", 230},
      {"Invalid input size 65537 for cache locking request", 2, "ravlo_cachelock_client", 393},
  };
  EXPECT_EQ(logged, expected);
}

}  // namespace
