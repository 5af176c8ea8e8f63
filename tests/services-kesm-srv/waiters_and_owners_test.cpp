// Waiters are served as soon as what they wait for is free, a grant that cannot be posted
// is taken back, and a release frees only memory of the releaser's own context.
#include "kesm_srv_fixture.h"

namespace {

// How the wait of the more urgent reserver ends.
enum class WaitEnd { RequesterCancel, TimeoutCancel, ContextReleased };

// R (priority 10) waits for the token and its cached range, with the token reserved for
// it; once the token's holder has given it back, W (priority 50, token only) waits behind
// R's reservation. When R's wait ends, W must get the token at once.
void waiter_behind_ended_reservation(WaitEnd end) {
  Client r = Client::open(1), holders = Client::open(2), w = Client::open(3);
  Request claim;
  claim.kesm(k4K).token().cacheable();
  Acquired rCtx = acquire(r, claim, 10, false);
  ASSERT_EQ(0, rCtx.result);
  Request all;
  all.kesm(kKesmSize).releasable();
  Acquired memory = acquire(holders, all, 200, false);
  ASSERT_EQ(0, memory.result);
  Request token;
  token.token().releasable();
  Acquired tokenHolder = acquire(holders, token, 200, false);
  ASSERT_EQ(0, tokenHolder.result);

  uint64_t rBox = 0;
  ASSERT_EQ(5, r.call(KESMMGR_METHOD_ACQUIRE_CACHED, rCtx.contextId, 10, A(&rBox)));
  ASSERT_EQ(wait_of(rBox), g_kesmMgr.serialize.reserve);
  ASSERT_EQ(0, holders.call(KESMMGR_METHOD_RELEASE, tokenHolder.contextId));
  // The token is free but still reserved for R, which waits for its memory too.
  ASSERT_EQ(nullptr, g_kesmMgr.serialize.context);
  ASSERT_EQ(wait_of(rBox), g_kesmMgr.serialize.reserve);
  Request wants;
  wants.token();
  Acquired wWait = acquire(w, wants, 50, true);
  ASSERT_EQ(5, wWait.result);
  ASSERT_EQ(1, wait_of(wWait.mailbox)->bPending);

  switch (end) {
    case WaitEnd::RequesterCancel: {
      uint32_t va = 0, id = 0, size = 0;
      ASSERT_EQ(0, r.call(KESMMGR_METHOD_ACQUIRE_CANCEL, A(&rBox), A(&va), A(&id), A(&size)));
      EXPECT_EQ(0u, id);
      break;
    }
    case WaitEnd::TimeoutCancel:
      ASSERT_EQ(0, r.call(KESMMGR_METHOD_ACQUIRE_CANCEL, A(&rBox)));
      break;
    case WaitEnd::ContextReleased:
      ASSERT_EQ(0, r.call(KESMMGR_METHOD_RELEASE, rCtx.contextId));
      break;
  }
  EXPECT_EQ(nullptr, wait_of(rBox));
  kesmMgr_wait_node_t* served = wait_of(wWait.mailbox);
  ASSERT_NE(nullptr, served);
  EXPECT_EQ(0, served->bPending);
  ASSERT_NE(nullptr, served->pContext);
  EXPECT_EQ(served->pContext, g_kesmMgr.serialize.context);
  EXPECT_EQ(std::vector<uint64_t>{uint64_t(served->pContext->contextId) << 32},
            drain(wWait.mailbox));
  // A later request that may not wait finds the token taken.
  Request late;
  late.token();
  EXPECT_EQ(7, acquire(holders, late, 100, false).result);
}

TEST(KesmMgrWaitEnds, WaiterBehindACancelledReservationIsServedAtOnce) {
  waiter_behind_ended_reservation(WaitEnd::RequesterCancel);
}

TEST(KesmMgrWaitEnds, WaiterBehindATimedOutReservationIsServedAtOnce) {
  waiter_behind_ended_reservation(WaitEnd::TimeoutCancel);
}

TEST(KesmMgrWaitEnds, WaiterBehindADroppedCachedAcquireIsServedAtOnce) {
  waiter_behind_ended_reservation(WaitEnd::ContextReleased);
}

// Every loaded object uses client handle 0: a plain release must not free a context's
// memory, and the context's own release must still find it afterwards.
TEST(KesmMgrOwnership, PlainReleaseOfAContextsMemoryIsNotFound) {
  Client c = Client::open(0);
  Request r;
  r.kesm(k64K);
  Acquired ctx = acquire(c, r, 50, false);
  ASSERT_EQ(0, ctx.result);
  uint32_t plain = c.block(k16K);
  ASSERT_EQ(kesm_va(k64K), plain);
  memset(reinterpret_cast<void*>(uintptr_t(ctx.va)), 0x5A, k64K);

  EXPECT_EQ(4, c.call(KESMMGR_METHOD_KESM_FREE, ctx.va));
  EXPECT_EQ(3u, top_nodes().size());
  EXPECT_EQ(0, top_nodes()[0]->desc.bFree);
  EXPECT_EQ(context_of(ctx.contextId), top_nodes()[0]->context);
  EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(uintptr_t(ctx.va))[100]);
  // The same bytes are not handed out twice.
  uint32_t next = c.block(k64K);
  EXPECT_EQ(kesm_va(k64K + k16K), next);

  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, next));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, plain));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, ctx.contextId));
  ASSERT_EQ(1u, top_nodes().size());
  EXPECT_EQ(kKesmSize, top_nodes()[0]->size);
}

// A context's release frees its own memory only, even when a plain block of the same
// client starts where the context's memory used to.
TEST(KesmMgrOwnership, ContextReleaseLeavesAPlainBlockAtItsOldAddress) {
  Client c = Client::open(0);
  Request r;
  r.kesm(k64K);
  Acquired ctx = acquire(c, r, 50, false);
  ASSERT_EQ(0, ctx.result);
  computeResMgr_node_t* record = context_of(ctx.contextId);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_CACHED, ctx.contextId));  // not cacheable: gone
  uint32_t plain = c.block(k64K);
  ASSERT_EQ(ctx.va, plain);
  // The stale record still names the address; a release through it finds nothing.
  EXPECT_EQ(4, kesm_release(0, plain, record, partition0(), 0));
  EXPECT_EQ(0, top_nodes()[0]->desc.bFree);
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, plain));
  EXPECT_EQ(1u, top_nodes().size());
}

// A plain wait whose grant cannot be posted stays pending with nothing granted, so its
// requester's cancel still works and a later recheck serves it.
TEST(KesmMgrUnpostedGrant, PlainGrantIsTakenBack) {
  Client holder = Client::open(1), waiter = Client::open(2);
  ASSERT_EQ(kesm_va(0), holder.block(kKesmSize, 5));
  uint32_t va = 0;
  uint64_t box = 0;
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), A(&box), 10));
  ASSERT_NE(0u, box);

  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_SEND, 1, VELK_STANDIN_ENOMEM);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  kesmMgr_wait_node_t* w = wait_of(box);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(1, w->bPending);
  EXPECT_EQ(0u, w->pVA);
  EXPECT_EQ(k64K, w->size);
  ASSERT_EQ(1u, top_nodes().size());
  EXPECT_EQ(1, top_nodes()[0]->desc.bFree);

  // The next recheck (here: another client's release) serves it after all.
  ASSERT_EQ(kesm_va(0), holder.block(k4K, 5));
  EXPECT_EQ(1, wait_of(box)->bPending);  // still waiting: the block took its window
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  EXPECT_EQ(0, wait_of(box)->bPending);
  EXPECT_EQ(std::vector<uint64_t>{kesm_va(0)}, drain(box));
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_WAIT_DONE, uint32_t(box), uint32_t(box >> 32)));
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  EXPECT_EQ(1u, top_nodes().size());
}

// A compute wait whose grant cannot be posted gives back its fresh context, its memory and
// the token; the time-out thread's cancel then ends the wait.
TEST(KesmMgrUnpostedGrant, ComputeGrantIsTakenBackAndTheTimeoutCancels) {
  Client holder = Client::open(1), waiter = Client::open(2);
  Request token;
  token.token().kesm(kKesmSize).releasable();
  Acquired held = acquire(holder, token, 200, false);
  ASSERT_EQ(0, held.result);
  Request wants;
  wants.token().kesm(k16K);
  Acquired wait = acquire(waiter, wants, 10, true);
  ASSERT_EQ(5, wait.result);
  Receiver rx(wait.mailbox);

  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_SEND, 1, VELK_STANDIN_ENOMEM);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, held.contextId));
  kesmMgr_wait_node_t* w = wait_of(wait.mailbox);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(1, w->bPending);
  EXPECT_EQ(nullptr, w->pContext);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  ASSERT_EQ(1u, top_nodes().size());
  EXPECT_EQ(1, top_nodes()[0]->desc.bFree);

  // The time-out thread's form of the cancel names a pending wait, so it is deleted and
  // the blocked requester wakes up.
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_ACQUIRE_CANCEL, A(&wait.mailbox)));
  EXPECT_NE(0, rx.get().first);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
  EXPECT_EQ(size_t(KESMMGR_NUM_CONTEXTS), pool_count(g_kesmMgr.computeResQ.pFree));
}

// A cached acquire that waited keeps its claim and content when its grant is taken back.
TEST(KesmMgrUnpostedGrant, CachedAcquireKeepsItsClaim) {
  Client c = Client::open(1), holder = Client::open(2);
  Request claim;
  claim.kesm(k64K).cacheable();
  Acquired ctx = acquire(c, claim, 10, false);
  ASSERT_EQ(0, ctx.result);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, ctx.contextId, 10, 0));
  memset(reinterpret_cast<void*>(uintptr_t(ctx.va)), 0x3C, k64K);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_CACHED, ctx.contextId));
  Request all;
  all.kesm(kKesmSize).releasable();
  Acquired big = acquire(holder, all, 200, false);  // evicts the content
  ASSERT_EQ(0, big.result);
  uint64_t box = 0;
  ASSERT_EQ(5, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, ctx.contextId, 10, A(&box)));

  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_SEND, 1, VELK_STANDIN_ENOMEM);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, big.contextId));
  computeResMgr_node_t* record = context_of(ctx.contextId);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(0, record->bAllocated);
  EXPECT_EQ(1, wait_of(box)->bPending);
  EXPECT_EQ(record, wait_of(box)->pContext);
  EXPECT_EQ(1, top_nodes()[0]->num_cached);  // the claim is still there
  for (auto* n : top_nodes()) EXPECT_EQ(1, n->desc.bFree);

  EXPECT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CANCEL, A(&box)));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, ctx.contextId));
  EXPECT_EQ(1u, top_nodes().size());
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
}

}  // namespace
