// Cacheable KESM: a context claims a range with cache entries and takes the bytes only
// when it acquires them.
#include "ravlo_kesm_mgr_srv_internal.h"

using namespace kesm_srv;

namespace {

// Links n right before pos in whichever list holds pos.
void link_before(kesmMgr_partition_node_t* partition, kesmMgr_mem_node_t* pos,
                 kesmMgr_mem_node_t* n) {
  n->prev = pos->prev;
  n->next = pos;
  if (pos->prev)
    pos->prev->next = n;
  else if (pos->parent)
    pos->parent->pFreeList = n;
  else
    partition->pMemList = n;
  pos->prev = n;
}

void link_after(kesmMgr_mem_node_t* pos, kesmMgr_mem_node_t* n) {
  n->prev = pos;
  n->next = pos->next;
  if (pos->next) pos->next->prev = n;
  pos->next = n;
}

// The largest number of claims on any leaf of any partition.
uint32_t most_claims_on_a_leaf() KESM_MGR_LOCKED {
  uint32_t most = 0;
  for (auto* p = g_kesmMgr.kesmPartitions; p; p = p->next)
    for (kesmMgr_mem_node_t* n = first_leaf(p); n; n = next_leaf(n))
      if (n->num_cached > most) most = n->num_cached;
  return most;
}

}  // namespace

extern "C" int kesm_assign_cached(int clientHandle, kesmMgr_partition_node_t* partition,
                                  computeResMgr_node_t* context, kesm_select_t* sel) {
  if (!sel) return KESMMGR_E_FAILED;
  if (!partition || !partition->pMemList || !context ||
      sel->allocStatus != KESM_RESOURCE_SELECTED || !sel->startNode || !sel->endNode) {
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  }
  kesmMgr_mem_node_t* start = sel->startNode;
  kesmMgr_mem_node_t* end = sel->endNode;
  uint64_t fromStart = uint64_t(sel->allocPoolSize) - (sel->startPA - start->PA);
  uint64_t windowEnd = uint64_t(sel->startPA) + sel->allocSize;

  auto fail = [&](kesmMgr_mem_node_t* pre, kesmMgr_mem_node_t* post) KESM_MGR_LOCKED {
    kesm_memnode_push(pre);
    kesm_memnode_push(post);
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  };

  kesmMgr_mem_node_t* pre = nullptr;
  kesmMgr_mem_node_t* post = nullptr;
  if (sel->startPA > start->PA) {
    pre = kesm_memnode_pop();
    if (!pre) return fail(nullptr, nullptr);
    if (memlist_copy_contents(pre, start) != 0) return fail(pre, nullptr);
  }
  if (fromStart > sel->allocSize) {
    post = kesm_memnode_pop();
    if (!post) return fail(pre, nullptr);
    if (memlist_copy_contents(post, end) != 0) return fail(pre, post);
  }

  uint32_t leaves = 0;
  uint32_t most = most_claims_on_a_leaf();
  uint64_t summed = 0;
  for (kesmMgr_mem_node_t* n = start; n && summed < sel->allocPoolSize; n = next_leaf(n)) {
    summed += n->size;
    ++leaves;
    if (n->num_cached + 1u > most) most = n->num_cached + 1u;
  }
  uint32_t freeEntries = free_cache_entries();
  if (freeEntries < leaves) return fail(pre, post);
  // A grant splits at most the first and the last leaf of its window, and each piece needs
  // a copy of that leaf's claims. A claim that would leave fewer free entries than two
  // copies of the most claimed leaf is refused: otherwise the claims alone could make a
  // wholly free memory refuse every request that cuts that leaf.
  if (freeEntries - leaves < 2u * most) return fail(pre, post);

  context->priority = sel->priority;
  context->bAllocated = 0;
  context->size = sel->allocSize;
  context->pageSize = sel->pageSize;
  context->clientHandle = clientHandle;
  context->pVA = pa_to_va(sel->startPA);

  if (pre) {
    pre->size = sel->startPA - start->PA;
    link_before(partition, start, pre);
    start->size = static_cast<velk_size_t>(node_end(start) - sel->startPA);
    start->PA = sel->startPA;
  }
  if (post) {
    post->PA = static_cast<velk_addr_t>(windowEnd);
    post->size = static_cast<velk_size_t>(node_end(end) - windowEnd);
    link_after(end, post);
    end->size = static_cast<velk_size_t>(windowEnd - end->PA);
  }

  summed = 0;
  for (kesmMgr_mem_node_t* n = start; n && summed < sel->allocSize; n = next_leaf(n)) {
    summed += n->size;
    kesmMgr_cache_node_t* entry = kesm_cachenode_pop();
    entry->context = context;
    entry->prio = static_cast<uint8_t>(sel->priority);
    insert_cache_entry(n, entry);
  }
  sel->allocStatus = KESM_RESOURCE_ASSIGNED;
  return 0;
}

namespace {

// A busy node in the way may be asked back only from a less urgent, releasable owner.
bool may_ask_back(const kesmMgr_mem_node_t* busy, int priority) {
  const computeResMgr_node_t* owner = busy->context;
  return owner && owner->bReleasable && owner->priority > priority;
}

}  // namespace

extern "C" int kesm_allocate_cached(computeResMgr_node_t* context, kesm_select_t* sel,
                                    int priority) {
  if (!sel) return KESMMGR_E_FAILED;
  if (!context || !context->bCached || context->bAllocated || !context->pVA || !context->size) {
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  }
  kesmMgr_partition_node_t* partition =
      get_partition_from_app_id(context->clientHandle, context->applicationId);
  if (!partition || !partition->pMemList) {
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  }
  sel->priority = priority;
  sel->allocStatus = KESM_RESOURCE_DEFAULT;
  sel->allocPrio = sel->numBusyNodes = sel->numCachedNodes = 0;
  sel->startNode = sel->endNode = nullptr;
  sel->startPA = sel->allocSize = sel->allocPoolSize = 0;
  sel->pageSize = context->pageSize;
  uint64_t lo = va_to_pa(context->pVA);
  uint64_t hi = lo + context->size;

  kesmMgr_mem_node_t* n = first_leaf(partition);
  while (n && n->PA < lo) n = next_leaf(n);
  if (!n || n->PA != lo) {
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  }
  sel->startNode = n;
  sel->startPA = static_cast<velk_addr_t>(lo);
  if (n->parent) {
    if (!may_ask_back(n->parent, priority)) {
      sel->allocStatus = KESM_RESOURCE_UNAVAILABLE;
      return KESMMGR_E_FAILED;
    }
    sel->numBusyNodes = 1;
  }
  for (;;) {
    sel->allocSize += n->size;
    sel->allocPoolSize += n->size;
    if (node_end(n) == hi) {
      sel->endNode = n;
      sel->allocStatus = KESM_RESOURCE_SELECTED;
      return 0;
    }
    if (node_end(n) > hi) break;
    kesmMgr_mem_node_t* next = n->next ? n->next : (n->parent ? n->parent->next : nullptr);
    if (next && is_top_level_busy(next)) {
      if (!may_ask_back(next, priority)) {
        sel->allocStatus = KESM_RESOURCE_UNAVAILABLE;
        return KESMMGR_E_FAILED;
      }
      ++sel->numBusyNodes;
      next = next->pFreeList;
    }
    if (!next) break;
    n = next;
  }
  sel->allocStatus = KESM_RESOURCE_FAILED;
  return KESMMGR_E_FAILED;
}
