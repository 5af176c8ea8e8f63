// The stack query in a program without the operating system: there is no calling
// thread to ask about.
#include <gtest/gtest.h>

#include "pyx_platform.h"

TEST(PlatformStackNoOs, AnswersNoThread) {
  EXPECT_EQ(PYX_mem_available_stack(), PYX_ENOTHREAD);
}
