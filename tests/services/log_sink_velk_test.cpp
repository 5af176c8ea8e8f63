// The thread field of the log line when the operating system is linked: the Velk
// thread's identifier in upper-case hexadecimal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "pyx_log.h"
#include "stdout_capture.h"
#include "velk.h"

namespace {

struct ThreadResult {
  velk_thread_t id_seen_inside = 0;
};

void log_from_velk_thread(void* arg) {
  auto* result = static_cast<ThreadResult*>(arg);
  result->id_seen_inside = velk_thread_get_id();
  PYX_debug("from velk", 2, "ravlo_cachelock_srv", 77);
}

TEST(LogSinkThreadId, VelkThreadPrintsItsIdentifier) {
  constexpr uint32_t kStackSize = 64 * 1024;
  void* stack = calloc(1, kStackSize + 8);
  velk_thread_attr_t attr;
  memset(&attr, 0, sizeof attr);
  strncpy(attr.name, "log_test", sizeof attr.name - 1);
  attr.priority = 48;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = kStackSize;
  attr.stack_addr = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(stack) + 7) & ~uintptr_t{7});

  ThreadResult result;
  StdoutCapture capture;
  velk_thread_t id = 0;
  ASSERT_EQ(velk_thread_create(&id, &attr, log_from_velk_thread, &result), 0);
  velk_thread_join(id, nullptr);
  free(stack);

  ASSERT_EQ(result.id_seen_inside, id);
  ASSERT_NE(id, 0u);
  char expected[96];
  snprintf(expected, sizeof expected, "from velk:  HIGH:0x%X:77:ravlo_cachelock_srv\n", id);
  EXPECT_EQ(capture.text(), expected);
}

// The stand-in adopts a thread it did not create and gives it an identifier of its own.
TEST(LogSinkThreadId, RootThreadPrintsWhatVelkAnswers) {
  velk_thread_t id = velk_thread_get_id();
  unsigned shown = id == VELK_NO_THREAD_ID ? 0 : id;
  StdoutCapture capture;
  PYX_debug("root", 0, "f", 1);
  char expected[64];
  snprintf(expected, sizeof expected, "root:   LOW:0x%X:1:f\n", shown);
  EXPECT_EQ(capture.text(), expected);
}

}  // namespace
