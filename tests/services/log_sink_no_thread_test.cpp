// An operating system that answers "no thread" (0x0FFFFFFF) for the caller: the log
// line's thread field reads 0x0. This program links its own one-function OS layer in
// place of the Velk stand-in, which always finds an identifier.
#include <gtest/gtest.h>

#include "pyx_log.h"
#include "stdout_capture.h"
#include "velk.h"

extern "C" velk_thread_t velk_thread_get_id(void) { return VELK_NO_THREAD_ID; }

namespace {

TEST(LogSinkThreadId, NoThreadAnswerPrintsZero) {
  StdoutCapture capture;
  PYX_debug("boot", 4, "f", 3);
  EXPECT_EQ(capture.text(), "boot: FATAL:0x0:3:f\n");
}

}  // namespace
