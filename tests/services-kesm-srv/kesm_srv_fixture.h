// Drives the compute-resource manager through its driver entry, as a client does. Every
// test runs in a process of its own, so each starts with an uninitialised manager.
#ifndef KESM_SRV_FIXTURE_H
#define KESM_SRV_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "compute_resource.h"
#include "kesm_mgr.h"
#include "velk.h"
#include "velk_standin.h"

using Arg = velk_rimo_arg_t;

inline Arg A(const void* p) { return reinterpret_cast<Arg>(p); }

constexpr uint32_t kKesmPA = 0xD8200000u;
constexpr uint32_t kKesmSize = 0x40000u;
constexpr uint32_t k4K = 0x1000, k16K = 0x4000, k64K = 0x10000;

// One client of the manager: a client handle and the driver object opened for it.
struct Client {
  int handle = 0;
  velk_rimo_obj_t* obj = nullptr;

  static Client open(int handle) {
    Client c;
    c.handle = handle;
    EXPECT_EQ(0, RIMO_kesmMgr_invocation(handle, nullptr, KESMMGR_METHOD_OPEN, A(&c.obj), 0, 0,
                                         0, 0, 0, 0, 0, 0));
    EXPECT_NE(nullptr, c.obj);
    return c;
  }

  int call(int method, Arg a1 = 0, Arg a2 = 0, Arg a3 = 0, Arg a4 = 0, Arg a5 = 0, Arg a6 = 0,
           Arg a7 = 0) const {
    return RIMO_kesmMgr_invocation(handle, obj, method, a1, a2, a3, a4, a5, a6, a7, 0, 0);
  }

  // Method 258: a block at once, or 0.
  uint32_t block(uint32_t size, int priority = 100, bool singlePage = false) const {
    uint32_t va = 0;
    int r = call(KESMMGR_METHOD_KESM_ALLOC, size, singlePage, A(&va), priority);
    return r == 0 ? va : 0;
  }

  uint64_t release_mailbox() const {
    uint64_t id = 0;
    EXPECT_EQ(0, call(KESMMGR_METHOD_RELEASE_MAILBOX, A(&id)));
    return id;
  }
};

// A compute-resource request; the release callback only has to be non-null for the
// manager (it never calls it).
struct Request {
  compute_res_attr_t attr;
  Request() {
    memset(&attr, 0, sizeof attr);
    attr.attr.ver = COMPUTE_RES_VER_DEFAULT;
  }
  Request& kesm(uint32_t size, bool singlePage = false) {
    attr.attr.kesmSize = size;
    attr.attr.bKesmSinglePage = singlePage;
    return *this;
  }
  Request& token() { attr.attr.bSerialize = 1; return *this; }
  Request& kuvo() { attr.attr.bKUVO = 1; return *this; }
  Request& cacheable() { attr.attr.bCacheable = 1; return *this; }
  Request& releasable() {
    attr.attr.releaseCallback = reinterpret_cast<releaseCb>(1);
    return *this;
  }
};

// What method 263 answered and wrote.
struct Acquired {
  int result = -100;
  uint32_t va = 0, size = 0, contextId = 0;
  uint64_t mailbox = 0;
};

inline Acquired acquire(const Client& c, Request& req, int priority, bool mayWait) {
  Acquired a;
  a.result = c.call(KESMMGR_METHOD_ACQUIRE, req.attr.attr.ver, A(&req.attr), A(&a.va),
                    mayWait ? A(&a.mailbox) : 0, A(&a.contextId), priority, A(&a.size));
  return a;
}

inline computeResMgr_node_t* context_of(uint32_t id) {
  for (auto* c = g_kesmMgr.computeResQ.pBusy; c; c = c->next)
    if (c->contextId == id) return c;
  return nullptr;
}

inline kesmMgr_wait_node_t* wait_of(uint64_t mailbox) {
  for (auto* w = g_kesmMgr.waitQ.pBusy; w; w = w->next)
    if (w->mailboxId == mailbox) return w;
  return nullptr;
}

inline kesmMgr_partition_node_t* partition0() { return g_kesmMgr.kesmPartitions; }

inline std::vector<kesmMgr_mem_node_t*> top_nodes() {
  std::vector<kesmMgr_mem_node_t*> v;
  for (auto* n = partition0()->pMemList; n; n = n->next) v.push_back(n);
  return v;
}

template <class T>
inline size_t pool_count(T* head) {
  size_t n = 0;
  for (; head; head = head->next) ++n;
  return n;
}

// Words waiting in a mailbox, without blocking: a marker of our own closes the queue.
inline std::vector<uint64_t> drain(uint64_t mailbox) {
  constexpr uint64_t kMarker = 0x4D41524B45524D4Bull;
  std::vector<uint64_t> words;
  if (velk_mailbox_send(mailbox, 0, kMarker) != 0) return words;
  for (;;) {
    uint64_t w = 0;
    if (velk_mailbox_receive(mailbox, 0, &w) != 0 || w == kMarker) break;
    words.push_back(w);
  }
  return words;
}

// A blocking receive on a thread of its own, so a lost wake-up fails instead of hanging.
struct Receiver {
  std::future<std::pair<int, uint64_t>> result;
  explicit Receiver(uint64_t mailbox) {
    result = std::async(std::launch::async, [mailbox] {
      uint64_t w = 0;
      int r = velk_mailbox_receive(mailbox, 0, &w);
      return std::make_pair(r, w);
    });
  }
  std::pair<int, uint64_t> get() {
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "mailbox receive did not end";
      std::abort();
    }
    return result.get();
  }
};

inline uint32_t kesm_va(uint32_t offset) { return g_kesmMgr.VA + offset; }
inline uint32_t pa_of(uint32_t va) { return va - g_kesmMgr.VA + g_kesmMgr.PA; }

#endif
