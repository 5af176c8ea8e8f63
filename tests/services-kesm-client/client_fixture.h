// Helpers shared by the client tests: threads at a chosen priority, waiting for the
// manager to queue a request, attribute records, and the client's driver object.
#pragma once

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "compute_resource.h"
#include "kesm_mgr.h"
#include "ravlo_kesm_mgr_client_internal.h"
#include "heap_limit.h"
#include "sys_layer.h"
#include "velk.h"
#include "velk_standin.h"

constexpr uint32_t KB = 1024;
constexpr uint32_t kKesmSize = 256 * KB;  // the stand-in's default geometry
constexpr unsigned int kLongTimeoutUs = 20u * 1000u * 1000u;
// Long enough for the time-out thread to start and make its timer even on a loaded machine
// (a thread that starts after the time is up cancels at once, without its log line).
constexpr unsigned int kShortTimeoutUs = 1000u * 1000u;

// Runs a function on a Velk thread of the given priority; joined by join() or at scope end.
class PriorityThread {
 public:
  PriorityThread(int priority, std::function<void()> body) : body_(std::move(body)) {
    velk_thread_attr_t attr = {};
    strncpy(attr.name, "kesm_client_t", sizeof attr.name - 1);
    attr.priority = static_cast<uint32_t>(priority);
    attr.bus_priority = 255;
    attr.timetest_id = 0xFFFE;
    started_ = velk_thread_create(&id_, &attr, &PriorityThread::entry, this) == 0;
    EXPECT_TRUE(started_);
  }
  ~PriorityThread() { join(); }
  PriorityThread(const PriorityThread&) = delete;
  PriorityThread& operator=(const PriorityThread&) = delete;

  void join() {
    if (started_) velk_thread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void entry(void* self) { static_cast<PriorityThread*>(self)->body_(); }
  std::function<void()> body_;
  velk_thread_t id_ = 0;
  bool started_ = false;
};

// Runs a function at a priority and waits for it.
inline void run_at_priority(int priority, std::function<void()> body) {
  PriorityThread thread(priority, std::move(body));
  thread.join();
}

// Blocks until the manager has this many requests on its waiting list (the test's time
// limit ends a wait that never comes).
inline void wait_for_waiters(int count) {
  for (;;) {
    // Unlocked read of the pool records (they are never freed); a torn view only
    // costs another round.
    int waiting = 0;
    for (kesmMgr_wait_node_t* node = __atomic_load_n(&g_kesmMgr.waitQ.pBusy, __ATOMIC_ACQUIRE);
         node != nullptr; node = node->next) {
      if (node->bPending) ++waiting;
    }
    if (waiting >= count) return;
    usleep(1000);
  }
}

inline compute_res_attr_t make_attr(uint32_t kesm_size, unsigned char kuvo = 0,
                                    unsigned char cacheable = 0, unsigned char serialize = 0) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, kesm_size, 0);
  compute_resource_attr_set_kuvo_param(&attr, kuvo);
  compute_resource_attr_set_cache_mode(&attr, cacheable);
  compute_resource_attr_set_serialize(&attr, serialize);
  return attr;
}

// Takes every driver object of the manager, so the client's open fails; give() returns one.
class DriverObjectsExhausted {
 public:
  DriverObjectsExhausted() {
    for (;;) {
      velk_rimo_obj_t* obj = nullptr;
      RIMO_kesmMgr_invocation(0, nullptr, KESMMGR_METHOD_OPEN,
                              reinterpret_cast<velk_rimo_arg_t>(&obj), 0, 0, 0, 0, 0, 0, 0, 0);
      if (obj == nullptr) break;
      taken_[count_++] = obj;
      if (count_ == KESMMGR_NUM_RIMO_OBJS) break;
    }
  }
  ~DriverObjectsExhausted() {
    while (count_ > 0) give();
  }
  void give() {
    if (count_ > 0) RIMO_kesmMgr_release(taken_[--count_]);
  }
  int count() const { return count_; }

 private:
  velk_rimo_obj_t* taken_[KESMMGR_NUM_RIMO_OBJS] = {};
  int count_ = 0;
};

inline bool contains(const std::string& text, const char* piece) {
  return text.find(piece) != std::string::npos;
}

// The manager's record of a context: its id is the record's address.
inline const computeResMgr_node_t* context_record(unsigned int contextId) {
  return reinterpret_cast<const computeResMgr_node_t*>(static_cast<uintptr_t>(contextId));
}

// Leaves only `room` bytes of heap for the life of the object: enough for a mailbox and a
// log line, too little for a time-out block.
class HeapRoom : public HeapLimitGuard {
 public:
  explicit HeapRoom(size_t room) : HeapLimitGuard(room) {}
};
constexpr size_t kRoomWithoutTimeoutBlock = 2048;
