// Window search, allocation and release on the partition's nodes, set up through the
// driver and checked on the node lists.
#include "kesm_srv_fixture.h"

namespace {

kesm_select_t search(uint32_t size, uint32_t min, uint32_t page, uint8_t prio,
                     kesmMgr_wait_node_t* self = nullptr, int* result = nullptr) {
  kesm_select_t sel{};
  int r = kesm_search_noncached(partition0(), size, min, page, size, min, prio, self, &sel);
  if (result) *result = r;
  return sel;
}

}  // namespace

TEST(KesmMgrSearch, FailedAndUnavailableAreDifferent) {
  Client::open(0);
  kesmMgr_partition_node_t empty{};
  kesm_select_t sel{};
  EXPECT_EQ(-2, kesm_search_noncached(&empty, k4K, k4K, 0, k4K, k4K, 1, nullptr, &sel));
  EXPECT_EQ(KESM_RESOURCE_FAILED, sel.allocStatus);
  EXPECT_EQ(-2, kesm_search_noncached(partition0(), k4K, k4K, 0, k4K, k4K, 1, nullptr, nullptr));
  // 1 MB pages: the partition cannot hold one from its first aligned address.
  sel = search(0x100000, 0x100000, 0x100000, 1);
  EXPECT_EQ(KESM_RESOURCE_FAILED, sel.allocStatus);
  Client c = Client::open(1);
  ASSERT_NE(0u, c.block(kKesmSize, 1));
  sel = search(k4K, k4K, 0, 200);
  EXPECT_EQ(KESM_RESOURCE_UNAVAILABLE, sel.allocStatus);
}

TEST(KesmMgrSearch, FirstFreeWindowOfAWholePartition) {
  Client::open(0);
  int r = -1;
  kesm_select_t sel = search(k64K, k64K, 0, 7, nullptr, &r);
  EXPECT_EQ(0, r);
  EXPECT_EQ(KESM_RESOURCE_SELECTED, sel.allocStatus);
  EXPECT_EQ(kKesmPA, sel.startPA);
  EXPECT_EQ(k64K, sel.allocSize);
  EXPECT_EQ(kKesmSize, sel.allocPoolSize);
  EXPECT_EQ(1, sel.allocPrio);
  EXPECT_EQ(0, sel.numBusyNodes);
  EXPECT_EQ(0, sel.numCachedNodes);
  EXPECT_EQ(7, sel.priority);
}

TEST(KesmMgrSearch, PageModeStartsAtTheNextBoundary) {
  Client c = Client::open(0);
  ASSERT_EQ(kesm_va(0), c.block(k16K, 1));
  kesm_select_t sel = search(k64K, k64K, k64K, 7);
  EXPECT_EQ(kKesmPA + k64K, sel.startPA);
  EXPECT_EQ(k64K, sel.allocSize);
}

TEST(KesmMgrSearch, BusyNodesByHolderPriorityAndReleasability) {
  Client c = Client::open(0);
  Request r;
  r.kesm(k64K).releasable();
  Acquired lessUrgent = acquire(c, r, 100, false);  // [0, 64K)
  ASSERT_EQ(0, lessUrgent.result);
  ASSERT_EQ(kesm_va(k64K), c.block(kKesmSize - k64K, 1));  // plain: not releasable
  // Only the releasable, less urgent block can be part of a window, and only while the
  // window is short of its minimum.
  kesm_select_t sel = search(k64K, k64K, 0, 50);
  EXPECT_EQ(KESM_RESOURCE_SELECTED, sel.allocStatus);
  EXPECT_EQ(5, sel.allocPrio);
  EXPECT_EQ(1, sel.numBusyNodes);
  EXPECT_EQ(kKesmPA, sel.startPA);
  // As urgent as the holder: refused.
  EXPECT_EQ(KESM_RESOURCE_UNAVAILABLE, search(k64K, k64K, 0, 100).allocStatus);
}

TEST(KesmMgrSearch, ReservationsOfOthersAndOfTheSearcher) {
  Client c = Client::open(0);
  Client holder = Client::open(1);
  Request big;
  big.kesm(kKesmSize).releasable();
  ASSERT_EQ(0, acquire(holder, big, 200, false).result);
  uint32_t va = 0;
  uint64_t box = 0;
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), A(&box), 20));
  kesmMgr_wait_node_t* w = wait_of(box);
  ASSERT_EQ(w, top_nodes()[0]->reserving_node);
  // A more urgent reserver stops a window; the reserver itself sees no obstacle.
  EXPECT_EQ(KESM_RESOURCE_UNAVAILABLE, search(k4K, k4K, 0, 30).allocStatus);
  EXPECT_EQ(KESM_RESOURCE_SELECTED, search(k4K, k4K, 0, 30, w).allocStatus);
  // A less urgent reserver does not stop a more urgent search.
  EXPECT_EQ(KESM_RESOURCE_SELECTED, search(k4K, k4K, 0, 10).allocStatus);
}

TEST(KesmMgrSearch, ClassFirstThenClosestSizeThenLowestAddress) {
  Client c = Client::open(0);
  // Holes of 16 KB, 8 KB and 8 KB between plain blocks.
  uint32_t b1 = c.block(k16K), b2 = c.block(k4K), b3 = c.block(0x2000), b4 = c.block(k4K),
           b5 = c.block(0x2000), b6 = c.block(k4K);
  ASSERT_NE(0u, b6);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, b1));
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, b3));
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, b5));
  (void)b2;
  (void)b4;
  kesm_select_t sel = search(0x2000, 0x2000, 0, 1);
  EXPECT_EQ(pa_of(b3), sel.startPA);
}

TEST(KesmMgrSearch, UnalignedTailOfASinglePartition) {
  velk_standin_set_kesm_geometry(320, 0xD820);  // 0x50000 bytes
  Client c = Client::open(0);
  ASSERT_EQ(kesm_va(0), c.block(0x40000, 1));
  kesm_select_t sel{};
  // A 256 KB page is wanted; 64 KB at the end suffice for a given minimum of 64 KB.
  EXPECT_EQ(0, kesm_search_noncached(partition0(), 0x40000, 0x40000, 0x40000, 0x40000, k64K,
                                     100, nullptr, &sel));
  EXPECT_EQ(kKesmPA + 0x40000, sel.startPA);
  EXPECT_EQ(k64K, sel.allocSize);
  // With the whole page as minimum it is not acceptable.
  EXPECT_EQ(-2, kesm_search_noncached(partition0(), 0x40000, 0x40000, 0x40000, 0x40000,
                                      0x40000, 100, nullptr, &sel));
}

TEST(KesmMgrAlloc, GrantSplitsAndReleaseMerges) {
  Client c = Client::open(0);
  uint32_t va = c.block(k16K);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, va));
  uint32_t mid = 0;
  kesm_select_t sel{};
  ASSERT_EQ(0, kesm_search_noncached(partition0(), k16K, k16K, k16K, k16K, k16K, 5, nullptr, &sel));
  // Force a window in the middle of the free node.
  sel.startPA = kKesmPA + k64K;
  ASSERT_EQ(0, kesm_allocate_immediate(0, partition0(), nullptr, &sel, nullptr));
  EXPECT_EQ(KESM_RESOURCE_ASSIGNED, sel.allocStatus);
  auto nodes = top_nodes();
  ASSERT_EQ(3u, nodes.size());
  EXPECT_EQ(k64K, nodes[0]->size);
  EXPECT_EQ(0, nodes[1]->desc.bFree);
  EXPECT_EQ(kKesmPA + k64K, nodes[1]->PA);
  EXPECT_EQ(k16K, nodes[1]->size);
  EXPECT_EQ(5, nodes[1]->busy_prio);
  EXPECT_EQ(1, nodes[1]->memHandle);
  EXPECT_EQ(nodes[1], nodes[1]->pFreeList->parent);
  EXPECT_EQ(kKesmSize - k64K - k16K, nodes[2]->size);
  mid = nodes[1]->VA;
  EXPECT_EQ(0, kesm_release(0, mid, nullptr, partition0(), 0));
  nodes = top_nodes();
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(kKesmSize, nodes[0]->size);
  EXPECT_EQ(KESMMGR_NUM_MEM_NODES - 1u, pool_count(pKesmMemNodeList));
}

TEST(KesmMgrAlloc, EmptyNodePoolFailsAndRestoresThePool) {
  Client c = Client::open(0);
  std::vector<kesmMgr_mem_node_t*> held;
  while (pool_count(pKesmMemNodeList) > 1) held.push_back(kesm_memnode_pop());
  uint32_t va = 0;
  EXPECT_EQ(1, c.call(KESMMGR_METHOD_KESM_ALLOC, k4K, 0, A(&va), 1));  // busy + post needed
  EXPECT_EQ(1u, pool_count(pKesmMemNodeList));
  EXPECT_EQ(1u, top_nodes().size());
  // The whole partition needs only the busy node.
  EXPECT_EQ(kesm_va(0), c.block(kKesmSize));
  for (auto* n : held) kesm_memnode_push(n);
}

TEST(KesmMgrAlloc, ReleaseOfAnUnknownAddressStillMerges) {
  Client c = Client::open(0);
  uint32_t a = c.block(k16K), b = c.block(k16K);
  ASSERT_NE(0u, b);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, b));
  // Split the free tail by hand into two equal free neighbours.
  auto nodes = top_nodes();
  ASSERT_EQ(2u, nodes.size());
  kesmMgr_mem_node_t* tail = nodes[1];
  kesmMgr_mem_node_t* extra = kesm_memnode_pop();
  ASSERT_EQ(0, memlist_copy_contents(extra, tail));
  tail->size = k4K;
  extra->PA = tail->PA + k4K;
  extra->size -= k4K;
  extra->prev = tail;
  extra->next = nullptr;
  tail->next = extra;
  EXPECT_EQ(4, kesm_release(0, a + 0x100, nullptr, partition0(), 0));
  EXPECT_EQ(2u, top_nodes().size());
}

TEST(KesmMgrAlloc, ReservationAsksEachHolderOnce) {
  Client holder = Client::open(1), waiter = Client::open(2);
  uint64_t box = holder.release_mailbox();
  Request r;
  r.kesm(k64K).releasable();
  Acquired x = acquire(holder, r, 100, false);
  Acquired y = acquire(holder, r, 100, false);
  ASSERT_EQ(0, x.result);
  ASSERT_EQ(0, y.result);
  ASSERT_NE(0u, holder.block(kKesmSize - 2 * k64K, 1));  // the rest: not releasable
  kesm_select_t sel{};
  ASSERT_EQ(0, kesm_search_noncached(partition0(), 2 * k64K, 2 * k64K, 0, 2 * k64K, 2 * k64K,
                                     10, nullptr, &sel));
  EXPECT_EQ(2, sel.numBusyNodes);
  uint32_t va = 0;
  uint64_t waitBox = 0;
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, 2 * k64K, 0, A(&va), A(&waitBox), 10));
  kesmMgr_wait_node_t* w = wait_of(waitBox);
  auto nodes = top_nodes();
  EXPECT_EQ(w, nodes[0]->reserving_node);
  EXPECT_EQ(w, nodes[1]->reserving_node);
  EXPECT_EQ(nullptr, nodes[2]->reserving_node);
  std::vector<uint64_t> words = drain(box);
  EXPECT_EQ((std::vector<uint64_t>{x.contextId, y.contextId}), words);
  // Releasing one holder re-attaches the reservation to its free pieces.
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, x.contextId));
  EXPECT_EQ(w, top_nodes()[0]->reserving_node);
  EXPECT_EQ(1, top_nodes()[0]->desc.bFree);
  EXPECT_EQ(1, w->bPending);
  EXPECT_EQ(KESM_RESOURCE_UNAVAILABLE, search(k4K, k4K, 0, 50).allocStatus);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, y.contextId));
  EXPECT_EQ((std::vector<uint64_t>{kesm_va(0)}), drain(waitBox));
}

TEST(KesmMgrCacheNodes, AcquireUnderABusyNodeAndLostBoundaries) {
  Client c = Client::open(0), other = Client::open(1);
  Request claim;
  claim.kesm(kKesmSize).cacheable();
  Acquired a = acquire(c, claim, 50, false);
  ASSERT_EQ(0, a.result);
  computeResMgr_node_t* ctx = context_of(a.contextId);
  Request lessUrgent;
  lessUrgent.kesm(k16K).releasable();
  // A more urgent grant of 16 KB inside the claim: the claimed node becomes a component.
  Acquired inside = acquire(other, lessUrgent, 10, false);
  ASSERT_EQ(0, inside.result);
  ASSERT_EQ(kesm_va(0), inside.va);
  context_of(inside.contextId)->priority = 100;
  kesm_select_t sel{};
  EXPECT_EQ(0, kesm_allocate_cached(ctx, &sel, 50));
  EXPECT_EQ(KESM_RESOURCE_SELECTED, sel.allocStatus);
  EXPECT_EQ(1, sel.numBusyNodes);
  EXPECT_EQ(kKesmSize, sel.allocSize);
  context_of(inside.contextId)->priority = 50;  // as urgent as the claimant
  EXPECT_EQ(-2, kesm_allocate_cached(ctx, &sel, 50));
  EXPECT_EQ(KESM_RESOURCE_UNAVAILABLE, sel.allocStatus);
  // A range that no longer starts at a leaf boundary cannot be selected.
  ctx->pVA += k4K;
  EXPECT_EQ(-2, kesm_allocate_cached(ctx, &sel, 50));
  EXPECT_EQ(KESM_RESOURCE_FAILED, sel.allocStatus);
}

TEST(KesmMgrCacheNodes, PageModeSearchThroughABusyNodeWithComponentsEnds) {
  Client c = Client::open(0), other = Client::open(1);
  Request claim;
  claim.kesm(k16K).cacheable();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, acquire(c, claim, 50 + i, false).result);
  // A plain block over the three claims and 16 KB after them.
  auto nodes = top_nodes();
  ASSERT_EQ(4u, nodes.size());
  kesm_select_t grant{};
  grant.startNode = nodes[0];
  grant.endNode = nodes[3];
  grant.startPA = kKesmPA;
  grant.allocSize = k64K;
  grant.allocPoolSize = kKesmSize;
  grant.priority = 1;
  grant.allocStatus = KESM_RESOURCE_SELECTED;
  ASSERT_EQ(0, kesm_allocate_immediate(other.handle, partition0(), nullptr, &grant, nullptr));
  kesmMgr_mem_node_t* busy = top_nodes()[0];
  ASSERT_EQ(0, busy->desc.bFree);
  EXPECT_EQ(4u, pool_count(busy->pFreeList));
  kesm_select_t sel{};
  EXPECT_EQ(0, kesm_search_cached(partition0(), k16K, k16K, k16K, k16K, k16K, 60, &sel));
  EXPECT_EQ(KESM_RESOURCE_SELECTED, sel.allocStatus);
  EXPECT_EQ(kKesmPA + k64K, sel.startPA);  // the free space beats claims under a busy node
  EXPECT_EQ(0, sel.numBusyNodes);
}

TEST(KesmMgrCacheNodes, ExhaustedCacheEntriesLeavePoolsAsTheyWere) {
  Client c = Client::open(0);
  std::vector<kesmMgr_cache_node_t*> held;
  while (kesmMgr_cache_node_t* e = kesm_cachenode_pop()) held.push_back(e);
  size_t nodes = pool_count(pKesmMemNodeList);
  Request claim;
  claim.kesm(k64K).cacheable();
  EXPECT_EQ(7, acquire(c, claim, 50, false).result);
  EXPECT_EQ(nodes, pool_count(pKesmMemNodeList));
  EXPECT_EQ(0u, pool_count(pKesmCacheNodeList));
  EXPECT_EQ(1u, top_nodes().size());
  EXPECT_EQ(0u, g_kesmMgr.computeResQ.busyDepth);
  for (auto* e : held) kesm_cachenode_push(e);
}
