// Compute-resource contexts through the client API, with the real manager, real listener
// and time-out threads, and the stand-in's matrix-unit lock.
#include <stdint.h>

#include <atomic>
#include <vector>

#include "client_fixture.h"
#include "stdout_capture.h"

namespace {

// Opens the driver first, so the manager's start-up lines stay out of captured logs.
class KesmClientCompute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kesmMgr_rimo_init(), 0); }
};

// What release callbacks saw; the callbacks run on the listener thread.
struct CallbackLog {
  std::atomic<int> calls{0};
  std::atomic<unsigned int> last_context{0};
  std::atomic<void*> last_client{nullptr};
  std::atomic<bool> release_in_callback{false};
};

int record_callback(unsigned int context_id, void* client_context) {
  auto* log = static_cast<CallbackLog*>(client_context);
  log->last_context = context_id;
  log->last_client = client_context;
  if (log->release_in_callback) compute_resource_release(context_id);
  ++log->calls;
  return 0;
}

void wait_for_calls(const CallbackLog& log, int calls) {
  while (log.calls.load() < calls) usleep(1000);
}

// The listener's mailbox, as the manager hands it to the client's driver object.
uint64_t release_mailbox() {
  uint64_t mailbox = 0;
  EXPECT_EQ(ravlo_kesm_driver_call(KESMMGR_METHOD_RELEASE_MAILBOX,
                                   reinterpret_cast<velk_rimo_arg_t>(&mailbox), 0, 0, 0, 0, 0, 0),
            0);
  return mailbox;
}

TEST_F(KesmClientCompute, AcquireAtOnceAndRelease) {
  compute_res_attr_t attr = make_attr(64 * KB, /*kuvo=*/1);
  StdoutCapture capture;
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  ASSERT_NE(ctx, 0u);
  ASSERT_NE(attr.attr.pKesm, nullptr);
  EXPECT_EQ(attr.attr.outKesmSize, 64 * KB);
  memset(attr.attr.pKesm, 0x3C, 64 * KB);

  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(ctx), 0);
  EXPECT_EQ(compute_resource_check_release_request(ctx), KESMMGR_RELEASE_NOT_ASKED);
  EXPECT_EQ(compute_resource_release(ctx), 0);
  // The matrix-unit permission went with the context.
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 1);
  EXPECT_EQ(compute_resource_release(ctx), KESMMGR_E_NO_CONTEXT);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(KesmClientCompute, InvalidRecordIsLeftUntouched) {
  EXPECT_EQ(compute_resource_acquire(nullptr, 0), 0u);
  struct Case {
    const char* name;
    void (*spoil)(compute_res_attr_t*);
  } cases[] = {
      {"version 0x0201", [](compute_res_attr_t* a) { a->attr.ver = 0x0201; }},
      {"version 0x00FF", [](compute_res_attr_t* a) { a->attr.ver = 0x00FF; }},
      {"bKUVO 2", [](compute_res_attr_t* a) { a->attr.bKUVO = 2; }},
      {"bCacheable 2", [](compute_res_attr_t* a) { a->attr.bCacheable = 2; }},
  };
  for (const Case& c : cases) {
    for (unsigned int timeout : {0u, kLongTimeoutUs}) {
      compute_res_attr_t attr = make_attr(4 * KB);
      c.spoil(&attr);
      attr.attr.pKesm = reinterpret_cast<void*>(0x1234);
      attr.attr.outKesmSize = 99;
      compute_res_attr_t before = attr;
      EXPECT_EQ(compute_resource_acquire(&attr, timeout), 0u) << c.name;
      EXPECT_EQ(memcmp(&attr, &before, sizeof attr), 0) << c.name;
    }
  }
}

TEST_F(KesmClientCompute, RequestForNothingFails) {
  compute_res_attr_t attr = make_attr(0);
  attr.attr.pKesm = reinterpret_cast<void*>(0x1234);
  StdoutCapture capture;
  EXPECT_EQ(compute_resource_acquire(&attr, 0), 0u);
  EXPECT_EQ(attr.attr.pKesm, nullptr);  // the result fields are written whatever happened
  EXPECT_EQ(compute_resource_acquire(&attr, kLongTimeoutUs), 0u);
  std::string log = capture.text();
  // Only the request that may wait examines the manager's answer.
  EXPECT_EQ(log.find("PYX_compute_res_acquire failed: 1: ERROR:"), log.rfind("PYX_compute_res_acquire failed"))
      << log;
  EXPECT_TRUE(contains(log, "PYX_compute_res_acquire failed: 1: ERROR:")) << log;
}

// A request that may not wait asks at the most urgent priority; one that may wait asks at
// the caller's.
TEST_F(KesmClientCompute, PriorityOfTheRequest) {
  for (unsigned int timeout : {50u, 99u, 100u, kLongTimeoutUs}) {
    unsigned int ctx = 0;
    run_at_priority(200, [&] {
      compute_res_attr_t attr = make_attr(4 * KB);
      ctx = compute_resource_acquire(&attr, timeout);
    });
    ASSERT_NE(ctx, 0u) << timeout;
    EXPECT_EQ(context_record(ctx)->priority, timeout < 100 ? 0 : 200) << timeout;
    EXPECT_EQ(compute_resource_release(ctx), 0);
  }
}

TEST_F(KesmClientCompute, WaitEndsWithTimeout) {
  compute_res_attr_t holder = make_attr(kKesmSize);
  unsigned int held = compute_resource_acquire(&holder, 0);
  ASSERT_NE(held, 0u);

  compute_res_attr_t attr = make_attr(kKesmSize, /*kuvo=*/1);
  compute_resource_attr_set_release_callback(&attr, nullptr, nullptr);
  attr.attr.pKesm = reinterpret_cast<void*>(0x1234);
  attr.attr.outKesmSize = 99;
  {
    StdoutCapture capture;
    EXPECT_EQ(compute_resource_acquire(&attr, kShortTimeoutUs), 0u);
    std::string log = capture.text();
    EXPECT_TRUE(contains(log, "Compute resource acquire: timeout triggered:  HIGH:")) << log;
  }
  EXPECT_EQ(attr.attr.pKesm, nullptr);
  EXPECT_EQ(attr.attr.outKesmSize, 0u);
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);

  // Nothing of the cancelled wait is left: once the holder releases, the KESM is free.
  EXPECT_EQ(compute_resource_release(held), 0);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  EXPECT_NE(ctx, 0u);
  EXPECT_EQ(attr.attr.outKesmSize, kKesmSize);
}

TEST_F(KesmClientCompute, WaitGrantedWhenHolderReleases) {
  compute_res_attr_t holder = make_attr(kKesmSize);
  unsigned int held = compute_resource_acquire(&holder, 0);
  ASSERT_NE(held, 0u);

  compute_res_attr_t attr = make_attr(128 * KB, /*kuvo=*/1);
  std::atomic<unsigned int> ctx{0};
  StdoutCapture capture;
  PriorityThread waiter(100, [&] { ctx = compute_resource_acquire(&attr, kLongTimeoutUs); });
  wait_for_waiters(1);
  EXPECT_EQ(compute_resource_release(held), 0);
  waiter.join();
  ASSERT_NE(ctx.load(), 0u);
  EXPECT_NE(attr.attr.pKesm, nullptr);
  EXPECT_EQ(attr.attr.outKesmSize, 128 * KB);
  memset(attr.attr.pKesm, 0x77, 128 * KB);
  // Registered like a context granted at once.
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(ctx), 0);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

// The manager asks a less urgent holder for its context; the listener calls the holder's
// callback, which releases, and the waiting request is served.
TEST_F(KesmClientCompute, ReleaseCallbackThroughTheListener) {
  CallbackLog callbacks;
  callbacks.release_in_callback = true;
  unsigned int held = 0;
  run_at_priority(150, [&] {
    compute_res_attr_t attr = make_attr(0, /*kuvo=*/1);
    ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);
    EXPECT_EQ(attr.attr.clientCtx, &callbacks);
    held = compute_resource_acquire(&attr, kLongTimeoutUs);
  });
  ASSERT_NE(held, 0u);

  unsigned int urgent = 0;
  run_at_priority(20, [&] {
    compute_res_attr_t attr = make_attr(0, /*kuvo=*/1);
    urgent = compute_resource_acquire(&attr, kLongTimeoutUs);
  });
  ASSERT_NE(urgent, 0u);
  wait_for_calls(callbacks, 1);  // counted after the release that served the waiter
  EXPECT_EQ(callbacks.calls.load(), 1);
  EXPECT_EQ(callbacks.last_context.load(), held);
  EXPECT_EQ(callbacks.last_client.load(), &callbacks);
  // The released record may come back as the new context, so only the new id is checked.
  EXPECT_EQ(compute_resource_kuvo_lock(urgent), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(urgent), 0);
}

// While the holder has not released, the manager still wants its context back.
TEST_F(KesmClientCompute, CheckReleaseRequest) {
  CallbackLog callbacks;
  unsigned int held = 0;
  run_at_priority(150, [&] {
    compute_res_attr_t attr = make_attr(0, /*kuvo=*/1);
    ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);
    held = compute_resource_acquire(&attr, kLongTimeoutUs);
  });
  ASSERT_NE(held, 0u);
  EXPECT_EQ(compute_resource_check_release_request(held), KESMMGR_RELEASE_NOT_ASKED);

  std::atomic<unsigned int> urgent{0};
  PriorityThread waiter(20, [&] {
    compute_res_attr_t attr = make_attr(0, /*kuvo=*/1);
    urgent = compute_resource_acquire(&attr, kLongTimeoutUs);
  });
  wait_for_calls(callbacks, 1);
  EXPECT_EQ(callbacks.last_context.load(), held);
  EXPECT_EQ(compute_resource_check_release_request(held), KESMMGR_RELEASE_STILL_NEEDED);
  EXPECT_EQ(compute_resource_release(held), 0);
  waiter.join();
  EXPECT_NE(urgent.load(), 0u);
  EXPECT_EQ(compute_resource_check_release_request(12345), KESMMGR_RELEASE_NOT_ASKED);
}

// Words for unknown contexts (and the impossible id 0) are dropped; the listener goes on.
TEST_F(KesmClientCompute, ListenerDropsUnknownContexts) {
  CallbackLog callbacks;
  compute_res_attr_t attr = make_attr(4 * KB);
  ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  ASSERT_NE(ctx, 0u);

  uint64_t mailbox = release_mailbox();
  ASSERT_NE(mailbox, 0u);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, 0x12345678u), 0);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, 0), 0);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, ctx), 0);
  wait_for_calls(callbacks, 1);
  EXPECT_EQ(callbacks.last_context.load(), ctx);

  // After the release the context has no callback any more. The second context is taken
  // first so that it cannot reuse the released record's id.
  compute_res_attr_t other = make_attr(4 * KB);
  ASSERT_EQ(compute_resource_attr_set_release_callback(&other, record_callback, &callbacks), 0);
  unsigned int ctx2 = compute_resource_acquire(&other, 0);
  ASSERT_NE(ctx2, 0u);
  EXPECT_EQ(compute_resource_release(ctx), 0);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, ctx), 0);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, ctx2), 0);
  // Words are served in order: when ctx2's callback has run, ctx's word was dropped.
  wait_for_calls(callbacks, 2);
  EXPECT_EQ(callbacks.last_context.load(), ctx2);
  EXPECT_EQ(callbacks.calls.load(), 2);
}

// Eight callback entries: a ninth context works but gets no callback until one is freed.
TEST_F(KesmClientCompute, CallbackTableFull) {
  CallbackLog callbacks;
  std::vector<unsigned int> contexts;
  for (int i = 0; i < 9; ++i) {
    compute_res_attr_t attr = make_attr(4 * KB);
    ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);
    unsigned int ctx = compute_resource_acquire(&attr, kLongTimeoutUs);
    ASSERT_NE(ctx, 0u) << i;
    contexts.push_back(ctx);
  }
  uint64_t mailbox = release_mailbox();
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, contexts[8]), 0);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, contexts[0]), 0);
  wait_for_calls(callbacks, 1);
  EXPECT_EQ(callbacks.last_context.load(), contexts[0]);

  EXPECT_EQ(compute_resource_release(contexts[8]), 0);
  EXPECT_EQ(compute_resource_release(contexts[0]), 0);
  compute_res_attr_t attr = make_attr(4 * KB);
  ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  ASSERT_NE(ctx, 0u);
  ASSERT_EQ(velk_mailbox_send(mailbox, 0, ctx), 0);
  wait_for_calls(callbacks, 2);
  EXPECT_EQ(callbacks.last_context.load(), ctx);
  EXPECT_EQ(callbacks.calls.load(), 2);
}

TEST_F(KesmClientCompute, ListenerStartFailures) {
  compute_res_attr_t attr = make_attr(4 * KB);
  compute_res_attr_t before = attr;
  CallbackLog callbacks;

  // No release mailbox: -1, nothing logged, record unchanged.
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, VELK_STANDIN_FAIL_ALWAYS,
                              VELK_STANDIN_ENOMEM);
  {
    StdoutCapture capture;
    EXPECT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), -1);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_EQ(memcmp(&attr, &before, sizeof attr), 0);
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, 0, 0);

  // No listener thread: -1 with its message; the next call tries again.
  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 1, VELK_STANDIN_ENOMEM);
  {
    StdoutCapture capture;
    EXPECT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), -1);
    EXPECT_TRUE(contains(capture.text(), "Failed to create callback listener thread: ERROR:"));
  }
  EXPECT_EQ(memcmp(&attr, &before, sizeof attr), 0);
  ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, &callbacks), 0);

  // Running: a further record only stores its callback, no thread is made.
  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, VELK_STANDIN_FAIL_ALWAYS,
                              VELK_STANDIN_ENOMEM);
  compute_res_attr_t second = make_attr(4 * KB);
  EXPECT_EQ(compute_resource_attr_set_release_callback(&second, record_callback, &callbacks), 0);
  EXPECT_EQ(second.attr.releaseCallback, &record_callback);
  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 0, 0);

  unsigned int ctx = compute_resource_acquire(&second, 0);
  ASSERT_NE(ctx, 0u);
  ASSERT_EQ(velk_mailbox_send(release_mailbox(), 0, ctx), 0);
  wait_for_calls(callbacks, 1);
  EXPECT_EQ(callbacks.last_context.load(), ctx);
}

// A cacheable context with the matrix unit may lock it only between acquire_cached and
// release_cached.
TEST_F(KesmClientCompute, CachedContextMatrixUnit) {
  compute_res_attr_t attr = make_attr(64 * KB, /*kuvo=*/1, /*cacheable=*/1);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  ASSERT_NE(ctx, 0u);
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 1);

  EXPECT_EQ(compute_resource_acquire_cached(ctx, 0), 0);
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(ctx), 0);

  EXPECT_EQ(compute_resource_release_cached(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 1);

  EXPECT_EQ(compute_resource_acquire_cached(ctx, kLongTimeoutUs), 0);
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(ctx), 0);
  EXPECT_EQ(compute_resource_acquire_cached(ctx, 0), KESMMGR_E_ALREADY);
  EXPECT_EQ(compute_resource_release(ctx), 0);
  EXPECT_EQ(compute_resource_kuvo_lock(ctx), 1);
}

TEST_F(KesmClientCompute, AcquireCachedArguments) {
  for (unsigned int timeout : {0u, 99u, 100u, kLongTimeoutUs}) {
    EXPECT_EQ(compute_resource_acquire_cached(0, timeout), -1) << timeout;
  }
  StdoutCapture capture;
  EXPECT_EQ(compute_resource_acquire_cached(12345, 0), KESMMGR_E_NO_CONTEXT);
  EXPECT_EQ(compute_resource_acquire_cached(12345, kLongTimeoutUs), KESMMGR_E_NO_CONTEXT);
  EXPECT_EQ(compute_resource_release_cached(12345), KESMMGR_E_NO_CONTEXT);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_compute_res_acquire_cached failed: 6: ERROR:")) << log;
}

// The matrix unit is one lock: a second enabled context blocks until the first unlocks.
TEST_F(KesmClientCompute, MatrixUnitLockIsExclusive) {
  compute_res_attr_t cached = make_attr(4 * KB, 1, 1);
  unsigned int first = compute_resource_acquire(&cached, 0);
  ASSERT_NE(first, 0u);
  ASSERT_EQ(compute_resource_acquire_cached(first, 0), 0);
  ASSERT_EQ(compute_resource_kuvo_lock(first), 0);

  std::atomic<bool> locked{false};
  PriorityThread other(100, [&] {
    EXPECT_EQ(compute_resource_kuvo_lock(first), 0);
    locked = true;
    EXPECT_EQ(compute_resource_kuvo_unlock(first), 0);
  });
  usleep(20000);
  EXPECT_FALSE(locked.load());
  EXPECT_EQ(compute_resource_kuvo_unlock(first), 0);
  other.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(compute_resource_kuvo_lock(0xDEAD), 1);  // never registered
}

TEST_F(KesmClientCompute, WaitThatCannotStart) {
  compute_res_attr_t holder = make_attr(kKesmSize, 0, 1);
  unsigned int held = compute_resource_acquire(&holder, 0);
  ASSERT_NE(held, 0u);
  // A cacheable context whose KESM another context holds has to wait in acquire_cached.
  ASSERT_EQ(compute_resource_acquire_cached(held, 0), 0);
  ASSERT_EQ(compute_resource_release_cached(held), 0);
  compute_res_attr_t blocker = make_attr(kKesmSize);
  unsigned int blocking = compute_resource_acquire(&blocker, 0);
  ASSERT_NE(blocking, 0u);

  struct Case {
    velk_standin_call_t call;
    const char* message;
  } cases[] = {
      {VELK_STANDIN_CALL_THREAD_CREATE, "PYX_request_async_KESM: failed to create timer thread: ERROR:"},
      {VELK_STANDIN_CALL_TIMER_CREATE, "Compute resource acquire: failed to create a timer instance: ERROR:"},
  };
  for (const Case& c : cases) {
    compute_res_attr_t attr = make_attr(kKesmSize);
    velk_standin_inject_failure(c.call, 1, VELK_STANDIN_ENOMEM);
    StdoutCapture capture;
    EXPECT_EQ(compute_resource_acquire(&attr, kLongTimeoutUs), 0u) << c.message;
    EXPECT_TRUE(contains(capture.text(), c.message)) << c.message;
    EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr) << c.message;
  }

  {
    // No heap for the time-out block: the wait is cancelled without a word.
    compute_res_attr_t attr = make_attr(kKesmSize);
    StdoutCapture capture;
    unsigned int ctx;
    int cached;
    {
      HeapRoom room(kRoomWithoutTimeoutBlock);
      ctx = compute_resource_acquire(&attr, kLongTimeoutUs);
      cached = compute_resource_acquire_cached(held, kLongTimeoutUs);
    }
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(cached, KESMMGR_QUEUED);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
  }

  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 1, VELK_STANDIN_ENOMEM);
  {
    StdoutCapture capture;
    EXPECT_EQ(compute_resource_acquire_cached(held, kLongTimeoutUs), KESMMGR_QUEUED);
    EXPECT_TRUE(contains(capture.text(), "PYX_request_async_KESM: failed to create timer thread"));
  }
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);

  // A cached acquire that times out returns the receive's failure.
  {
    StdoutCapture capture;
    int result = compute_resource_acquire_cached(held, kShortTimeoutUs);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, KESMMGR_QUEUED);
    EXPECT_TRUE(contains(capture.text(), "Compute resource acquire: timeout triggered"));
  }
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

// A cached acquire that waits is served when the KESM comes free.
TEST_F(KesmClientCompute, AcquireCachedWaitGranted) {
  compute_res_attr_t holder = make_attr(kKesmSize, 1, 1);
  unsigned int cached = compute_resource_acquire(&holder, 0);
  ASSERT_NE(cached, 0u);
  ASSERT_EQ(compute_resource_acquire_cached(cached, 0), 0);
  ASSERT_EQ(compute_resource_release_cached(cached), 0);
  compute_res_attr_t blocker = make_attr(kKesmSize);
  unsigned int blocking = compute_resource_acquire(&blocker, 0);
  ASSERT_NE(blocking, 0u);

  std::atomic<int> result{-100};
  PriorityThread waiter(100, [&] { result = compute_resource_acquire_cached(cached, kLongTimeoutUs); });
  wait_for_waiters(1);
  EXPECT_EQ(compute_resource_release(blocking), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(compute_resource_kuvo_lock(cached), 0);
  EXPECT_EQ(compute_resource_kuvo_unlock(cached), 0);
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

TEST_F(KesmClientCompute, QueryKesm) {
  unsigned int total = 0, avail = 0;
  compute_res_kesm_page_t total_layout, avail_layout;
  memset(&total_layout, 0xEE, sizeof total_layout);
  memset(&avail_layout, 0xEE, sizeof avail_layout);
  ASSERT_EQ(compute_resource_query_KESM(0, &total, &total_layout, &avail, &avail_layout), 0);
  EXPECT_EQ(total, kKesmSize);
  // The stand-in maps the KESM aligned to its size: one 256 KB page.
  EXPECT_EQ(total_layout.block_size, kKesmSize);
  ASSERT_EQ(total_layout.page_list_len, 1u);
  EXPECT_EQ(total_layout.page_list[0].page_size, kKesmSize);
  EXPECT_EQ(total_layout.page_list[0].num_pages, 1u);
  EXPECT_EQ(avail, kKesmSize);
  EXPECT_EQ(avail_layout.block_size, kKesmSize);
  EXPECT_EQ(avail_layout.page_list_len, 1u);

  compute_res_attr_t attr = make_attr(64 * KB);
  ASSERT_NE(compute_resource_acquire(&attr, 0), 0u);
  ASSERT_EQ(compute_resource_query_KESM(0, nullptr, &total_layout, &avail, &avail_layout), 0);
  EXPECT_EQ(total_layout.page_list_len, 1u);  // filled without the total size pointer
  EXPECT_EQ(avail, kKesmSize - 64 * KB);
  EXPECT_EQ(avail_layout.block_size, avail);
  uint64_t covered = 0;
  for (uint32_t i = 0; i < avail_layout.page_list_len; ++i) {
    covered += uint64_t{avail_layout.page_list[i].page_size} * avail_layout.page_list[i].num_pages;
  }
  EXPECT_EQ(covered, avail);

  // Without a free layout the free size still comes back and the layout is not touched.
  compute_res_kesm_page_t untouched;
  memset(&untouched, 0xEE, sizeof untouched);
  avail = 0;
  ASSERT_EQ(compute_resource_query_KESM(0, &total, nullptr, &avail, nullptr), 0);
  EXPECT_EQ(avail, kKesmSize - 64 * KB);
  // A free layout without a size pointer is still filled (the client reads the size itself).
  ASSERT_EQ(compute_resource_query_KESM(0, nullptr, nullptr, nullptr, &untouched), 0);
  EXPECT_EQ(untouched.block_size, kKesmSize - 64 * KB);

  EXPECT_EQ(compute_resource_query_KESM(32, &total, nullptr, nullptr, nullptr), 1);
}

TEST(KesmClientComputeOpen, FailureValues) {
  DriverObjectsExhausted exhausted;
  ASSERT_EQ(exhausted.count(), KESMMGR_NUM_RIMO_OBJS);
  compute_res_attr_t attr = make_attr(4 * KB);
  attr.attr.pKesm = reinterpret_cast<void*>(0x1234);
  attr.attr.outKesmSize = 99;
  StdoutCapture capture;
  EXPECT_EQ(compute_resource_acquire(&attr, 0), 0u);
  EXPECT_EQ(attr.attr.pKesm, nullptr);
  EXPECT_EQ(attr.attr.outKesmSize, 0u);
  EXPECT_EQ(compute_resource_acquire_cached(5, 0), -2);
  EXPECT_EQ(compute_resource_release(5), -1);
  EXPECT_EQ(compute_resource_release_cached(5), 0);
  EXPECT_EQ(compute_resource_check_release_request(5), -1);
  unsigned int total = 7;
  EXPECT_EQ(compute_resource_query_KESM(0, &total, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(total, 7u);
  compute_res_attr_t before = attr;
  EXPECT_EQ(compute_resource_attr_set_release_callback(&attr, record_callback, nullptr), -1);
  EXPECT_EQ(memcmp(&attr, &before, sizeof attr), 0);
  std::string log = capture.text();
  EXPECT_TRUE(contains(log, "PYX_compute_res_acquire: driver open failed: ERROR:")) << log;
  EXPECT_TRUE(contains(log, "PYX_compute_res_acquire_cached: driver open failed: ERROR:")) << log;

  exhausted.give();
  EXPECT_NE(compute_resource_acquire(&attr, 0), 0u);
}

// A release never waits for the callback that runs for its context: the callback may be
// waiting for that very release. Once the entries are cleared no new callback starts.
TEST_F(KesmClientCompute, ReleaseDoesNotWaitForRunningCallback) {
  struct Handshake {
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    std::atomic<bool> saw_release{false};
  } hs;
  auto waiting_callback = [](unsigned int, void* client) -> int {
    auto* h = static_cast<Handshake*>(client);
    ++h->calls;
    for (int i = 0; i < 3000 && !h->released.load(); ++i) usleep(1000);
    h->saw_release = h->released.load();
    return 0;
  };
  compute_res_attr_t attr = make_attr(4 * KB);
  ASSERT_EQ(compute_resource_attr_set_release_callback(&attr, waiting_callback, &hs), 0);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  ASSERT_NE(ctx, 0u);
  ASSERT_EQ(velk_mailbox_send(release_mailbox(), 0, ctx), 0);
  while (hs.calls.load() == 0) usleep(1000);
  EXPECT_EQ(compute_resource_release(ctx), 0);
  hs.released = true;
  // A request that arrives after the release finds no callback for the context.
  ASSERT_EQ(velk_mailbox_send(release_mailbox(), 0, ctx), 0);
  for (int i = 0; i < 3000 && !hs.saw_release.load(); ++i) usleep(1000);
  EXPECT_TRUE(hs.saw_release.load());
  usleep(20000);
  EXPECT_EQ(hs.calls.load(), 1);
}

// Several threads acquire, wait for and release contexts on an over-subscribed KESM; every
// grant is exclusive memory and every request is served.
TEST_F(KesmClientCompute, ConcurrentContexts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::atomic<int> granted{0};
  std::atomic<int> corrupted{0};
  {
    std::vector<PriorityThread*> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(new PriorityThread(100 + t, [&, t] {
        for (int round = 0; round < kRounds; ++round) {
          compute_res_attr_t attr = make_attr(96 * KB);
          unsigned int ctx = compute_resource_acquire(&attr, kLongTimeoutUs);
          if (ctx == 0) continue;
          ++granted;
          auto* block = static_cast<unsigned char*>(attr.attr.pKesm);
          memset(block, t + 1, 96 * KB);
          usleep(200);
          for (uint32_t i = 0; i < 96 * KB; i += 512) {
            if (block[i] != t + 1) {
              ++corrupted;
              break;
            }
          }
          compute_resource_release(ctx);
        }
      }));
    }
    for (PriorityThread* thread : threads) delete thread;
  }
  EXPECT_EQ(granted.load(), kThreads * kRounds);
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(g_kesmMgr.waitQ.pBusy, nullptr);
}

}  // namespace
