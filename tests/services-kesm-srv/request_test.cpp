// Compute-resource requests: grants, waiting, priorities, release requests, cacheable
// contexts and the per-client clean-up.
#include "kesm_srv_fixture.h"

TEST(KesmMgrAcquire, ArgumentChecks) {
  Client c = Client::open(0);
  Request r;
  r.kesm(k4K);
  uint32_t va = 0, id = 0;
  struct Case { Arg ver; bool attr, vaOut, idOut; uint32_t kesmSize; int want; };
  for (const Case& k : {Case{0x00FF, true, true, true, k4K, 1}, Case{0x0201, true, true, true, k4K, 1},
                        Case{0x0200, false, true, true, k4K, 1}, Case{0x0200, true, true, false, k4K, 1},
                        Case{0x0200, true, false, true, k4K, 1},
                        Case{0x0200, true, true, true, kKesmSize + 1, 1},
                        Case{0x0200, true, true, true, 0, 1}}) {  // asks for nothing
    r.attr.attr.kesmSize = k.kesmSize;
    EXPECT_EQ(k.want, c.call(KESMMGR_METHOD_ACQUIRE, k.ver, k.attr ? A(&r.attr) : 0,
                             k.vaOut ? A(&va) : 0, 0, k.idOut ? A(&id) : 0, 1));
  }
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  // Version 0x0100 is accepted.
  r.attr.attr.kesmSize = k4K;
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE, 0x0100, A(&r.attr), A(&va), 0, A(&id), 1));
}

TEST(KesmMgrAcquire, GrantWritesAddressSizeAndContext) {
  Client c = Client::open(0);
  Request r;
  r.kesm(5000).token().kuvo();
  Acquired a = acquire(c, r, 300, false);  // priority clamps to 255
  ASSERT_EQ(0, a.result);
  EXPECT_EQ(kesm_va(0), a.va);
  EXPECT_EQ(0x2000u, a.size);
  computeResMgr_node_t* ctx = context_of(a.contextId);
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(uint32_t(reinterpret_cast<uintptr_t>(ctx)), a.contextId);
  EXPECT_EQ(255, ctx->priority);
  EXPECT_EQ(ctx, g_kesmMgr.serialize.context);
  EXPECT_EQ(ctx, g_kesmMgr.kuvo.context);
  EXPECT_EQ(1, ctx->bAllocated);
  memset(reinterpret_cast<void*>(uintptr_t(a.va)), 0x77, a.size);

  // Asking again for what the context holds: already held.
  EXPECT_EQ(10, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 1, 0));
  EXPECT_EQ(6, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, 0, 1, 0));
  Client other = Client::open(5);
  EXPECT_EQ(6, other.call(KESMMGR_METHOD_RELEASE, a.contextId));

  EXPECT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, a.contextId));
  EXPECT_EQ(6, c.call(KESMMGR_METHOD_RELEASE, a.contextId));
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);
  EXPECT_EQ(nullptr, g_kesmMgr.kuvo.context);
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  EXPECT_EQ(0, reinterpret_cast<unsigned char*>(uintptr_t(a.va))[10]);
  ASSERT_EQ(1u, top_nodes().size());

  // The record is handed out again with the same identifier.
  Acquired again = acquire(c, r, 1, false);
  EXPECT_EQ(a.contextId, again.contextId);
}

TEST(KesmMgrAcquire, ReleaseRequestGoesOnceAndReservationMovesToTheMoreUrgent) {
  Client holder = Client::open(1), b = Client::open(2), cl = Client::open(3);
  uint64_t holderBox = holder.release_mailbox();
  Request token;
  token.token().releasable();
  Acquired held = acquire(holder, token, 100, true);
  ASSERT_EQ(0, held.result);

  Request want;
  want.token();
  Acquired queued = acquire(b, want, 50, true);
  ASSERT_EQ(5, queued.result);
  EXPECT_EQ(0u, queued.contextId);
  kesmMgr_wait_node_t* bw = wait_of(queued.mailbox);
  EXPECT_EQ(bw, g_kesmMgr.serialize.reserve);
  EXPECT_EQ(1, context_of(held.contextId)->bReleaseRequested);

  Acquired urgent = acquire(cl, want, 10, true);
  ASSERT_EQ(5, urgent.result);
  EXPECT_EQ(wait_of(urgent.mailbox), g_kesmMgr.serialize.reserve);
  EXPECT_EQ(std::vector<uint64_t>{held.contextId}, drain(holderBox));

  // While the reserver is pending the holder still has to give the token back.
  EXPECT_EQ(1, holder.call(KESMMGR_METHOD_CHECK_RELEASE, held.contextId));
  Receiver rx(urgent.mailbox);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, held.contextId));
  auto [r, word] = rx.get();
  ASSERT_EQ(0, r);
  EXPECT_EQ(0u, uint32_t(word));  // no KESM
  uint32_t newId = uint32_t(word >> 32);
  computeResMgr_node_t* granted = context_of(newId);
  ASSERT_NE(nullptr, granted);
  EXPECT_EQ(3, granted->clientHandle);
  EXPECT_EQ(granted, g_kesmMgr.serialize.context);
  EXPECT_EQ(1, wait_of(queued.mailbox)->bPending);

  // Collecting the served wait hands out the context identifier.
  uint32_t va = 1, id = 0, size = 1;
  EXPECT_EQ(0, cl.call(KESMMGR_METHOD_ACQUIRE_CANCEL, A(&urgent.mailbox), A(&va), A(&id), A(&size)));
  EXPECT_EQ(newId, id);
  EXPECT_EQ(0u, va);
  EXPECT_EQ(0u, size);
}

TEST(KesmMgrAcquire, UnavailableResourcesQueueWithoutAsking) {
  Client holder = Client::open(1), b = Client::open(2);
  uint64_t holderBox = holder.release_mailbox();
  Request token;
  token.token();  // no callback: not releasable
  Acquired held = acquire(holder, token, 100, true);
  ASSERT_EQ(0, held.result);
  EXPECT_EQ(7, acquire(b, token, 1, false).result);
  Acquired queued = acquire(b, token, 1, true);
  ASSERT_EQ(5, queued.result);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.reserve);
  EXPECT_TRUE(drain(holderBox).empty());
  EXPECT_EQ(2, holder.call(KESMMGR_METHOD_CHECK_RELEASE, held.contextId));

  // A more urgent waiter with the reservation makes the token unavailable to others.
  Client c2 = Client::open(3);
  Request rel;
  rel.token().releasable();
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, held.contextId));
  // The waiter was served at the release and holds the token now, unreleasable.
  EXPECT_EQ(2, g_kesmMgr.serialize.context->clientHandle);
  Acquired second = acquire(c2, rel, 100, true);
  EXPECT_EQ(5, second.result);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.reserve);
}

TEST(KesmMgrAcquire, MoreUrgentRequestTakesAFreeButReservedToken) {
  Client a = Client::open(1), b = Client::open(2), c = Client::open(3);
  a.release_mailbox();
  Request tokenOnly;
  tokenOnly.token().releasable();
  Acquired t = acquire(a, tokenOnly, 100, false);
  Request mem;
  mem.kesm(kKesmSize).releasable();
  Acquired m = acquire(a, mem, 100, false);
  ASSERT_EQ(0, t.result);
  ASSERT_EQ(0, m.result);

  Request both;
  both.token().kesm(k64K);
  Acquired w = acquire(b, both, 50, true);
  ASSERT_EQ(5, w.result);
  kesmMgr_wait_node_t* node = wait_of(w.mailbox);
  EXPECT_EQ(node, g_kesmMgr.serialize.reserve);
  EXPECT_EQ(node, top_nodes()[0]->reserving_node);

  // The token comes free; the waiter still needs the KESM and keeps its reservations.
  ASSERT_EQ(0, a.call(KESMMGR_METHOD_RELEASE, t.contextId));
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);
  EXPECT_EQ(node, g_kesmMgr.serialize.reserve);
  EXPECT_EQ(1, node->bPending);

  Acquired urgent = acquire(c, tokenOnly, 10, false);
  ASSERT_EQ(0, urgent.result);
  EXPECT_EQ(context_of(urgent.contextId), g_kesmMgr.serialize.context);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.reserve);
  EXPECT_EQ(nullptr, top_nodes()[0]->reserving_node);
  EXPECT_EQ(1, node->bPending);
}

TEST(KesmMgrAcquire, WaitQueueServesMostUrgentFirstAndOldestAmongEquals) {
  Client holder = Client::open(1), w = Client::open(2);
  Request token;
  token.token();
  Acquired held = acquire(holder, token, 100, false);
  ASSERT_EQ(0, held.result);
  Acquired first = acquire(w, token, 10, true);
  Acquired middle = acquire(w, token, 5, true);
  Acquired third = acquire(w, token, 10, true);
  ASSERT_EQ(5, first.result);
  ASSERT_EQ(5, middle.result);
  ASSERT_EQ(5, third.result);
  std::vector<uint64_t> order;
  for (auto* n = g_kesmMgr.waitQ.pBusy; n; n = n->next) order.push_back(n->mailboxId);
  EXPECT_EQ((std::vector<uint64_t>{third.mailbox, first.mailbox, middle.mailbox}), order);

  // Each release of the token serves exactly the next one.
  uint32_t holderId = held.contextId;
  Client* owner = &holder;
  for (uint64_t box : {middle.mailbox, first.mailbox, third.mailbox}) {
    ASSERT_EQ(0, owner->call(KESMMGR_METHOD_RELEASE, holderId));
    std::vector<uint64_t> words = drain(box);
    ASSERT_EQ(1u, words.size());
    holderId = uint32_t(words[0] >> 32);
    owner = &w;
    // A served wait is not served again and stays until it is retired.
    EXPECT_EQ(0, wait_of(box)->bPending);
  }
  for (uint64_t box : {middle.mailbox, first.mailbox, third.mailbox})
    EXPECT_EQ(0, w.call(KESMMGR_METHOD_ACQUIRE_DONE, uint32_t(box), uint32_t(box >> 32)));
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
}

TEST(KesmMgrAcquire, NoFreeContext) {
  Client c = Client::open(0), holder = Client::open(1);
  ASSERT_EQ(kesm_va(0), holder.block(kKesmSize));
  Request mem;
  mem.kesm(k4K);
  Acquired waiting = acquire(c, mem, 1, true);
  ASSERT_EQ(5, waiting.result);
  std::vector<computeResMgr_node_t*> taken;
  while (computeResMgr_node_t* ctx = compute_context_alloc()) taken.push_back(ctx);
  EXPECT_EQ(128u, taken.size());
  EXPECT_EQ(9, acquire(c, Request().token(), 1, false).result);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);
  // The waiter is not served for lack of a context and stays pending without one.
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  kesmMgr_wait_node_t* w = wait_of(waiting.mailbox);
  EXPECT_EQ(1, w->bPending);
  EXPECT_EQ(nullptr, w->pContext);
  ASSERT_EQ(1u, top_nodes().size());  // nothing was allocated for it
  EXPECT_EQ(1, top_nodes()[0]->desc.bFree);
}

TEST(KesmMgrCache, CacheableGrantClaimsWithoutTakingBytes) {
  Client c = Client::open(0);
  Request r;
  r.kesm(k64K).cacheable().token();
  Acquired a = acquire(c, r, 20, false);
  ASSERT_EQ(0, a.result);
  EXPECT_EQ(kesm_va(0), a.va);
  EXPECT_EQ(k64K, a.size);
  computeResMgr_node_t* ctx = context_of(a.contextId);
  EXPECT_EQ(0, ctx->bAllocated);
  EXPECT_EQ(1, ctx->bSerialize);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);  // a new cacheable request takes no token
  auto nodes = top_nodes();
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ(1, nodes[0]->desc.bFree);
  EXPECT_EQ(k64K, nodes[0]->size);
  ASSERT_EQ(1, nodes[0]->num_cached);
  EXPECT_EQ(ctx, nodes[0]->cache_head->context);
  EXPECT_EQ(kKesmSize - k64K, nodes[1]->size);
  EXPECT_EQ(0, nodes[1]->num_cached);

  // Acquire takes the bytes and now the token; content survives a cached release.
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 20, 0));
  EXPECT_EQ(1, ctx->bAllocated);
  EXPECT_EQ(ctx, g_kesmMgr.serialize.context);
  auto* bytes = reinterpret_cast<unsigned char*>(uintptr_t(a.va));
  memset(bytes, 0x3C, k64K);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_CACHED, a.contextId));
  EXPECT_EQ(ctx, context_of(a.contextId));
  EXPECT_EQ(0, ctx->bAllocated);
  EXPECT_EQ(nullptr, g_kesmMgr.serialize.context);
  EXPECT_EQ(0x3C, bytes[k64K - 1]);
  EXPECT_EQ(1, top_nodes()[0]->memHandle);
  // Releasing what is not held fails and changes nothing.
  EXPECT_EQ(-2, c.call(KESMMGR_METHOD_RELEASE_CACHED, a.contextId));
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 20, 0));
  EXPECT_EQ(0x3C, bytes[0]);
  // The full release clears the bytes and removes the claim.
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, a.contextId));
  EXPECT_EQ(0, bytes[0]);
  nodes = top_nodes();
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(0, nodes[0]->num_cached);
  EXPECT_EQ(-1, nodes[0]->memHandle);
}

TEST(KesmMgrCache, AnotherClientEvictsRetainedContent) {
  Client c = Client::open(0), other = Client::open(1);
  Request r;
  r.kesm(k64K).cacheable();
  Acquired a = acquire(c, r, 200, false);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 200, 0));
  auto* bytes = reinterpret_cast<unsigned char*>(uintptr_t(a.va));
  memset(bytes, 0x11, k64K);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_CACHED, a.contextId));
  // A more urgent plain block of the whole KESM takes the claimed bytes too.
  ASSERT_EQ(kesm_va(0), other.block(kKesmSize, 10));
  EXPECT_EQ(0, bytes[5]);
  EXPECT_EQ(-1, context_of(a.contextId)->memHandle);
  // The claim survives under the busy node; the claimant cannot get it back from a
  // non-releasable holder.
  EXPECT_EQ(1, top_nodes()[0]->pFreeList->num_cached);
  EXPECT_EQ(7, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 200, 0));
  uint64_t mailbox = 0;
  EXPECT_EQ(5, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 200, A(&mailbox)));
  // Once the block goes, the queued acquire is served with the claimed address.
  ASSERT_EQ(0, other.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  std::vector<uint64_t> words = drain(mailbox);
  ASSERT_EQ(1u, words.size());
  EXPECT_EQ((uint64_t(a.contextId) << 32) | a.va, words[0]);
  EXPECT_EQ(1, context_of(a.contextId)->bAllocated);
}

TEST(KesmMgrCache, ClaimsOrderedByPriority) {
  Client c = Client::open(0);
  Request r;
  r.kesm(kKesmSize).cacheable();
  Acquired low = acquire(c, r, 50, false);
  Acquired high = acquire(c, r, 10, false);
  Acquired equal = acquire(c, r, 10, false);
  ASSERT_EQ(0, low.result);
  ASSERT_EQ(0, high.result);
  ASSERT_EQ(0, equal.result);
  kesmMgr_cache_node_t* e = top_nodes()[0]->cache_head;
  ASSERT_EQ(3, top_nodes()[0]->num_cached);
  EXPECT_EQ(context_of(high.contextId), e->context);
  EXPECT_EQ(context_of(equal.contextId), e->next->context);
  EXPECT_EQ(context_of(low.contextId), e->next->next->context);
}

// A claim that spans two leaves leaves its content on both after a cached release; the
// full release must clear both, so that the free pieces merge into one again.
TEST(KesmMgrCache, FullReleaseClearsRetainedContentOnEveryLeaf) {
  Client c = Client::open(0);
  Request small, whole;
  small.kesm(k64K).cacheable();
  whole.kesm(kKesmSize).cacheable();
  Acquired first = acquire(c, small, 50, false);
  Acquired spanning = acquire(c, whole, 50, false);
  ASSERT_EQ(0, first.result);
  ASSERT_EQ(0, spanning.result);
  ASSERT_EQ(2u, top_nodes().size());  // the second claim lies on both leaves
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, spanning.contextId, 50, 0));
  memset(reinterpret_cast<void*>(uintptr_t(spanning.va)), 0x66, kKesmSize);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_CACHED, spanning.contextId));
  for (auto* n : top_nodes()) EXPECT_EQ(1, n->memHandle);

  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, spanning.contextId));
  for (auto* n : top_nodes()) EXPECT_EQ(-1, n->memHandle);
  EXPECT_EQ(0, reinterpret_cast<unsigned char*>(uintptr_t(spanning.va))[kKesmSize - 1]);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, first.contextId));
  ASSERT_EQ(1u, top_nodes().size());
  uint32_t largest = 0, block = 0, count = 0;
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_AVAIL, A(&largest), A(&block), A(&count)));
  EXPECT_EQ(kKesmSize, largest);
  EXPECT_EQ(kKesmSize, block);
}

// Claims on one free node cannot grow until a split of that node runs out of cache
// entries: a wholly free KESM still grants small blocks, plain and single-page.
TEST(KesmMgrCache, ClaimsNeverMakeAFreeKesmRefuse) {
  Client c = Client::open(0);
  Request whole;
  whole.kesm(kKesmSize).cacheable();
  std::vector<uint32_t> claims;
  int refused = 0;
  for (int i = 0; i < 65; ++i) {
    Acquired a = acquire(c, whole, 50, false);
    if (a.result == 0) {
      claims.push_back(a.contextId);
    } else {
      EXPECT_EQ(7, a.result);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  ASSERT_EQ(1u, top_nodes().size());
  EXPECT_EQ(claims.size(), size_t(top_nodes()[0]->num_cached));
  EXPECT_EQ(claims.size(), KESMMGR_NUM_CONTEXTS - pool_count(g_kesmMgr.computeResQ.pFree));

  for (bool singlePage : {false, true}) {
    uint32_t va = c.block(k4K, 100, singlePage);
    EXPECT_NE(0u, va) << "single page " << singlePage;
    if (va) EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, va));
  }
  for (uint32_t id : claims) EXPECT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, id));
  ASSERT_EQ(1u, top_nodes().size());
  EXPECT_EQ(0, top_nodes()[0]->num_cached);
  EXPECT_EQ(size_t(KESMMGR_NUM_CACHE_NODES), pool_count(pKesmCacheNodeList));
}

TEST(KesmMgrCache, ReleasingAContextDropsItsPendingAcquire) {
  Client c = Client::open(0), other = Client::open(1);
  Request r;
  r.kesm(k64K).cacheable();
  Acquired a = acquire(c, r, 200, false);
  ASSERT_EQ(kesm_va(0), other.block(kKesmSize, 10));
  uint64_t mailbox = 0;
  ASSERT_EQ(5, c.call(KESMMGR_METHOD_ACQUIRE_CACHED, a.contextId, 200, A(&mailbox)));
  Receiver rx(mailbox);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_RELEASE, a.contextId));
  EXPECT_NE(0, rx.get().first);  // the wait ended with the context
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
  ASSERT_EQ(0, other.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  EXPECT_EQ(1u, top_nodes().size());
}

TEST(KesmMgrRelease, ClientReleaseGivesEverythingBack) {
  Client gone = Client::open(1), stay = Client::open(2);
  uint64_t box = gone.release_mailbox();
  Request mem;
  mem.kesm(k64K).token().releasable();
  Acquired ctx = acquire(gone, mem, 50, false);
  ASSERT_EQ(0, ctx.result);
  uint32_t block = gone.block(k16K);
  ASSERT_NE(0u, block);
  Request cached;
  cached.kesm(k16K).cacheable();
  ASSERT_EQ(0, acquire(gone, cached, 50, false).result);
  // The other client holds the rest, and the departing client waits for it.
  ASSERT_NE(0u, stay.block(kKesmSize - k64K - 2 * k16K, 10));
  uint32_t va = 0;
  uint64_t waitBox = 0;
  ASSERT_EQ(0, gone.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), A(&waitBox), 1));
  Acquired stayWait = acquire(stay, Request().token(), 5, true);
  ASSERT_EQ(5, stayWait.result);

  Receiver rx(waitBox);
  gone.obj->release(gone.obj);
  EXPECT_NE(0, rx.get().first);
  EXPECT_NE(0, velk_mailbox_send(box, 0, 1));  // the release mailbox is gone
  EXPECT_EQ(0, reinterpret_cast<kesmMgr_rimo_obj_t*>(gone.obj)->b_valid);
  for (auto* c = g_kesmMgr.computeResQ.pBusy; c; c = c->next) EXPECT_NE(1, c->clientHandle);
  for (auto* w = g_kesmMgr.waitQ.pBusy; w; w = w->next) EXPECT_NE(1, w->clientHandle);
  for (auto* n : top_nodes()) {
    EXPECT_FALSE(n->desc.bFree == 0 && n->clientHandle == 1);
    EXPECT_EQ(0, n->num_cached);
  }
  // The other client's wait got the token.
  EXPECT_EQ(0, wait_of(stayWait.mailbox)->bPending);
  EXPECT_EQ(1u, g_kesmMgr.computeResQ.busyDepth);
  // One mailbox left: the served wait's.
  EXPECT_EQ(1u, g_kesmMgr.waitQ.mailboxCount);
  // A second release of a closed object does nothing.
  gone.obj->release(gone.obj);
  EXPECT_EQ(1u, g_kesmMgr.computeResQ.busyDepth);
}

TEST(KesmMgrThreads, ConcurrentClientsKeepTheStateConsistent) {
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<Client> clients;
  for (int i = 0; i < kThreads; ++i) clients.push_back(Client::open(10 + i));
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      const Client& c = clients[t];
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        uint32_t size = k4K * (1 + (i + t) % 8);
        if (t % 2) {
          // Blocks that may wait, served by the others' releases.
          uint32_t va = 0;
          uint64_t box = 0;
          int r = c.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, size, 0, A(&va), A(&box), t);
          if (r != 0) { ++failures; continue; }
          if (!va && box) {
            uint64_t word = 0;
            if (velk_mailbox_receive(box, 0, &word) != 0) { ++failures; continue; }
            va = uint32_t(word);
            c.call(KESMMGR_METHOD_KESM_WAIT_DONE, uint32_t(box), uint32_t(box >> 32));
          }
          memset(reinterpret_cast<void*>(uintptr_t(va)), t, size);
          if (c.call(KESMMGR_METHOD_KESM_FREE, va) != 0) ++failures;
        } else {
          Request r;
          r.kesm(size).kuvo();
          Acquired a = acquire(c, r, 100, false);
          if (a.result == 0) {
            memset(reinterpret_cast<void*>(uintptr_t(a.va)), t, a.size);
            if (c.call(KESMMGR_METHOD_RELEASE, a.contextId) != 0) ++failures;
          }
        }
      }
      return failures;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(60)))
        << "a worker hung";
    EXPECT_EQ(0, w.get());
  }
  auto nodes = top_nodes();
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(kKesmSize, nodes[0]->size);
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
  EXPECT_EQ(0u, g_kesmMgr.waitQ.mailboxCount);
  EXPECT_EQ(KESMMGR_NUM_MEM_NODES - 1u, pool_count(pKesmMemNodeList));
}
