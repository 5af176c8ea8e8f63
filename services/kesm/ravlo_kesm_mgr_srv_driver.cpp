// The manager's driver entry: method dispatch, every method, and the per-client
// clean-up. Each call runs under one manager-wide lock.
#include "ravlo_kesm_mgr_srv_internal.h"
#include "velk.h"

using namespace kesm_srv;

namespace {

velk_rmutex2_t g_managerMutex;  // all-zero is an unlocked mutex

}  // namespace

// constinit forces this lock to be set up during static initialisation, so it can be taken before
// any dynamic initialiser runs. Every entry point below holds it for the whole call.
constinit VelkRecursiveMutex kesm_manager_lock(&g_managerMutex);

namespace {

using Arg = velk_rimo_arg_t;

// Only a bInitDone of exactly 1 counts as initialised; any other nonzero value reads as not
// initialised.
bool initialised() KESM_MGR_LOCKED { return g_kesmMgr.bInitDone == 1; }

// Describes the partition found for client 0 and application 0 as a page size and a page count.
// When the manager is not initialised, or that partition is missing or empty, both outputs are
// zero.
int kesm_total(Arg pageSizeOut, Arg countOut) KESM_MGR_LOCKED {
  if (!initialised()) {
    put_u32(pageSizeOut, 0);
    put_u32(countOut, 0);
    return KESMMGR_E_NOT_INIT;
  }
  kesmMgr_partition_node_t* p = get_partition_from_app_id(0, 0);
  if (!p || !p->size) {
    put_u32(pageSizeOut, 0);
    put_u32(countOut, 0);
    return KESMMGR_OK;
  }
  uint64_t chunk = RAVLO_KESM_MIN_CHUNK;
  // Sizes below RAVLO_KESM_MIN_CHUNK are raised to it before pow4_ceil rounds them.
  uint64_t q = pow4_ceil(p->size > chunk ? p->size : chunk);
  uint32_t page, count;
  // The whole partition is reported as one page only when no other partition follows it, the
  // rounded size q exceeds the real size, and the partition's PA is a multiple of q.
  if (!p->next && q > p->size && p->PA % q == 0) {
    page = p->size;
    count = 1;
  } else {
    // Otherwise the page is 1 << e and the count is how many whole pages fit. For example, with e
    // = 20 and size 0x300000, the page is 0x100000 and the count is 3.
    uint32_t e = even_floor_log(p->size);
    page = 1u << e;
    count = p->size >> e;
  }
  put_u32(pageSizeOut, page);
  put_u32(countOut, count);
  return KESMMGR_OK;
}

// For each free node of the default partition, finds the best block size and count that
// page-aligned placement allows. largest is simply the biggest free node.
int kesm_available(Arg largestOut, Arg blockOut, Arg countOut) KESM_MGR_LOCKED {
  uint32_t largest = 0, bestBlock = 0, bestCount = 0;
  kesmMgr_partition_node_t* p = get_partition_from_app_id(0, 0);
  uint64_t chunk = RAVLO_KESM_MIN_CHUNK;
  for (auto* n = p ? p->pMemList : nullptr; n; n = n->next) {
    if (is_busy(n) || n->size == 0) continue;
    if (n->size > largest) largest = n->size;
    uint64_t extent = n->size;
    // Only the node ending at the end of a sole partition gets the rounded extent that kesm_total
    // uses, so its first trial page can be larger than the node itself.
    if (!p->next && node_end(n) == uint64_t(p->PA) + p->size)
      extent = pow4_ceil(n->size > chunk ? n->size : chunk);
    int e = static_cast<int>(even_floor_log(extent));
    uint32_t block = 0, count = 0;
    // Tries pages shrinking by a factor of four. hole is the gap up to the first page-aligned
    // address, and the rest of the node is split into whole pages, with at least one. For example,
    // PA 0x1000, size 0x9000 and e = 14 give hole 0x3000, rest 0x6000, count 1 and block 0x6000.
    // The next page, 0x1000, is not above 0x6000, so the loop stops.
    do {
      uint64_t page = 1ull << e;
      uint64_t hole = round_up(n->PA, page) - n->PA;
      if (n->size > hole && n->size - hole > block) {
        uint64_t rest = n->size - hole;
        count = static_cast<uint32_t>(rest >> e) ? static_cast<uint32_t>(rest >> e) : 1;
        block = static_cast<uint32_t>(rest / count);
      }
      e -= 2;
    } while (e >= 12 && (1ull << e) > block);
    // A larger block wins; on equal blocks, the larger count wins.
    if (block > bestBlock) {
      bestBlock = block;
      bestCount = count;
    } else if (block == bestBlock && count > bestCount) {
      bestCount = count;
    }
  }
  put_u32(largestOut, largest);
  put_u32(blockOut, bestBlock);
  put_u32(countOut, bestCount);
  // The outputs are written even before the initialisation check is made, and are then returned
  // with KESMMGR_E_NOT_INIT.
  return initialised() ? KESMMGR_OK : KESMMGR_E_NOT_INIT;
}

// Sizes of a plain block request (methods 258 and 260).
struct PlainRequest {
  kesmMgr_partition_node_t* partition;
  uint32_t size, page;
  uint8_t priority;
  // Filled by kesm_search_noncached; its allocStatus and numBusyNodes decide between a grant, a
  // wait and a refusal.
  kesm_select_t sel;
  // The search's own return value, kept apart from the selection's status; the callers proceed
  // only when it is zero.
  int search;
};

// The size check runs before the zero check, so a request larger than the partition reports
// KESMMGR_E_INVALID even without a vaOut. It returns KESMMGR_OK even when the search fails;
// callers must look at req.search.
int prepare_plain(int clientHandle, Arg size, Arg singlePage, Arg vaOut, Arg priority,
                  PlainRequest& req) KESM_MGR_LOCKED {
  req.partition = get_partition_from_app_id(clientHandle, 0);
  if (!req.partition || size > req.partition->size) return KESMMGR_E_INVALID;
  if (size == 0 || !vaOut) return KESMMGR_E_SIZE_OR_OUTPUT;
  req.priority = static_cast<uint8_t>(clamp_priority(priority));
  uint64_t chunk = RAVLO_KESM_MIN_CHUNK;
  // With the low byte of singlePage set, size and page both become the pow4_ceil of the size,
  // raised to at least the chunk. Without it, the size is rounded up to a whole chunk and no page
  // is given.
  if (singlePage & 0xFF) {
    req.size = req.page = static_cast<uint32_t>(pow4_ceil(size > chunk ? size : chunk));
  } else {
    req.size = static_cast<uint32_t>(round_up(size, chunk));
    req.page = 0;
  }
  // Value-initialising the selection keeps fields from an earlier request out of the search.
  req.sel = kesm_select_t{};
  req.search = kesm_search_noncached(req.partition, req.size, req.size, req.page,
                                     static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                                     req.priority, nullptr, &req.sel);
  return KESMMGR_OK;
}

// Grants only what is free right now. A selection that would need busy nodes given back is
// refused, not waited for, and no wait node is passed.
int kesm_block_now(int clientHandle, Arg size, Arg singlePage, Arg vaOut,
                   Arg priority) KESM_MGR_LOCKED {
  PlainRequest req;
  int r = prepare_plain(clientHandle, size, singlePage, vaOut, priority, req);
  if (r != KESMMGR_OK) return r;
  if (req.search != 0 || req.sel.numBusyNodes || req.sel.allocStatus != KESM_RESOURCE_SELECTED)
    return KESMMGR_E_INVALID;
  if (kesm_allocate_immediate(clientHandle, req.partition, nullptr, &req.sel, nullptr) != 0 ||
      req.sel.allocStatus != KESM_RESOURCE_ASSIGNED)
    return KESMMGR_E_INVALID;
  put_u32(vaOut, pa_to_va(req.sel.startPA));
  return KESMMGR_OK;
}

// The wait queue is checked again even when the release fails, so waiters can take whatever memory
// is now free.
int kesm_block_release(int clientHandle, Arg va) KESM_MGR_LOCKED {
  kesmMgr_partition_node_t* p = get_partition_from_app_id(clientHandle, 0);
  if (!p) return KESMMGR_E_NOT_FOUND;
  int r = kesm_release(clientHandle, static_cast<velk_addr_t>(va), nullptr, p, 0);
  kesmMgr_recheck_waitQ();
  return r;
}

// A wait node is made only when the selection is unavailable or blocked by busy nodes, and in that
// case mailboxOut is required.
int kesm_block_wait(int clientHandle, Arg size, Arg singlePage, Arg vaOut, Arg mailboxOut,
                    Arg priority) KESM_MGR_LOCKED {
  PlainRequest req;
  int r = prepare_plain(clientHandle, size, singlePage, vaOut, priority, req);
  if (r != KESMMGR_OK) return r;
  uint8_t status = req.sel.allocStatus;
  kesmMgr_wait_node_t* node = nullptr;
  if (status == KESM_RESOURCE_UNAVAILABLE ||
      (status == KESM_RESOURCE_SELECTED && req.sel.numBusyNodes)) {
    if (!mailboxOut) return KESMMGR_E_INVALID;
    r = kesmMgr_create_wait_node(&node, req.priority, nullptr);
    if (r != 0) return r;
    // The wait node keeps the caller's unrounded size and the singlePage flag.
    node->bSinglePage = static_cast<uint8_t>(singlePage & 0xFF);
    node->size = static_cast<velk_size_t>(size);
    node->clientHandle = clientHandle;
  }
  int answer = KESMMGR_OK;
  if (req.search == 0 && status == KESM_RESOURCE_SELECTED) {
    // With a node and busy nodes in the window, kesm_allocate_immediate reserves the window for
    // the node instead of granting it.
    int a = kesm_allocate_immediate(clientHandle, req.partition, nullptr, &req.sel, node);
    // No node means the window held no busy nodes, so a successful grant returns the address
    // straight away.
    if (!node && req.sel.allocStatus == KESM_RESOURCE_ASSIGNED) {
      put_u32(vaOut, pa_to_va(req.sel.startPA));
      return KESMMGR_OK;
    }
    answer = a != 0 ? KESMMGR_E_INVALID : KESMMGR_OK;
  }
  // A node that ended up neither reserved nor unavailable has nothing to wait for and is deleted.
  if (node) {
    if (req.sel.allocStatus == KESM_RESOURCE_RESERVED ||
        req.sel.allocStatus == KESM_RESOURCE_UNAVAILABLE) {
      put_u64(mailboxOut, node->mailboxId);
      return KESMMGR_OK;
    }
    kesmMgr_delete_wait_node(node);
    return KESMMGR_E_INVALID;
  }
  // A search that could not be met in the partition at all writes neither output.
  return answer;
}

// A pending wait may have held back less urgent waiters (its reservations, or its place
// ahead of them): once it is gone they are served at once, not at their own time-outs.
void delete_wait_and_recheck(kesmMgr_wait_node_t* w) KESM_MGR_LOCKED {
  // bPending is read first, because the node is gone after the delete.
  bool pending = w->bPending != 0;
  kesmMgr_delete_wait_node(w);
  if (pending) kesmMgr_recheck_waitQ();
}

// With servedToo false, only waits that are still pending match.
kesmMgr_wait_node_t* find_wait(int clientHandle, uint64_t mailboxId,
                               bool servedToo) KESM_MGR_LOCKED {
  for (auto* w = g_kesmMgr.waitQ.pBusy; w; w = w->next)
    if (w->clientHandle == clientHandle && w->mailboxId == mailboxId && (w->bPending || servedToo))
      return w;
  return nullptr;
}

int retire_wait(int clientHandle, Arg low, Arg high, Arg sizeOut) KESM_MGR_LOCKED {
  // The mailbox id is built from two 32-bit halves; low 0x5 and high 0x1 give 0x100000005. Zero is
  // never a valid id.
  uint64_t id = (uint64_t(uint32_t(high)) << 32) | uint32_t(low);
  if (!id) return KESMMGR_E_INVALID;
  kesmMgr_wait_node_t* w = find_wait(clientHandle, id, true);
  // An unknown or already retired id is not an error, so retiring twice is harmless.
  if (!w) return KESMMGR_OK;
  put_u32(sizeOut, w->size);
  delete_wait_and_recheck(w);
  return KESMMGR_OK;
}

int cancel_wait(int clientHandle, Arg mailboxIn, Arg vaOut, Arg contextOut,
                Arg sizeOut) KESM_MGR_LOCKED {
  if (!mailboxIn) return KESMMGR_E_INVALID;
  uint64_t id = get_u64(mailboxIn);
  if (!id) return KESMMGR_E_INVALID;
  // A served wait is found only when the caller asks for its result through vaOut or contextOut.
  kesmMgr_wait_node_t* w = find_wait(clientHandle, id, vaOut || contextOut);
  if (!w) return KESMMGR_E_INVALID;
  if (w->bPending) {
    delete_wait_and_recheck(w);
    return KESMMGR_OK;
  }
  if (w->bComputeRes) {
    // When the caller gives no place for the result, a served wait is left in the queue.
    if (!contextOut) return KESMMGR_OK;
    put_u32(contextOut, w->pContext ? w->pContext->contextId : 0);
    put_u32(vaOut, w->pVA);
    put_u32(sizeOut, w->size);
  } else {
    if (!vaOut) return KESMMGR_OK;
    put_u32(vaOut, w->pVA);
  }
  kesmMgr_delete_wait_node(w);
  return KESMMGR_OK;
}

int acquire(int clientHandle, Arg version, Arg attrIn, Arg vaOut, Arg mailboxOut, Arg contextOut,
            Arg priority, Arg sizeOut) KESM_MGR_LOCKED {
  // The attribute block is copied from the caller's address before any of its fields are used.
  if (version < COMPUTE_RES_VER_MIN || version > COMPUTE_RES_VER_MAX || !contextOut || !attrIn)
    return KESMMGR_E_INVALID;
  compute_res_attr_t request;
  memcpy(&request, reinterpret_cast<const void*>(attrIn), sizeof request);
  if (request.attr.kesmSize > g_kesmMgr.size || (request.attr.kesmSize && !vaOut))
    return KESMMGR_E_INVALID;
  int p = static_cast<int>(clamp_priority(priority));
  kesmMgr_wait_node_t* node = nullptr;
  computeResMgr_node_t* context = nullptr;
  int r = compute_resource_manager_request(clientHandle, nullptr, &request, p,
                                           mailboxOut ? &node : nullptr, &context);
  if (r != 0) return r;
  // A queued request answers with the wait's mailbox and KESMMGR_QUEUED, and writes no context.
  if (mailboxOut && node) {
    put_u64(mailboxOut, node->mailboxId);
    return KESMMGR_QUEUED;
  }
  if (!context) return KESMMGR_E_NO_CONTEXT;
  if (context->pVA) {
    put_u32(vaOut, context->pVA);
    put_u32(sizeOut, context->size);
  } else if (request.attr.kesmSize) {
    compute_resource_manager_release(clientHandle, context, 0);
    return KESMMGR_E_NO_MAILBOX;
  }
  put_u32(contextOut, context->contextId);
  return KESMMGR_OK;
}

int acquire_cached(int clientHandle, Arg contextId, Arg priority, Arg mailboxOut) KESM_MGR_LOCKED {
  // Only contexts this client currently holds are found; a null attribute asks the
  // compute-resource manager to re-acquire this context.
  computeResMgr_node_t* context = find_busy_context(clientHandle, static_cast<uint32_t>(contextId));
  if (!context) return KESMMGR_E_NO_CONTEXT;
  int p = static_cast<int>(clamp_priority(priority));
  kesmMgr_wait_node_t* node = nullptr;
  computeResMgr_node_t* out = nullptr;
  int r = compute_resource_manager_request(clientHandle, context, nullptr, p,
                                           mailboxOut ? &node : nullptr, &out);
  if (r != 0) return r;
  if (mailboxOut && node) {
    put_u64(mailboxOut, node->mailboxId);
    return KESMMGR_QUEUED;
  }
  return KESMMGR_OK;
}

int release_context(int clientHandle, Arg contextId, unsigned char cached) KESM_MGR_LOCKED {
  computeResMgr_node_t* context = find_busy_context(clientHandle, static_cast<uint32_t>(contextId));
  if (!context) return KESMMGR_E_NO_CONTEXT;
  return compute_resource_manager_release(clientHandle, context, cached);
}

// The object's mailbox is created on first use and reused afterwards; a creation that leaves the
// id at zero reports no mailbox.
int release_mailbox(velk_rimo_obj_t* rawObj, Arg mailboxOut) KESM_MGR_LOCKED {
  if (!mailboxOut) return KESMMGR_OK;
  kesmMgr_rimo_obj_t* obj = valid_rimo_obj(rawObj);
  if (!obj) return KESMMGR_E_NO_MAILBOX;
  if (!obj->mailboxId) {
    unsigned long long id = 0;
    kesmMgr_create_mailbox(&id);
    obj->mailboxId = id;
  }
  if (!obj->mailboxId) return KESMMGR_E_NO_MAILBOX;
  put_u64(mailboxOut, obj->mailboxId);
  return KESMMGR_OK;
}

int partition_query(int clientHandle, Arg appId, Arg sizeOut, Arg vaOut, Arg freeOut,
                    Arg freeVaOut) KESM_MGR_LOCKED {
  if (!initialised()) return KESMMGR_E_NOT_INIT;
  if (static_cast<int32_t>(appId) > 31) return KESMMGR_E_INVALID;
  kesmMgr_partition_node_t* p =
      get_partition_from_app_id(clientHandle, static_cast<unsigned char>(appId & 0xFF));
  if (!p) return KESMMGR_E_NO_MAILBOX;
  // Finds the longest run of adjacent free list nodes, and any busy node restarts the count. For
  // example, free 0x1000 and 0x2000 followed by a busy node and a free 0x4000 give a best run of
  // 0x4000 at that last node.
  uint64_t bestRun = 0, run = 0;
  velk_addr_t bestStart = 0, runStart = 0;
  for (auto* n = p->pMemList; n; n = n->next) {
    if (is_busy(n)) {
      run = 0;
      continue;
    }
    if (run == 0) runStart = n->PA;
    run += n->size;
    if (run > bestRun) {
      bestRun = run;
      bestStart = runStart;
    }
  }
  put_u32(sizeOut, p->size);
  put_u32(vaOut, pa_to_va(p->PA));
  put_u32(freeOut, static_cast<uint32_t>(bestRun));
  put_u32(freeVaOut, bestRun ? pa_to_va(bestStart) : 0);
  return KESMMGR_OK;
}

bool pending_reserver(const kesmMgr_wait_node_t* w) { return w && w->bPending; }

// Reports whether a context asked to give memory back must still do so. A pending reservation on
// any of its busy nodes, or on its KUVO or serialize slot, keeps the answer at still needed.
int release_still_needed(int clientHandle, Arg contextId) KESM_MGR_LOCKED {
  computeResMgr_node_t* c = find_busy_context(clientHandle, static_cast<uint32_t>(contextId));
  if (!c || !c->bReleaseRequested) return KESMMGR_RELEASE_NOT_ASKED;
  if (c->bAllocated && c->pVA) {
    kesmMgr_partition_node_t* p = get_partition_from_app_id(clientHandle, c->applicationId);
    if (!p) return KESMMGR_RELEASE_NOT_ASKED;
    uint64_t end = uint64_t(va_to_pa(c->pVA)) + c->size;
    // The walk stops at the first node that this context does not hold and that starts at or
    // beyond the end of the context's range.
    for (auto* n = p->pMemList; n; n = n->next) {
      if (is_busy(n) && n->context == c) {
        if (pending_reserver(n->reserving_node)) return KESMMGR_RELEASE_STILL_NEEDED;
      } else if (n->PA >= end) {
        break;
      }
    }
  }
  if (c->bKUVO && g_kesmMgr.kuvo.context == c && pending_reserver(g_kesmMgr.kuvo.reserve))
    return KESMMGR_RELEASE_STILL_NEEDED;
  if (c->bSerialize && g_kesmMgr.serialize.context == c &&
      pending_reserver(g_kesmMgr.serialize.reserve))
    return KESMMGR_RELEASE_STILL_NEEDED;
  // The request flag is cleared here, so later checks report not asked.
  c->bReleaseRequested = 0;
  return KESMMGR_RELEASE_NOT_NEEDED;
}

int dispatch(int h, velk_rimo_obj_t* obj, int method, Arg a1, Arg a2, Arg a3, Arg a4, Arg a5,
             Arg a6, Arg a7) KESM_MGR_LOCKED {
  // The method number is split into a group and a low byte; for example, 0x105 gives group 1 and
  // index 5, which is handled as case 261.
  uint32_t group = static_cast<uint32_t>(method) >> 8;
  uint32_t m = static_cast<uint32_t>(method) & 0xFF;
  if (group == 0 && m == 2) return open_driver_object(h, a1);
  if (group != 1 || m > 19) return KESMMGR_E_UNKNOWN_METHOD;
  switch (256 + m) {
    case KESMMGR_METHOD_KESM_TOTAL: return kesm_total(a1, a2);
    case KESMMGR_METHOD_KESM_AVAIL: return kesm_available(a1, a2, a3);
    case KESMMGR_METHOD_KESM_ALLOC: return kesm_block_now(h, a1, a2, a3, a4);
    case KESMMGR_METHOD_KESM_FREE: return kesm_block_release(h, a1);
    case KESMMGR_METHOD_KESM_ALLOC_WAIT: return kesm_block_wait(h, a1, a2, a3, a4, a5);
    case KESMMGR_METHOD_KESM_WAIT_DONE:
    case KESMMGR_METHOD_ACQUIRE_DONE: return retire_wait(h, a1, a2, a3);
    case KESMMGR_METHOD_KESM_WAIT_CANCEL:
    case KESMMGR_METHOD_ACQUIRE_CANCEL: return cancel_wait(h, a1, a2, a3, a4);
    case KESMMGR_METHOD_ACQUIRE: return acquire(h, a1, a2, a3, a4, a5, a6, a7);
    case KESMMGR_METHOD_RELEASE: return release_context(h, a1, 0);
    case KESMMGR_METHOD_RELEASE_MAILBOX: return release_mailbox(obj, a1);
    case KESMMGR_METHOD_ACQUIRE_CACHED: return acquire_cached(h, a1, a2, a3);
    case KESMMGR_METHOD_RELEASE_CACHED: return release_context(h, a1, 1);
    case KESMMGR_METHOD_PARTITION_QUERY: return partition_query(h, a1, a2, a3, a4, a5);
    case KESMMGR_METHOD_CHECK_RELEASE: return release_still_needed(h, a1);
    default: return KESMMGR_E_UNKNOWN_METHOD;
  }
}

}  // namespace

extern "C" {

int RIMO_kesmMgr_invocation(int clientHandle, velk_rimo_obj_t* obj, int method,
                            velk_rimo_arg_t a1, velk_rimo_arg_t a2, velk_rimo_arg_t a3,
                            velk_rimo_arg_t a4, velk_rimo_arg_t a5, velk_rimo_arg_t a6,
                            velk_rimo_arg_t a7, velk_rimo_arg_t, velk_rimo_arg_t) {
  // The whole method runs under the manager lock; the last two arguments are ignored.
  ScopedLock<VelkRecursiveMutex> hold(kesm_manager_lock);
  return dispatch(clientHandle, obj, method, a1, a2, a3, a4, a5, a6, a7);
}

void RIMO_kesmMgr_release(velk_rimo_obj_t* rawObj) {
  ScopedLock<VelkRecursiveMutex> hold(kesm_manager_lock);
  kesmMgr_rimo_obj_t* obj = valid_rimo_obj(rawObj);
  if (!obj) return;
  int h = obj->clientHandle;

  // The client's waits go first, so that the releases below cannot serve them.
  for (auto* w = g_kesmMgr.waitQ.pBusy; w;)
    w = (w->clientHandle == h) ? kesmMgr_delete_wait_node(w) : w->next;

  for (auto* c = g_kesmMgr.computeResQ.pBusy; c;) {
    // next is saved first, because the release may unlink c from the busy list.
    computeResMgr_node_t* next = c->next;
    if (c->clientHandle == h) compute_resource_manager_release(h, c, 0);
    c = next;
  }

  for (auto* p = g_kesmMgr.kesmPartitions; p; p = p->next) {
    for (auto* n = p->pMemList; n;) {
      // A release that fails moves the scan on, so a node that cannot be freed does not loop
      // forever.
      if (is_busy(n) && n->clientHandle == h &&
          kesm_release(h, n->VA, nullptr, p, 0) == 0) {
        n = p->pMemList;  // the list changed: scan again from the start
        continue;
      }
      n = n->next;
    }
  }

  // A single recheck after all the releases lets other clients' waits take the freed memory.
  kesmMgr_recheck_waitQ();

  if (obj->mailboxId && velk_mailbox_delete(obj->mailboxId) == 0) {
    obj->mailboxId = 0;
    // The mailbox count is lowered only when the delete succeeds, and never below zero.
    if (g_kesmMgr.waitQ.mailboxCount) --g_kesmMgr.waitQ.mailboxCount;
  }
  // The object is marked invalid and pushed onto the front of pKesmRIMOObjList.
  obj->b_valid = 0;
  obj->next = pKesmRIMOObjList;
  pKesmRIMOObjList = obj;
}

}  // extern "C"
