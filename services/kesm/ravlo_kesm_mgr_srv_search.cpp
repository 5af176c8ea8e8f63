// KESM memory-node and cache-entry pools, and the window search for requests that are
// not cacheable.
#include "ravlo_kesm_mgr_srv_internal.h"

using namespace kesm_srv;

extern "C" {

// Takes the head of the free memory-node list and returns it, or nullptr when the pool is empty;
// the pool is a LIFO list threaded through next.
kesmMgr_mem_node_t* kesm_memnode_pop(void) {
  kesmMgr_mem_node_t* node = pKesmMemNodeList;
  if (node) pKesmMemNodeList = node->next;
  return node;
}

// A null node is ignored. The node's cache entries go back to the cache-entry pool before the node
// is pushed, so a recycled node never carries entries or a count into its next use.
void kesm_memnode_push(kesmMgr_mem_node_t* node) {
  if (!node) return;
  for (kesmMgr_cache_node_t* entry = node->cache_head; entry;) {
    // Read next first, because kesm_cachenode_push overwrites entry->next.
    kesmMgr_cache_node_t* next = entry->next;
    kesm_cachenode_push(entry);
    entry = next;
  }
  node->cache_head = nullptr;
  node->num_cached = 0;
  node->next = pKesmMemNodeList;
  pKesmMemNodeList = node;
}

// Takes the head of the free cache-entry list, or nullptr when every entry is in use.
kesmMgr_cache_node_t* kesm_cachenode_pop(void) {
  kesmMgr_cache_node_t* entry = pKesmCacheNodeList;
  if (entry) pKesmCacheNodeList = entry->next;
  return entry;
}

// Pushes at the head and touches only next; prev keeps whatever the entry last held until
// insert_cache_entry sets it.
void kesm_cachenode_push(kesmMgr_cache_node_t* entry) {
  if (!entry) return;
  entry->next = pKesmCacheNodeList;
  pKesmCacheNodeList = entry;
}

}  // extern "C"

namespace kesm_srv {

// Walks the whole free list on every call, so its cost grows with the number of free entries.
uint32_t free_cache_entries() {
  uint32_t count = 0;
  for (auto* e = pKesmCacheNodeList; e; e = e->next) ++count;
  return count;
}

// After every entry whose prio is not greater, so equal claims keep their arrival order.
void insert_cache_entry(kesmMgr_mem_node_t* node, kesmMgr_cache_node_t* entry) {
  kesmMgr_cache_node_t* after = nullptr;
  // Stops at the first entry with a greater prio, so the list stays sorted ascending and
  // cache_head holds the lowest prio. Example: prios 1,3,3,5 and a new entry of prio 3 leave after
  // on the second 3, giving 1,3,3,3,5.
  for (auto* e = node->cache_head; e && e->prio <= entry->prio; e = e->next) after = e;
  entry->prev = after;
  entry->next = after ? after->next : node->cache_head;
  // Repair the successor's back link before the predecessor or head is pointed at the entry.
  if (entry->next) entry->next->prev = entry;
  if (after)
    after->next = entry;
  else
    node->cache_head = entry;
  ++node->num_cached;
}

// Unlinks only the first entry whose context matches, fixes num_cached and returns the entry to
// the pool; when nothing matches, the node is left unchanged.
void remove_cache_entry(kesmMgr_mem_node_t* node, const computeResMgr_node_t* context) {
  for (auto* e = node->cache_head; e; e = e->next) {
    if (e->context != context) continue;
    if (e->prev)
      e->prev->next = e->next;
    else
      node->cache_head = e->next;
    if (e->next) e->next->prev = e->prev;
    --node->num_cached;
    kesm_cachenode_push(e);
    return;
  }
}

}  // namespace kesm_srv

namespace {

// One candidate window while it grows.
struct Window {
  // first stays null until a node is accepted; judge drops a window whose first is null.
  kesmMgr_mem_node_t* first = nullptr;
  kesmMgr_mem_node_t* last = nullptr;
  // start can lie inside first: a paged search starts at an aligned address within the node.
  uint64_t start = 0;
  uint64_t covered = 0;  // C: bytes from start to the end of the nodes taken
  uint64_t pool = 0;     // whole sizes of the nodes taken
  // The highest class among the nodes taken; replaces_* prefer a lower value.
  uint8_t cls = 0;
  // Busy nodes taken: class-5 nodes here, or top-level busy nodes walked through by grow_cached.
  uint32_t busy = 0;
  // Sum of num_cached over the taken nodes whose class counts cache entries.
  uint32_t cached = 0;
  // Set only by grow_noncached, to the class-0 node that ended growth.
  kesmMgr_mem_node_t* refused = nullptr;
};

// waitNode is the waiting request the search runs for, so its own reservations do not refuse it;
// the cached search passes nullptr.
struct SearchArgs {
  kesmMgr_partition_node_t* partition;
  uint64_t size, min_size, page, size_given, min_size_given;
  uint8_t priority;
  kesmMgr_wait_node_t* waitNode;
};

// Class 1 to 5 of a node for the window, or 0 when the node is refused outright.
uint8_t classify_noncached(const kesmMgr_mem_node_t* n, const SearchArgs& a) {
  const kesmMgr_wait_node_t* w = n->reserving_node;
  bool foreignReserver = w && w != a.waitNode;
  // A reservation by another waiter refuses the node unless that waiter's priority value is
  // strictly greater than the request's.
  if (foreignReserver && w->priority <= static_cast<int32_t>(a.priority)) return 0;
  // A busy node is taken only if it is releasable and its busy_prio is strictly greater than the
  // request priority.
  if (is_busy(n)) return (n->desc.bReleasable && n->busy_prio > a.priority) ? 5 : 0;
  if (!n->cache_head) return foreignReserver ? 2 : 1;
  // cache_head holds the lowest prio, so class 3 means every entry's prio exceeds the request
  // priority.
  return n->cache_head->prio > a.priority ? 3 : 4;
}

// Grows forward from startNode until the size is covered, a node is refused, or a class-4 or
// class-5 node would be taken after min_size is already reached. The worse classes are taken only
// while they are needed to reach the minimum.
Window grow_noncached(kesmMgr_mem_node_t* startNode, uint64_t start, const SearchArgs& a) {
  Window w;
  w.start = start;
  for (kesmMgr_mem_node_t* n = startNode; n; n = n->next) {
    uint8_t cls = classify_noncached(n, a);
    if (cls == 0) {
      w.refused = n;
      break;
    }
    if (cls >= 4 && w.covered >= a.min_size) break;
    // Only the first node counts from start. Example: a first node ending at 0x4000 with start
    // 0x2000 adds 0x2000; every later node adds its whole size.
    w.covered += w.first ? n->size : node_end(n) - start;
    w.pool += n->size;
    if (!w.first) w.first = n;
    w.last = n;
    if (cls > w.cls) w.cls = cls;
    if (cls == 5) ++w.busy;
    if (cls == 3 || cls == 4) w.cached += n->num_cached;
    if (w.covered >= a.size) break;
  }
  return w;
}

bool single_partition(const SearchArgs& a) { return a.partition->next == nullptr; }

// Step 7: accept or drop, fix the size, trim. Returns the window's size, or -1 when the
// window is dropped.
int64_t judge(Window& w, const SearchArgs& a, bool lastIsPartitionEnd,
              kesmMgr_mem_node_t* (*previous)(kesmMgr_mem_node_t*, uint32_t*)) {
  if (!w.first) return -1;
  // The tail case applies when the search is paged, the partition has no successor, and the window
  // ends at the partition's last node. There min_size_given is enough instead of min_size.
  bool tailOfSingle = a.page && single_partition(a) && lastIsPartitionEnd;
  if (w.covered < a.min_size && !(tailOfSingle && w.covered >= a.min_size_given)) return -1;
  uint64_t allocSize;
  if (w.covered >= a.size)
    allocSize = a.size;
  else if (!a.page || tailOfSingle)
    allocSize = w.covered;
  else {
    // Example: page 0x1000 and covered 0x2800 give allocSize 0x2000. A last node of 0x400 is
    // dropped, since 0x2400 still reaches 0x2000. A preceding node of 0x800 stays, since 0x1C00
    // would not.
    allocSize = round_down(w.covered, a.page);
    while (w.last != w.first) {
      // The first node may count less than its size, so the subtraction is guarded against
      // wrapping.
      uint64_t without = w.covered > w.last->size ? w.covered - w.last->size : 0;
      if (without < allocSize) break;
      w.covered -= w.last->size;
      w.pool -= w.last->size;
      if (is_busy(w.last)) {
        if (w.busy) --w.busy;
      } else if (w.last->cache_head && w.cached) {
        --w.cached;
      }
      // The callback picks the step back: plain prev for top-level nodes, or previous_leaf, which
      // also lowers busy when it leaves a component list.
      w.last = previous(w.last, &w.busy);
    }
  }
  return static_cast<int64_t>(allocSize);
}

kesmMgr_mem_node_t* previous_top_level(kesmMgr_mem_node_t* n, uint32_t*) { return n->prev; }

// busy and cached are narrowed to uint8_t, and cls is stored as allocPrio for the next comparison.
void record(kesm_select_t* r, const Window& w, uint64_t allocSize) {
  r->startNode = w.first;
  r->endNode = w.last;
  r->startPA = static_cast<velk_addr_t>(w.start);
  r->allocSize = static_cast<velk_size_t>(allocSize);
  r->allocPoolSize = static_cast<velk_size_t>(w.pool);
  r->allocPrio = w.cls;
  r->numBusyNodes = static_cast<uint8_t>(w.busy);
  r->numCachedNodes = static_cast<uint8_t>(w.cached);
}

// Size rule against the reference R: closest to R from above, else the largest below.
bool size_rule_wins(uint64_t best, uint64_t cand, uint64_t reference) {
  // Example with reference 0x3000: a best of 0x4000 is beaten by 0x3000 but not by 0x5000. A best
  // of 0x2000 is beaten by 0x2800. A best equal to the reference is never beaten.
  if (best > reference) return cand >= reference && cand < best;
  if (best < reference) return cand > best;
  return false;
}

bool replaces_noncached(const kesm_select_t* best, const Window& w, uint64_t allocSize,
                        const SearchArgs& a) {
  // An empty result always takes the window. After that come a lower class, then fewer busy nodes,
  // then the size rule. On an equal size, fewer cached entries or a smaller pool wins. On a full
  // tie the earlier window stays.
  if (best->allocSize == 0) return true;
  if (w.cls != best->allocPrio) return w.cls < best->allocPrio;
  if (w.busy != best->numBusyNodes) return w.busy < best->numBusyNodes;
  uint64_t reference = a.page ? a.size_given : a.size;
  if (size_rule_wins(best->allocSize, allocSize, reference)) return true;
  return allocSize == best->allocSize &&
         (w.cached < best->numCachedNodes || w.pool < best->allocPoolSize);
}

// Leaves result->priority alone; finish sets it only on success.
void clear_result(kesm_select_t* r, uint32_t page) {
  r->startNode = r->endNode = nullptr;
  r->startPA = 0;
  r->allocSize = r->allocPoolSize = 0;
  r->allocStatus = KESM_RESOURCE_DEFAULT;
  r->allocPrio = r->numBusyNodes = r->numCachedNodes = 0;
  r->pageSize = page;
}

int finish(kesm_select_t* r, uint8_t priority) {
  // Success needs both end nodes and a nonzero size, so a result that no window replaced fails.
  if (r->startNode && r->endNode && r->allocSize) {
    r->allocStatus = KESM_RESOURCE_SELECTED;
    r->priority = priority;
    return 0;
  }
  r->allocStatus = KESM_RESOURCE_UNAVAILABLE;
  return KESMMGR_E_FAILED;
}

// Steps 1 and 2, shared by both searches. Returns false when the search is over.
bool precheck(kesmMgr_partition_node_t* partition, uint32_t page, uint32_t min_size_given,
              kesm_select_t* result) {
  // Only allocStatus is set on failure; the other result fields stay as the caller left them.
  if (!partition || !partition->pMemList) {
    result->allocStatus = KESM_RESOURCE_FAILED;
    return false;
  }
  if (page) {
    uint64_t partitionEnd = uint64_t(partition->PA) + partition->size;
    uint64_t aligned = round_up(partition->PA, page);
    // Example: PA 0x1800, size 0x3000, page 0x1000 give aligned 0x2000 and end 0x4800. With
    // min_size_given 0x3000, 0x5000 passes the end and the search fails.
    if (aligned >= partitionEnd || aligned + min_size_given > partitionEnd) {
      result->allocStatus = KESM_RESOURCE_FAILED;
      return false;
    }
  }
  return true;
}

}  // namespace

// Without a page size, one window starts at each node's PA. With one, windows start at successive
// page-aligned addresses inside each node. Every window is judged, and result keeps the best by
// replaces_noncached.
extern "C" int kesm_search_noncached(kesmMgr_partition_node_t* partition, uint32_t size,
                                     uint32_t min_size, uint32_t page_size, uint32_t size_given,
                                     uint32_t min_size_given, uint8_t priority,
                                     kesmMgr_wait_node_t* waitNode, kesm_select_t* result) {
  if (!result) return KESMMGR_E_FAILED;
  if (!precheck(partition, page_size, min_size_given, result)) return KESMMGR_E_FAILED;
  clear_result(result, page_size);
  SearchArgs a{partition, size, min_size, page_size, size_given, min_size_given, priority,
               waitNode};

  auto consider = [&](Window& w) {
    // In the top-level list the partition ends at the node with no next.
    int64_t allocSize = judge(w, a, w.last && !w.last->next, previous_top_level);
    if (allocSize < 0) return;
    if (replaces_noncached(result, w, static_cast<uint64_t>(allocSize), a))
      record(result, w, static_cast<uint64_t>(allocSize));
  };

  if (!page_size) {
    for (kesmMgr_mem_node_t* n = partition->pMemList; n;) {
      Window w = grow_noncached(n, n->PA, a);
      // Read before consider, because judge may trim w.covered.
      bool skip = w.refused && w.covered < a.min_size;
      consider(w);
      // Nothing that starts before the refused node can get past it.
      n = skip ? w.refused->next : n->next;
    }
    return finish(result, priority);
  }

  kesmMgr_mem_node_t* top = partition->pMemList;
  uint64_t address = round_up(top->PA, page_size);
  while (top) {
    // After top has moved to a later node, the address jumps to that node's first aligned address.
    if (top->PA > address) address = round_up(top->PA, page_size);
    while (top && node_end(top) <= address) top = top->next;
    if (!top) break;
    // Going round again lets the check above round the address up to this node's start.
    if (top->PA > address) continue;
    Window w = grow_noncached(top, address, a);
    bool skip = w.refused && w.covered < a.min_size;
    consider(w);
    // When top itself was refused, the next node is tried. Otherwise top jumps to the refused
    // node, whose own window then comes out empty before the step above moves past it.
    if (skip) {
      // A refused first node yields nothing for any address inside it.
      top = (w.refused == top) ? top->next : w.refused;
      continue;
    }
    // The next window starts one page later, still inside the same node when it reaches that far.
    address += page_size;
  }
  return finish(result, priority);
}

// ---- Search for cacheable requests: claims do not take bytes, so busy nodes are walked
// through and their components (leaves) count instead. ----

namespace {

// Gives classes 1 to 4 and never refuses. A reservation with a priority value not above the
// request, or cache entries whose lowest prio is below it, gives 3. Other cache entries or a
// reservation give 2, and an untouched leaf gives 1.
uint8_t classify_cached_leaf(const kesmMgr_mem_node_t* n, const SearchArgs& a) {
  // Components of a busy node that is followed by more nodes.
  if (n->parent && n->parent->next) return 4;
  const kesmMgr_wait_node_t* w = n->reserving_node;
  // Every reservation counts here, because SearchArgs carries no waitNode for this search.
  if (w && w->priority <= static_cast<int32_t>(a.priority)) return 3;
  if (n->cache_head) return n->cache_head->prio >= a.priority ? 2 : 3;
  return w ? 2 : 1;
}

// Walks leaves. A top-level busy node is not taken itself: it adds one to busy and the walk enters
// its pFreeList components. After a component list ends, the walk goes on with the parent's next
// node. Growth stops at a busy node or a class of 3 or more once min_size is reached, or when size
// is covered.
Window grow_cached(kesmMgr_mem_node_t* startNode, uint64_t start, const SearchArgs& a) {
  Window w;
  w.start = start;
  for (kesmMgr_mem_node_t* n = startNode; n;) {
    if (is_top_level_busy(n)) {
      if (w.covered >= a.min_size) break;
      ++w.busy;
      n = n->pFreeList;
      continue;
    }
    uint8_t cls = classify_cached_leaf(n, a);
    if (cls >= 3 && w.covered >= a.min_size) break;
    if (!w.first) {
      // The window enters a component list at its first component.
      if (node_end(n) <= start) return Window{};
      w.covered = node_end(n) - start;
      w.first = n;
    } else {
      w.covered += n->size;
    }
    w.pool += n->size;
    w.last = n;
    if (cls > w.cls) w.cls = cls;
    if (cls == 2 || cls == 3) w.cached += n->num_cached;
    if (w.covered >= a.size) break;
    n = n->next ? n->next : (n->parent ? n->parent->next : nullptr);
  }
  return w;
}

// Returns the last node of the busy node's component list, or nullptr when that list is empty.
kesmMgr_mem_node_t* last_component(kesmMgr_mem_node_t* busy) {
  kesmMgr_mem_node_t* c = busy->pFreeList;
  while (c && c->next) c = c->next;
  return c;
}

// The leaf before n; leaving a busy node's component list drops it from the busy count.
kesmMgr_mem_node_t* previous_leaf(kesmMgr_mem_node_t* n, uint32_t* busy) {
  kesmMgr_mem_node_t* p = n->prev;
  if (!p && n->parent) {
    if (*busy) --*busy;
    p = n->parent->prev;
  }
  // Stepping back onto a busy top-level node enters its component list at the end.
  if (p && is_top_level_busy(p)) p = last_component(p);
  return p;
}

bool replaces_cached(const kesm_select_t* best, const Window& w, uint64_t allocSize,
                     const SearchArgs& a) {
  if (best->allocSize == 0) return true;
  if (w.cls != best->allocPrio) return w.cls < best->allocPrio;
  if (w.busy != best->numBusyNodes) return w.busy < best->numBusyNodes;
  // Unlike the non-cached rule, the cached count is compared before the size rule, and pool alone
  // breaks a final size tie.
  if (w.cached != best->numCachedNodes) return w.cached < best->numCachedNodes;
  uint64_t reference = a.page ? a.size_given : a.size;
  if (size_rule_wins(best->allocSize, allocSize, reference)) return true;
  return allocSize == best->allocSize && w.pool < best->allocPoolSize;
}

}  // namespace

// Nothing is ever refused here, so there is no skipping. In the unpaged mode a window starts at
// every top-level node, busy ones included, and grow_cached enters their components.
extern "C" int kesm_search_cached(kesmMgr_partition_node_t* partition, uint32_t size,
                                  uint32_t min_size, uint32_t page_size, uint32_t size_given,
                                  uint32_t min_size_given, uint8_t priority,
                                  kesm_select_t* result) {
  if (!result) return KESMMGR_E_FAILED;
  if (!precheck(partition, page_size, min_size_given, result)) return KESMMGR_E_FAILED;
  clear_result(result, page_size);
  SearchArgs a{partition, size, min_size, page_size, size_given, min_size_given, priority,
               nullptr};

  auto consider = [&](Window& w) {
    // The partition end is judged at leaf level through is_last_leaf.
    int64_t allocSize = judge(w, a, w.last && is_last_leaf(w.last), previous_leaf);
    if (allocSize < 0) return;
    if (replaces_cached(result, w, static_cast<uint64_t>(allocSize), a))
      record(result, w, static_cast<uint64_t>(allocSize));
  };

  if (!page_size) {
    for (kesmMgr_mem_node_t* n = partition->pMemList; n; n = n->next) {
      Window w = grow_cached(n, n->PA, a);
      consider(w);
    }
    return finish(result, priority);
  }

  kesmMgr_mem_node_t* top = partition->pMemList;
  uint64_t address = round_up(top->PA, page_size);
  while (top) {
    if (top->PA > address) address = round_up(top->PA, page_size);
    while (top && node_end(top) <= address) top = top->next;
    if (!top) break;
    if (top->PA > address) continue;
    Window w = grow_cached(top, address, a);
    consider(w);
    address += page_size;
  }
  return finish(result, priority);
}
