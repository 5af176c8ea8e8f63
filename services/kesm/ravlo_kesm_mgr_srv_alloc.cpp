// KESM allocation, reservation and release on a partition's nodes.
#include "ravlo_kesm_mgr_srv_internal.h"

using namespace kesm_srv;

extern "C" {

void zepa_memset(velk_addr_t address, int value, uint32_t size) {
  if (!address || !size) return;
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), value, size);
}

int memlist_copy_contents(kesmMgr_mem_node_t* dest, const kesmMgr_mem_node_t* src) {
  dest->PA = src->PA;
  dest->size = src->size;
  dest->desc = src->desc;
  dest->busy_prio = src->busy_prio;
  dest->clientHandle = src->clientHandle;
  dest->context = src->context;
  dest->reserving_node = src->reserving_node;
  dest->VA = src->VA;
  dest->parent = src->parent;
  dest->memHandle = src->memHandle;
  dest->release_cb = src->release_cb;
  dest->release_PA = src->release_PA;
  dest->num_cached = src->num_cached;
  dest->pFreeList = nullptr;
  dest->cache_head = nullptr;
  if (src->num_cached && free_cache_entries() < src->num_cached) {
    dest->num_cached = 0;
    return KESMMGR_E_FAILED;
  }
  kesmMgr_cache_node_t* tail = nullptr;
  for (const kesmMgr_cache_node_t* e = src->cache_head; e; e = e->next) {
    kesmMgr_cache_node_t* copy = kesm_cachenode_pop();
    copy->context = e->context;
    copy->prio = e->prio;
    copy->next = nullptr;
    copy->prev = tail;
    if (tail)
      tail->next = copy;
    else
      dest->cache_head = copy;
    tail = copy;
  }
  return 0;
}

}  // extern "C"

namespace {

void call_hook(kesmMgr_mem_node_t* n) KESM_MGR_LOCKED {
  if (n->release_cb) n->release_cb(n->clientHandle, n->release_PA, pa_to_va(n->release_PA));
  n->release_cb = nullptr;
}

// The node's retained content is destroyed: handle and hook go, the bytes are cleared
// unless they belong to the client taking them.
void drop_content(kesmMgr_mem_node_t* n, int takingClient) KESM_MGR_LOCKED {
  n->memHandle = kNoHandle;
  n->release_cb = nullptr;
  if (n->clientHandle != takingClient) zepa_memset(pa_to_va(n->PA), 0, n->size);
}

void forget_owner_handle(kesmMgr_mem_node_t* n, int32_t handle) {
  for (auto* e = n->cache_head; e; e = e->next)
    if (e->context && e->context->memHandle == handle) {
      e->context->memHandle = kNoHandle;
      return;
    }
}

void evict_window(kesm_select_t* sel, int32_t grantHandle, int client) KESM_MGR_LOCKED {
  kesmMgr_mem_node_t* start = sel->startNode;
  int32_t lastEvicted = kNoHandle;
  int32_t h = start->memHandle;
  if (h != kNoHandle && h != grantHandle) {
    call_hook(start);
    drop_content(start, client);
    forget_owner_handle(start, h);
    for (auto* p = start->prev; p && !is_busy(p) && p->memHandle == h; p = p->prev)
      drop_content(p, client);
    lastEvicted = h;
  }
  if (start != sel->endNode) {
    for (auto* n = start->next; n && !is_busy(n); n = n->next) {
      int32_t nh = n->memHandle;
      if (nh != kNoHandle && nh != grantHandle) {
        if (nh != lastEvicted) {
          call_hook(n);
          forget_owner_handle(n, nh);
          lastEvicted = nh;
        }
        drop_content(n, client);
      }
      if (n == sel->endNode) break;
    }
  }
  if (lastEvicted != kNoHandle)
    for (auto* n = sel->endNode->next; n && !is_busy(n) && n->memHandle == lastEvicted;
         n = n->next)
      drop_content(n, client);
}

int reserve_window(kesm_select_t* sel, kesmMgr_wait_node_t* waitNode) KESM_MGR_LOCKED {
  sel->allocStatus = KESM_RESOURCE_RESERVED;
  waitNode->reserved_size = sel->allocSize;
  waitNode->reserved_pVA = pa_to_va(sel->startPA);
  if (sel->allocSize == 0) return 0;
  uint64_t counted = node_end(sel->startNode) - sel->startPA;
  for (kesmMgr_mem_node_t* n = sel->startNode; n;) {
    kesmMgr_mem_node_t* target = n->parent ? n->parent : n;
    target->reserving_node = waitNode;
    if (is_busy(target)) invoke_release_callback(target->context);
    if (counted >= sel->allocSize) break;
    if (n->next) {
      n = n->next;
      counted += n->size;
    } else if (n->parent) {
      // Leaving a component list: the parent was reserved already and its bytes counted
      // through its components.
      n = n->parent->next;
      if (n) counted += n->size;
    } else {
      break;
    }
  }
  return 0;
}

// The nodes a grant adds: the busy node that holds the window, and the free pieces left
// before and after it when the window starts or ends inside a node.
struct GrantNodes {
  kesmMgr_mem_node_t* busy = nullptr;
  kesmMgr_mem_node_t* pre = nullptr;
  kesmMgr_mem_node_t* post = nullptr;
};

// Pops the nodes the window needs; false when the pool runs out (what was popped stays in
// nodes for the failure path to give back).
bool pop_grant_nodes(const kesm_select_t* sel, GrantNodes* nodes) KESM_MGR_LOCKED {
  const kesmMgr_mem_node_t* start = sel->startNode;
  uint64_t fromStart = uint64_t(sel->allocPoolSize) - (sel->startPA - start->PA);
  bool needPre = sel->startPA > start->PA;
  bool needPost = fromStart > sel->allocSize;
  nodes->busy = kesm_memnode_pop();
  nodes->pre = (nodes->busy && needPre) ? kesm_memnode_pop() : nullptr;
  nodes->post = (nodes->busy && needPost && (nodes->pre || !needPre)) ? kesm_memnode_pop() : nullptr;
  return nodes->busy && (!needPre || nodes->pre) && (!needPost || nodes->post);
}

// The free pieces outside the window keep the content marks of the nodes they are cut
// from; false when there are not enough cache entries for the copies.
bool cut_window_edges(const kesm_select_t* sel, const GrantNodes& nodes) KESM_MGR_LOCKED {
  const kesmMgr_mem_node_t* start = sel->startNode;
  const kesmMgr_mem_node_t* end = sel->endNode;
  if ((nodes.pre && memlist_copy_contents(nodes.pre, start) != 0) ||
      (nodes.post && memlist_copy_contents(nodes.post, end) != 0))
    return false;
  uint64_t grantEnd = uint64_t(sel->startPA) + sel->allocSize;
  if (nodes.pre) nodes.pre->size = sel->startPA - start->PA;
  if (nodes.post) {
    nodes.post->PA = static_cast<velk_addr_t>(grantEnd);
    nodes.post->size = static_cast<velk_size_t>(node_end(end) - grantEnd);
  }
  return true;
}

void fill_busy_node(kesmMgr_mem_node_t* busy, const kesm_select_t* sel, int clientHandle,
                    computeResMgr_node_t* context, int32_t grantHandle) KESM_MGR_LOCKED {
  busy->PA = sel->startPA;
  busy->size = sel->allocSize;
  busy->desc.bFree = 0;
  busy->desc.bReleasable = context ? (context->bReleasable ? 1 : 0) : 0;
  busy->context = context;
  busy->clientHandle = clientHandle;
  busy->busy_prio = static_cast<uint8_t>(sel->priority);
  busy->VA = pa_to_va(sel->startPA) & ~0xFFFu;
  busy->cache_head = nullptr;
  busy->num_cached = 0;
  busy->reserving_node = nullptr;
  busy->parent = nullptr;
  busy->release_cb = nullptr;
  busy->release_PA = 0;
  busy->memHandle = grantHandle;
  busy->pFreeList = sel->startNode;
}

// Puts [pre] busy [post] in the window's place in the partition's list, and the window's
// nodes, trimmed to it, under the busy node as its components. Reservations on them end.
void splice_busy_node(kesmMgr_partition_node_t* partition, const kesm_select_t* sel,
                      const GrantNodes& nodes) KESM_MGR_LOCKED {
  kesmMgr_mem_node_t* start = sel->startNode;
  kesmMgr_mem_node_t* end = sel->endNode;
  kesmMgr_mem_node_t* busy = nodes.busy;
  kesmMgr_mem_node_t* pre = nodes.pre;
  kesmMgr_mem_node_t* post = nodes.post;

  // Splice: before ... [pre] busy [post] ... after.
  kesmMgr_mem_node_t* before = start->prev;
  kesmMgr_mem_node_t* after = end->next;
  kesmMgr_mem_node_t* left = pre ? pre : busy;
  kesmMgr_mem_node_t* right = post ? post : busy;
  if (pre) {
    pre->next = busy;
    busy->prev = pre;
  }
  if (post) {
    busy->next = post;
    post->prev = busy;
  }
  left->prev = before;
  if (before)
    before->next = left;
  else
    partition->pMemList = left;
  right->next = after;
  if (after) after->prev = right;

  uint64_t grantEnd = uint64_t(sel->startPA) + sel->allocSize;
  start->size = static_cast<velk_size_t>(node_end(start) - sel->startPA);
  start->PA = sel->startPA;
  end->size = static_cast<velk_size_t>(grantEnd - end->PA);
  start->prev = nullptr;
  end->next = nullptr;
  for (kesmMgr_mem_node_t* c = start; c; c = c->next) {
    c->parent = busy;
    if (kesmMgr_wait_node_t* w = c->reserving_node) {
      unreserve_wait_node(w);
      c->reserving_node = nullptr;
    }
  }
}

void record_grant(computeResMgr_node_t* context, const kesm_select_t* sel, int clientHandle,
                  const kesmMgr_mem_node_t* busy) {
  context->clientHandle = clientHandle;
  context->pageSize = sel->pageSize;
  context->pVA = busy->VA;
  context->size = sel->allocSize;
  context->priority = sel->priority;
  context->bAllocated = 1;
  context->memHandle = busy->memHandle;
}

}  // namespace

// Grants the selected window at once, or with numBusyNodes reserves it for waitNode. Every
// failure after the selection check marks the selection failed and gives back the nodes
// it took.
extern "C" int kesm_allocate_immediate(int clientHandle, kesmMgr_partition_node_t* partition,
                                       computeResMgr_node_t* context, kesm_select_t* sel,
                                       kesmMgr_wait_node_t* waitNode) {
  if (!sel || sel->allocStatus != KESM_RESOURCE_SELECTED) return KESMMGR_E_FAILED;
  if (context && context->bAllocated && context->pVA && context->size) return 0;

  GrantNodes nodes;
  bool ok = sel->startNode && sel->endNode;
  if (ok && sel->numBusyNodes) {
    if (waitNode) return reserve_window(sel, waitNode);
    ok = false;
  }
  ok = ok && partition && pop_grant_nodes(sel, &nodes);
  int32_t grantHandle = kNoHandle;
  if (ok) {
    // The window keeps its content only when it is the granted context's own.
    kesmMgr_mem_node_t* start = sel->startNode;
    if (context && context->memHandle == start->memHandle) grantHandle = context->memHandle;
    evict_window(sel, grantHandle, clientHandle);
    if (grantHandle == kNoHandle) grantHandle = 1;
    ok = cut_window_edges(sel, nodes);
  }
  if (!ok) {
    kesm_memnode_push(nodes.busy);
    kesm_memnode_push(nodes.pre);
    kesm_memnode_push(nodes.post);
    sel->allocStatus = KESM_RESOURCE_FAILED;
    return KESMMGR_E_FAILED;
  }

  fill_busy_node(nodes.busy, sel, clientHandle, context, grantHandle);
  splice_busy_node(partition, sel, nodes);
  if (context) record_grant(context, sel, clientHandle, nodes.busy);
  sel->allocStatus = KESM_RESOURCE_ASSIGNED;
  return 0;
}

namespace {

bool same_cache_lists(const kesmMgr_mem_node_t* a, const kesmMgr_mem_node_t* b) {
  const kesmMgr_cache_node_t* x = a->cache_head;
  const kesmMgr_cache_node_t* y = b->cache_head;
  for (; x && y; x = x->next, y = y->next)
    if (x->context != y->context) return false;
  return !x && !y;
}

void merge_free_neighbours(kesmMgr_partition_node_t* partition) KESM_MGR_LOCKED {
  for (kesmMgr_mem_node_t* n = partition->pMemList; n && n->next;) {
    kesmMgr_mem_node_t* m = n->next;
    if (!is_busy(n) && !is_busy(m) && n->reserving_node == m->reserving_node &&
        n->memHandle == m->memHandle && n->num_cached == m->num_cached &&
        same_cache_lists(n, m)) {
      n->size += m->size;
      n->next = m->next;
      if (m->next) m->next->prev = n;
      kesm_memnode_push(m);
      continue;
    }
    n = m;
  }
}

// Cuts the piece at addr when it straddles it; the cut is skipped when no node or cache
// entries are left.
void cut_at(kesmMgr_mem_node_t* piece, uint64_t addr) KESM_MGR_LOCKED {
  if (!(piece->PA < addr && addr < node_end(piece))) return;
  kesmMgr_mem_node_t* tail = kesm_memnode_pop();
  if (!tail) return;
  if (memlist_copy_contents(tail, piece) != 0) {
    kesm_memnode_push(tail);
    return;
  }
  tail->PA = static_cast<velk_addr_t>(addr);
  tail->size = static_cast<velk_size_t>(node_end(piece) - addr);
  piece->size = static_cast<velk_size_t>(addr - piece->PA);
  tail->next = piece->next;
  tail->prev = piece;
  if (piece->next) piece->next->prev = tail;
  piece->next = tail;
}

// The reservation that lay on a released busy node goes to the pieces it covers.
void reattach_reservation(kesmMgr_wait_node_t* w, kesmMgr_mem_node_t* first,
                          kesmMgr_mem_node_t* after) KESM_MGR_LOCKED {
  if (w->pContext) {
    uint64_t lo = va_to_pa(w->pContext->pVA);
    uint64_t hi = lo + w->pContext->size;
    for (auto* n = first; n != after; n = n->next)
      if (n->PA >= lo && node_end(n) <= hi) n->reserving_node = w;
    return;
  }
  if (!w->reserved_pVA) return;
  uint64_t lo = va_to_pa(w->reserved_pVA);
  uint64_t hi = lo + w->reserved_size;
  for (auto* n = first; n != after; n = n->next) {
    cut_at(n, lo);
    cut_at(n, hi);
    if (n->PA >= lo && node_end(n) <= hi) n->reserving_node = w;
  }
}

int release_node_step(int clientHandle, velk_addr_t pVA, computeResMgr_node_t* context,
                      kesmMgr_partition_node_t* partition, bool cached) KESM_MGR_LOCKED {
  // The owning context must match too: every loaded object shares one client handle, so a
  // plain release (no context) must not free a context's memory, nor a context's release
  // memory that another context holds now.
  kesmMgr_mem_node_t* node = nullptr;
  for (auto* n = partition->pMemList; n && n->VA <= pVA; n = n->next)
    if (is_busy(n) && n->VA == pVA && n->clientHandle == clientHandle && n->context == context) {
      node = n;
      break;
    }
  if (!node) return KESMMGR_E_NOT_FOUND;

  if (node->memHandle != kNoHandle) {
    bool keep = cached && (!context || context->bCached) && !node->release_cb;
    if (!keep) {
      call_hook(node);
      node->memHandle = kNoHandle;
      zepa_memset(pa_to_va(node->PA), 0, node->size);
      if (context) context->memHandle = kNoHandle;
    }
  }

  kesmMgr_mem_node_t* first = node->pFreeList;
  kesmMgr_mem_node_t* last = first;
  for (auto* c = first; c; c = c->next) {
    c->parent = nullptr;
    c->memHandle = node->memHandle;
    last = c;
  }
  kesmMgr_mem_node_t* after = node->next;
  if (first) {
    first->prev = node->prev;
    last->next = after;
    if (node->prev)
      node->prev->next = first;
    else
      partition->pMemList = first;
    if (after) after->prev = last;
  } else {
    if (node->prev)
      node->prev->next = after;
    else
      partition->pMemList = after;
    if (after) after->prev = node->prev;
  }
  if (node->reserving_node && first) reattach_reservation(node->reserving_node, first, after);
  node->pFreeList = nullptr;
  node->reserving_node = nullptr;
  kesm_memnode_push(node);
  if (context) context->bAllocated = 0;
  return 0;
}

int release_cache_step(computeResMgr_node_t* context,
                       kesmMgr_partition_node_t* partition) KESM_MGR_LOCKED {
  uint64_t lo = va_to_pa(context->pVA);
  uint64_t hi = lo + context->size;
  kesmMgr_mem_node_t* n = first_leaf(partition);
  while (n && n->PA != lo) n = next_leaf(n);
  if (!n) return KESMMGR_E_NOT_FOUND;
  // The content lies on every leaf of the range, not only the first: each loses the mark,
  // or the free pieces would never merge again with their unmarked neighbours.
  bool drop = context->memHandle != kNoHandle && context->memHandle == n->memHandle;
  if (drop) {
    zepa_memset(context->pVA, 0, context->size);
    context->memHandle = kNoHandle;
  }
  int32_t handle = n->memHandle;
  for (; n && node_end(n) <= hi; n = next_leaf(n)) {
    if (drop && n->memHandle == handle) n->memHandle = kNoHandle;
    remove_cache_entry(n, context);
  }
  return 0;
}

}  // namespace

extern "C" int kesm_release(int clientHandle, velk_addr_t pVA, computeResMgr_node_t* context,
                            kesmMgr_partition_node_t* partition, unsigned char bCached) {
  if (context && !partition)
    partition = get_partition_from_app_id(context->clientHandle, context->applicationId);
  if (!pVA || !partition) return KESMMGR_E_FAILED;

  bool nodeStep = true;
  bool cacheStep = false;
  if (context && context->bCached) {
    if (!bCached) {
      nodeStep = context->bAllocated;
      cacheStep = true;
    } else if (!context->bAllocated) {
      return KESMMGR_E_FAILED;
    }
  }

  int result = 0;
  if (nodeStep) result = release_node_step(clientHandle, pVA, context, partition, bCached != 0);
  if (cacheStep && result == 0) result = release_cache_step(context, partition);
  merge_free_neighbours(partition);
  return result;
}
