// Helpers of the Velk conformance tests: attribute blocks, threads running a lambda,
// host threads Velk did not create, and a per-test time limit so a deadlock fails
// instead of hanging.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "velk.h"
#include "velk_standin.h"

namespace velk_test {

constexpr unsigned kTimeLimitSeconds = 60;

// Every test starts from the stand-in's defaults and is stopped by SIGALRM on a hang.
class VelkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_standin_reset();
    alarm(kTimeLimitSeconds);
  }
  void TearDown() override {
    alarm(0);
    velk_standin_reset();
  }
};

// An attribute block filled the way the system's threads fill it.
inline velk_thread_attr_t make_attr(const char* name, unsigned priority, void* stack_addr,
                                    uint32_t stack_size, uint16_t detach_state = 0) {
  velk_thread_attr_t attr;
  std::memset(&attr, 0, sizeof(attr));
  std::strncpy(attr.name, name, sizeof(attr.name) - 1);
  attr.priority = priority;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = stack_size;
  attr.stack_addr = stack_addr;
  attr.detach_state = detach_state;
  return attr;
}

inline void expect_same_attr(const velk_thread_attr_t& got, const velk_thread_attr_t& want) {
  EXPECT_STREQ(got.name, want.name);
  EXPECT_EQ(got.tcb_partition, want.tcb_partition);
  EXPECT_EQ(got.stid, want.stid);
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.autostack, want.autostack);
  EXPECT_EQ(got.group_id, want.group_id);
  EXPECT_EQ(got.reserved, want.reserved);
  EXPECT_EQ(got.bus_priority, want.bus_priority);
  EXPECT_EQ(got.timetest_id, want.timetest_id);
  EXPECT_EQ(got.stack_size, want.stack_size);
  EXPECT_EQ(got.stack_addr, want.stack_addr);
  EXPECT_EQ(got.detach_state, want.detach_state);
}

struct Task {
  std::function<void()> body;
};

inline void run_task(void* task) { static_cast<Task*>(task)->body(); }

// Starts `task` on a Velk thread with a stand-in stack; the task must outlive the join.
inline velk_thread_t start(Task& task, const char* name = "velk_test", unsigned priority = 100,
                           uint16_t detach_state = 0) {
  velk_thread_attr_t attr = make_attr(name, priority, nullptr, 4096, detach_state);
  velk_thread_t id = 0;
  EXPECT_EQ(velk_thread_create(&id, &attr, run_task, &task), 0);
  return id;
}

inline int join(velk_thread_t id) {
  int status = -12345;
  EXPECT_EQ(velk_thread_join(id, &status), 0);
  return status;
}

// Runs fn(arg) on a host thread that Velk did not create and waits for its end;
// false when the thread could not start.
inline bool run_on_host_thread(void* (*fn)(void*), void* arg) {
  pthread_t host;
  if (pthread_create(&host, nullptr, fn, arg) != 0) return false;
  pthread_join(host, nullptr);
  return true;
}

// A timer attribute block with the given duration.
inline velk_timer_attr_t timer_attr(uint64_t duration_us) {
  velk_timer_attr_t attr;
  velk_timer_attr_init(&attr);
  velk_timer_attr_set_duration(&attr, duration_us);
  return attr;
}

}  // namespace velk_test
