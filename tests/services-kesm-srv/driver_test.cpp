// Open, initialisation and the plain KESM methods through the driver entry.
#include "kesm_srv_fixture.h"

#include <string>

// Before any open the manager is uninitialised. The three queries answer -3 and zero their
// outputs, which start at 7 so that a skipped write would show. The immediate alloc answers 1
// instead of -3.
TEST(KesmMgrInit, QueriesBeforeTheFirstOpenAnswerNotInitialised) {
  Client none;  // no object: the queries do not need one
  uint32_t page = 7, count = 7, largest = 7, block = 7, n = 7;
  EXPECT_EQ(-3, none.call(KESMMGR_METHOD_KESM_TOTAL, A(&page), A(&count)));
  EXPECT_EQ(0u, page);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(-3, none.call(KESMMGR_METHOD_KESM_AVAIL, A(&largest), A(&block), A(&n)));
  EXPECT_EQ(0u, largest);
  EXPECT_EQ(0u, block);
  EXPECT_EQ(0u, n);
  EXPECT_EQ(-3, none.call(KESMMGR_METHOD_PARTITION_QUERY, 0, A(&page)));
  EXPECT_EQ(1, none.call(KESMMGR_METHOD_KESM_ALLOC, k4K, 0, A(&page), 1));
}

// Opening with handle 3 fills the object and also runs the initialisation. That sets the default
// base, size and minimum chunk, and maps the region, so the whole partition starts as one free top
// node.
TEST(KesmMgrInit, OpenFillsTheObjectAndTheDefaultGeometry) {
  Client c = Client::open(3);
  auto* obj = reinterpret_cast<kesmMgr_rimo_obj_t*>(c.obj);
  EXPECT_EQ(&RIMO_kesmMgr_invocation, c.obj->invoke);
  EXPECT_EQ(&RIMO_kesmMgr_release, c.obj->release);
  EXPECT_EQ(0x51FFFE, c.obj->refcnt);
  EXPECT_EQ(1, obj->b_valid);
  EXPECT_EQ(3, obj->clientHandle);
  EXPECT_EQ(-1, obj->pid);
  EXPECT_EQ(0u, obj->mailboxId);

  EXPECT_EQ(kKesmPA, g_kesmMgr.PA);
  EXPECT_EQ(kKesmSize, g_kesmMgr.size);
  EXPECT_EQ(0x1000u, RAVLO_KESM_MIN_CHUNK);
  ASSERT_NE(0u, g_kesmMgr.VA);
  // The mapped virtual address must translate back to the configured physical base.
  EXPECT_EQ(kKesmPA, velk_lookup_physaddr_64(g_kesmMgr.VA));
  auto nodes = top_nodes();
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(kKesmPA, nodes[0]->PA);
  EXPECT_EQ(kKesmSize, nodes[0]->size);
  EXPECT_EQ(1, nodes[0]->desc.bFree);

  uint32_t page = 0, count = 0;
  // A fresh default partition reports one page covering its whole size, so count is 1.
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_TOTAL, A(&page), A(&count)));
  EXPECT_EQ(kKesmSize, page);
  EXPECT_EQ(1u, count);
  // The object's address arrives at an unaligned place too.
  unsigned char bytes[7] = {};
  // Method 2 with a null object acts as the open, as in the next test. Here it writes the new
  // object's address to bytes + 1, an odd address, so the store must not rely on 4-byte alignment.
  // memcpy reads the value back without an aligned load.
  EXPECT_EQ(0, RIMO_kesmMgr_invocation(4, nullptr, 2, A(bytes + 1), 0, 0, 0, 0, 0, 0, 0, 0));
  uint32_t stored;
  memcpy(&stored, bytes + 1, 4);
  EXPECT_NE(0u, stored);
}

// With 0 as the output address the open answers 1 and takes no object, so the pool count stays the
// same.
TEST(KesmMgrInit, OpenWithoutAPlaceForTheObjectTakesNone) {
  Client::open(1);
  size_t before = pool_count(pKesmRIMOObjList);
  EXPECT_EQ(1, RIMO_kesmMgr_invocation(1, nullptr, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(before, pool_count(pKesmRIMOObjList));
}

// Each of the KESMMGR_NUM_RIMO_OBJS opens takes one object. The next open finds the pool empty,
// still answers 0, but leaves its output alone, as the 0xA5A5A5A5 sentinel shows.
TEST(KesmMgrInit, TwentyFirstOpenWritesNothing) {
  for (int i = 0; i < KESMMGR_NUM_RIMO_OBJS; ++i) Client::open(i);
  uint32_t where = 0xA5A5A5A5;
  EXPECT_EQ(0, RIMO_kesmMgr_invocation(0, nullptr, 2, A(&where), 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(0xA5A5A5A5u, where);
}

struct GeometryCase {
  int sizeStatus;
  uint32_t sizeKiB;
  int baseStatus;
  uint32_t base64K;
  uint32_t size, pa, chunk;
};

class KesmMgrGeometry : public ::testing::TestWithParam<GeometryCase> {};

// The config is set before the open because the open runs the initialisation that reads it.
// Partition 0 must mirror the global size and base.
TEST_P(KesmMgrGeometry, ConfigurationAndFallbacks) {
  const GeometryCase& g = GetParam();
  velk_standin_set_config(VELK_CONFIG_KESM_SIZE_KIB, g.sizeStatus, g.sizeKiB);
  velk_standin_set_config(VELK_CONFIG_KESM_BASE_64K, g.baseStatus, g.base64K);
  [[maybe_unused]] Client c = Client::open(0);  // the open runs the initialisation
  EXPECT_EQ(g.size, g_kesmMgr.size);
  EXPECT_EQ(g.pa, g_kesmMgr.PA);
  EXPECT_EQ(g.chunk, RAVLO_KESM_MIN_CHUNK);
  EXPECT_EQ(g.size, partition0()->size);
  EXPECT_EQ(g.pa, partition0()->PA);
}

// In the first row, 0x400 KiB is 0x100000 bytes and 0xD820 * 64 KiB is 0xD8200000. In these rows
// the chunk is 0x40000 once the size reaches 1 MB and 0x1000 below that. A failed or zero size
// falls back to 0x40000 bytes, and a zero base falls back to 0xD8200000.
INSTANTIATE_TEST_SUITE_P(
    Cases, KesmMgrGeometry,
    ::testing::Values(
        GeometryCase{0, 0x400, 0, 0xD820, 0x100000, 0xD8200000, 0x40000},
        GeometryCase{0, 0x3FF, 0, 0xD820, 0x3FF * 1024, 0xD8200000, 0x1000},
        GeometryCase{1, 0, 0, 0xD820, 0x40000, 0xD8200000, 0x1000},   // size query fails
        GeometryCase{0, 0, 0, 0xD820, 0x40000, 0xD8200000, 0x1000},   // size 0
        GeometryCase{0, 0x800, 1, 0, 0x200000, 0xD8400000, 0x40000},  // base fails
        GeometryCase{0, 0x1000, 1, 0, 0x400000, 0xD8400000, 0x40000},
        GeometryCase{0, 0x1001, 1, 0, 0x400400, 0xD8800000, 0x40000},
        GeometryCase{0, 0x7FF, 0, 0, 0x1FFC00, 0xD8200000, 0x40000},  // base 0
        GeometryCase{0, 0x100, 0, 0xD830, 0x40000, 0xD8300000, 0x1000}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      // Each name joins size and base in decimal with a suffix per failed query, so every row gets
      // a distinct name.
      const GeometryCase& g = info.param;
      return "size" + std::to_string(g.size) + (g.sizeStatus ? "_sizeFails" : "") + "_base" +
             std::to_string(g.pa) + (g.baseStatus ? "_baseFails" : "");
    });

// The static-mapping query is made to fail with status 5. Initialisation still completes and uses
// the physical base as the virtual address.
TEST(KesmMgrInit, FailedMappingFallsBackToOneToOne) {
  velk_standin_inject_failure(VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY, 1, 5);
  Client::open(0);
  EXPECT_EQ(1, g_kesmMgr.bInitDone);
  EXPECT_EQ(g_kesmMgr.PA, g_kesmMgr.VA);
}

// App ids 0 to 31 index appId2PartitionId. Id 32 is out of range, and a table entry of 16 names no
// partition, so both give null.
TEST(KesmMgrInit, ApplicationIdsMapToPartitions) {
  Client::open(0);
  EXPECT_EQ(partition0(), get_partition_from_app_id(0, 31));
  EXPECT_EQ(nullptr, get_partition_from_app_id(0, 32));
  g_kesmMgr.kesmInfo.appId2PartitionId[5] = 16;
  EXPECT_EQ(nullptr, get_partition_from_app_id(0, 5));
  // A privileged partition needs an active privilege entry for the caller's process.
  partition0()->flags |= KESM_PARTITION_FLAG_PRIVILEGE;
  EXPECT_EQ(nullptr, get_partition_from_app_id(0, 0));
  // An entry set to {1, -1, 1} makes the privileged partition reachable again; zeroing its
  // privilege_level takes it away.
  g_kesmMgr.kesmInfo.privMap[0] = {1, -1, 1};
  EXPECT_EQ(partition0(), get_partition_from_app_id(0, 0));
  g_kesmMgr.kesmInfo.privMap[0].privilege_level = 0;
  EXPECT_EQ(nullptr, get_partition_from_app_id(0, 0));
}

// Dispatch compares the whole method number. 0x10102 is refused even though its low 16 bits equal
// 0x0102, which is accepted below.
TEST(KesmMgrDispatch, MethodNumbersOutsideTheTableAnswerMinusOne) {
  Client c = Client::open(0);
  for (int method : {3, 0, 1, 255, 0x114, 0x202, 268, 269, 270, 271, -1, 0x10102})
    EXPECT_EQ(-1, c.call(method, 0, 0, 0, 0)) << method;
  uint32_t va = 0;
  EXPECT_EQ(0, c.call(0x0102, k4K, 0, A(&va), 1));  // 0x0102 is method 258
  EXPECT_EQ(kesm_va(0), va);
}

// The alloc arguments are size, single-page flag, output pointer and priority. A zero size or a
// missing output answers 2. A size beyond the partition answers 1 and zeroes the output.
TEST(KesmMgrBlocks, BlockNowChecksAndGrants) {
  Client c = Client::open(0);
  uint32_t va = 0;
  EXPECT_EQ(2, c.call(KESMMGR_METHOD_KESM_ALLOC, 0, 0, A(&va), 1));
  EXPECT_EQ(2, c.call(KESMMGR_METHOD_KESM_ALLOC, k4K, 0, 0, 1));
  EXPECT_EQ(1, c.call(KESMMGR_METHOD_KESM_ALLOC, kKesmSize + 1, 0, A(&va), 1));
  EXPECT_EQ(0u, va);

  // 5000 bytes round up to the 4 KB granule: 0x2000. The next block therefore starts at offset
  // 0x2000.
  uint32_t a = c.block(5000);  // rounded up to 8 KB
  uint32_t b = c.block(k4K);
  EXPECT_EQ(kesm_va(0), a);
  EXPECT_EQ(kesm_va(0x2000), b);
  // The next free offset is 0x3000; a 16 KB single page must start on a 16 KB boundary, so it
  // takes 0x4000.
  uint32_t page = c.block(k16K, 100, true);  // single page: aligned to 16 KB
  EXPECT_EQ(kesm_va(0x4000), page);
  memset(reinterpret_cast<void*>(uintptr_t(a)), 0x5A, 5000);

  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, a));
  // A second free of the same address answers 4, the same code given to a client that does not own
  // the block.
  EXPECT_EQ(4, c.call(KESMMGR_METHOD_KESM_FREE, a));
  // Another client's block is not ours to give back.
  Client other = Client::open(9);
  EXPECT_EQ(4, other.call(KESMMGR_METHOD_KESM_FREE, b));
  // A released plain block comes back cleared.
  EXPECT_EQ(0, reinterpret_cast<unsigned char*>(uintptr_t(a))[100]);
  // Of windows that fit exactly, the one in the smallest free node wins: the 4 KB gap
  // between the block and the page before the 8 KB hole at the start.
  EXPECT_EQ(kesm_va(0x3000), c.block(k4K));
  // After the 4 KB gap is taken, the 8 KB hole at the start is the only fit left, so the block
  // comes back at a's address.
  EXPECT_EQ(a, c.block(k4K));
}

// A block of the whole size leaves no free node. A further request answers 1 at once, and the free
// merges everything back into one node.
TEST(KesmMgrBlocks, FullKesmRefusesAtOnce) {
  Client c = Client::open(0);
  ASSERT_EQ(kesm_va(0), c.block(kKesmSize, 1));
  uint32_t va = 0;
  EXPECT_EQ(1, c.call(KESMMGR_METHOD_KESM_ALLOC, k4K, 0, A(&va), 200));
  EXPECT_EQ(0u, va);
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  auto nodes = top_nodes();
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(kKesmSize, nodes[0]->size);
}

// The 256 KB partition starts at 0xD8210000. Its first 256 KB boundary is 0xD8240000, which leaves
// only 0x10000 bytes.
TEST(KesmMgrBlocks, SinglePageThatCannotFitAnswersByMissingOutputs) {
  velk_standin_set_kesm_geometry(256, 0xD821);  // 0xD8210000, not 256 KB aligned
  Client c = Client::open(0);
  uint32_t va = 0;
  uint64_t mailbox = 0;
  // One page of 0x30000 is 256 KB: from the first 256 KB boundary only 64 KB remain.
  EXPECT_EQ(1, c.call(KESMMGR_METHOD_KESM_ALLOC, 0x30000, 1, A(&va), 1));
  // The waiting form answers 0 but writes neither output and queues no wait node: the request can
  // never be met.
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, 0x30000, 1, A(&va), A(&mailbox), 1));
  EXPECT_EQ(0u, va);
  EXPECT_EQ(0u, mailbox);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
}

// The avail outputs are largest, block and count. A fresh partition answers 0x40000, 0x40000 and
// 1; a 64 KB grant at the start changes them to 0x30000, 0x10000 and 3.
TEST(KesmMgrBlocks, TotalAndAvailableLayouts) {
  Client c = Client::open(0);
  uint32_t largest = 0, block = 0, count = 0;
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_AVAIL, A(&largest), A(&block), A(&count)));
  EXPECT_EQ(0x40000u, largest);
  EXPECT_EQ(0x40000u, block);
  EXPECT_EQ(1u, count);
  ASSERT_NE(0u, c.block(k64K));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_AVAIL, A(&largest), A(&block), A(&count)));
  EXPECT_EQ(0x30000u, largest);
  EXPECT_EQ(0x10000u, block);
  EXPECT_EQ(3u, count);
  // Optional outputs may be left out.
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_AVAIL, 0, A(&block), 0));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_TOTAL, 0, 0));
}

TEST(KesmMgrBlocks, TotalOfAPartitionThatIsNoPowerOfFour) {
  velk_standin_set_kesm_geometry(320, 0xD824);  // 0x50000 bytes at 0xD8240000
  Client c = Client::open(0);
  uint32_t page = 0, count = 0;
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_TOTAL, A(&page), A(&count)));
  // 1 MB would exceed it, but the base is not 1 MB aligned: the even power below.
  EXPECT_EQ(0x40000u, page);
  EXPECT_EQ(1u, count);
}

TEST(KesmMgrBlocks, TotalOfAnAlignedPartitionThatIsNoPowerOfFourIsOnePage) {
  velk_standin_set_kesm_geometry(320, 0xD820);  // 0x50000 bytes at 0xD8200000
  Client c = Client::open(0);
  uint32_t page = 0, count = 0;
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_KESM_TOTAL, A(&page), A(&count)));
  EXPECT_EQ(0x50000u, page);
  EXPECT_EQ(1u, count);
}

// After freeing a and keeping b, the query reports the free node after b (size minus 80 KB). It
// does not report the 16 KB hole before b.
TEST(KesmMgrBlocks, PartitionQuery) {
  Client c = Client::open(0);
  uint32_t a = c.block(k16K);
  uint32_t b = c.block(k64K);
  ASSERT_NE(0u, b);
  ASSERT_EQ(0, c.call(KESMMGR_METHOD_KESM_FREE, a));
  uint32_t size = 0, va = 0, freeSize = 0, freeVa = 0;
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_PARTITION_QUERY, 0, A(&size), A(&va), A(&freeSize),
                      A(&freeVa)));
  EXPECT_EQ(kKesmSize, size);
  EXPECT_EQ(kesm_va(0), va);
  EXPECT_EQ(kKesmSize - k16K - k64K, freeSize);
  EXPECT_EQ(kesm_va(k16K + k64K), freeVa);
  // Partition 32 answers 1 and 0xFFFFFFFF answers 3. A valid id with every output left out answers
  // 0.
  EXPECT_EQ(1, c.call(KESMMGR_METHOD_PARTITION_QUERY, 32, A(&size)));
  EXPECT_EQ(3, c.call(KESMMGR_METHOD_PARTITION_QUERY, 0xFFFFFFFFu, A(&size)));
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_PARTITION_QUERY, 31));
}

// The holder takes the whole partition, so the waiter's request is queued. Its mailbox receives
// the granted address once the holder frees the block.
TEST(KesmMgrBlocks, WaitingBlockIsPostedOnRelease) {
  Client holder = Client::open(1);
  Client waiter = Client::open(2);
  ASSERT_EQ(kesm_va(0), holder.block(kKesmSize, 5));
  uint32_t va = 0;
  uint64_t mailbox = 0;
  // Without a mailbox pointer the request cannot wait.
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), 0, 10));
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), A(&mailbox), 10));
  EXPECT_EQ(0u, va);
  ASSERT_NE(0u, mailbox);
  EXPECT_EQ(1u, g_kesmMgr.waitQ.mailboxCount);

  Receiver rx(mailbox);
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  auto [r, word] = rx.get();
  ASSERT_EQ(0, r);
  EXPECT_EQ(uint64_t(kesm_va(0)), word);

  uint32_t size = 0;
  // The mailbox id is passed as low and high 32-bit words. Retiring reports the granted size and
  // returns both the wait node and its mailbox.
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_WAIT_DONE, uint32_t(mailbox),
                           uint32_t(mailbox >> 32), A(&size)));
  EXPECT_EQ(k64K, size);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
  EXPECT_EQ(0u, g_kesmMgr.waitQ.mailboxCount);
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_FREE, word));
}

// The holder's block is releasable. The first wait reserves the holder's node with the window it
// needs, and the holder's release mailbox gets its context id only once, even though two waits are
// queued.
TEST(KesmMgrBlocks, ReleasableHolderWindowIsReservedAndAskedOnce) {
  Client holder = Client::open(1);
  Client waiter = Client::open(2);
  uint64_t holderBox = holder.release_mailbox();
  Request big;
  big.kesm(kKesmSize).releasable();
  Acquired held = acquire(holder, big, 100, false);
  ASSERT_EQ(0, held.result);
  uint32_t va = 0;
  uint64_t m1 = 0, m2 = 0;
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k64K, 0, A(&va), A(&m1), 10));
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k16K, 0, A(&va), A(&m2), 20));
  kesmMgr_wait_node_t* w1 = wait_of(m1);
  ASSERT_NE(nullptr, w1);
  EXPECT_EQ(w1, top_nodes()[0]->reserving_node);
  EXPECT_EQ(kesm_va(0), w1->reserved_pVA);
  EXPECT_EQ(k64K, w1->reserved_size);
  // Two waits, one release request.
  EXPECT_EQ(std::vector<uint64_t>{held.contextId}, drain(holderBox));
  EXPECT_EQ(0, holder.call(KESMMGR_METHOD_RELEASE, held.contextId));
  // Both are served once the holder gives its memory back, the more urgent first.
  EXPECT_EQ(0, wait_of(m1)->bPending);
  EXPECT_EQ(0, wait_of(m2)->bPending);
  EXPECT_EQ(std::vector<uint64_t>{kesm_va(0)}, drain(m1));
  EXPECT_EQ(std::vector<uint64_t>{kesm_va(k64K)}, drain(m2));
}

// The real mailbox is deleted and the count is lowered by hand, so the node can carry an id whose
// low word has its top bit set.
TEST(KesmMgrWaits, RetireJoinsTheWordsWithoutSignExtension) {
  Client holder = Client::open(1);
  Client waiter = Client::open(2);
  ASSERT_NE(0u, holder.block(kKesmSize));
  uint32_t va = 0;
  uint64_t mailbox = 0;
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&mailbox), 1));
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_WAIT_DONE, 0, 0));
  kesmMgr_wait_node_t* w = wait_of(mailbox);
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(0, velk_mailbox_delete(mailbox));
  --g_kesmMgr.waitQ.mailboxCount;
  w->mailboxId = 0x0000000180000000ull;  // a low word with its top bit set
  uint32_t size = 0;
  // Another client's retire does not find it.
  EXPECT_EQ(0, holder.call(KESMMGR_METHOD_KESM_WAIT_DONE, 0x80000000u, 1, A(&size)));
  EXPECT_EQ(w, g_kesmMgr.waitQ.pBusy);
  // ACQUIRE_DONE retires this wait the same way WAIT_DONE does.
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_ACQUIRE_DONE, 0x80000000u, 1, A(&size)));
  EXPECT_EQ(k4K, size);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
}

// Cancelling needs a pointer to a non-zero mailbox id; a missing pointer or a zero id answers 1.
TEST(KesmMgrWaits, CancelAndCollect) {
  Client holder = Client::open(1);
  Client waiter = Client::open(2);
  ASSERT_NE(0u, holder.block(kKesmSize));
  uint32_t va = 0;
  uint64_t pending = 0, served = 0;
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&pending), 1));
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, 0));
  uint64_t zero = 0;
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, A(&zero)));

  // A pending wait is deleted with its mailbox: a blocked receive ends with an error.
  Receiver rx(pending);
  // Cancelling a pending wait deletes its mailbox, which ends the receive blocked in rx with an
  // error.
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, A(&pending)));
  EXPECT_NE(0, rx.get().first);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, A(&pending)));

  // A served wait is left to the requester by the time-out thread's form.
  ASSERT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&served), 1));
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_FREE, kesm_va(0)));
  ASSERT_EQ(0, wait_of(served)->bPending);
  // With only the id, a served wait is refused and stays queued. Adding an address output collects
  // the wait, writes the granted address and frees the node.
  EXPECT_EQ(1, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, A(&served)));
  EXPECT_NE(nullptr, wait_of(served));
  // The requester's form collects it and its address.
  EXPECT_EQ(0, waiter.call(KESMMGR_METHOD_KESM_WAIT_CANCEL, A(&served), A(&va)));
  EXPECT_EQ(kesm_va(0), va);
  EXPECT_EQ(nullptr, g_kesmMgr.waitQ.pBusy);
}

// Asking with output 0 answers 0 and creates no mailbox. Two requests from one client return the
// same id and create one mailbox.
TEST(KesmMgrWaits, ReleaseMailboxIsMadeOnce) {
  Client c = Client::open(0);
  EXPECT_EQ(0, c.call(KESMMGR_METHOD_RELEASE_MAILBOX, 0));
  EXPECT_EQ(0u, g_kesmMgr.waitQ.mailboxCount);
  uint64_t first = c.release_mailbox();
  uint64_t second = c.release_mailbox();
  EXPECT_NE(0u, first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(1u, g_kesmMgr.waitQ.mailboxCount);
  uint64_t id = 0;
  // A null object answers 3.
  EXPECT_EQ(3, RIMO_kesmMgr_invocation(0, nullptr, KESMMGR_METHOD_RELEASE_MAILBOX, A(&id), 0, 0,
                                       0, 0, 0, 0, 0, 0));
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, VELK_STANDIN_FAIL_ALWAYS, 1);
  Client other = Client::open(1);
  // When mailbox creation fails, the method answers 3 and zeroes the output id.
  EXPECT_EQ(3, other.call(KESMMGR_METHOD_RELEASE_MAILBOX, A(&id)));
  EXPECT_EQ(0u, id);
}

TEST(KesmMgrWaits, MailboxNamesAndNumbers) {
  Client holder = Client::open(1);
  ASSERT_NE(0u, holder.block(kKesmSize));
  uint32_t va = 0;
  uint64_t m = 0;
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  // Number 0 became 1: the name "kesm\1" is taken now.
  EXPECT_EQ(0u, velk_mailbox_create("kesm\x01", 2));
  EXPECT_EQ(2u, g_kesmMgr.waitQ.mailboxNumber);

  // Starting from 0x00FF, the two waits below leave the number at 0x0102. The two names checked
  // after them are then taken, and the count rises to 3.
  g_kesmMgr.waitQ.mailboxNumber = 0x00FF;
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  EXPECT_EQ(0u, velk_mailbox_create("kesm\xff", 2));
  EXPECT_EQ(0u, velk_mailbox_create("kesm\x01\x01", 2));
  EXPECT_EQ(0x0102u, g_kesmMgr.waitQ.mailboxNumber);
  EXPECT_EQ(3u, g_kesmMgr.waitQ.mailboxCount);

  // A name in use is skipped: the next attempt takes the next number.
  ASSERT_NE(0u, velk_mailbox_create("kesm\x02\x01", 2));
  ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  EXPECT_EQ(0x0104u, g_kesmMgr.waitQ.mailboxNumber);

  // No mailbox at all: the wait node goes back and the method answers 3.
  size_t freeNodes = pool_count(g_kesmMgr.waitQ.pFree);
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_CREATE, VELK_STANDIN_FAIL_ALWAYS, 1);
  EXPECT_EQ(3, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  EXPECT_EQ(freeNodes, pool_count(g_kesmMgr.waitQ.pFree));
}

// Each of the KESMMGR_NUM_WAIT_NODES waits takes one node and one mailbox. With the pool empty the
// next wait answers 2.
TEST(KesmMgrWaits, SixtyFifthWaitAnswersTwo) {
  Client holder = Client::open(1);
  ASSERT_NE(0u, holder.block(kKesmSize));
  uint32_t va = 0;
  uint64_t m = 0;
  for (int i = 0; i < KESMMGR_NUM_WAIT_NODES; ++i)
    ASSERT_EQ(0, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1)) << i;
  EXPECT_EQ(2, holder.call(KESMMGR_METHOD_KESM_ALLOC_WAIT, k4K, 0, A(&va), A(&m), 1));
  EXPECT_EQ(64u, g_kesmMgr.waitQ.mailboxCount);
}
