// Compute-resource requests: per-resource decisions, grants, queueing with or without
// reservations, context release and release requests.
#include "ravlo_kesm_mgr_srv_internal.h"
#include "velk.h"

using namespace kesm_srv;

namespace kesm_srv {

crm_res_alloc_t decide_single_resource(const crm_single_res_t* res, bool wanted,
                                       const computeResMgr_node_t* context, int priority) {
  if (!wanted) return CRM_RES_NOT_REQUESTED;
  const computeResMgr_node_t* holder = res->context;
  const kesmMgr_wait_node_t* reserver = res->reserve;
  if (holder && holder == context) return CRM_RES_EALREADY;
  if (!holder && !reserver) return CRM_RES_AVAILABLE;
  if (reserver) {
    // Only a strictly lower priority number gets past a reservation: with the reserver at 5, a
    // request at 5 or 7 is unavailable, while one at 3 goes on to the holder check below.
    if (priority >= reserver->priority) return CRM_RES_UNAVAILABLE;
    if (!holder) return CRM_RES_AVAILABLE;
    // A holder that has already been asked to release is waited for rather than asked again, so
    // invoke_release_callback is not reached twice for one release.
    return holder->bReleaseRequested ? CRM_RES_WAIT_FOR_RELEASE : CRM_RES_RELEASE_NEEDED;
  }
  // With no reserver, the holder is asked to release only when its priority number is strictly
  // greater and it is releasable: a holder at 4 against a request at 2 gives
  // CRM_RES_RELEASE_NEEDED, and against a request at 4 gives CRM_RES_UNAVAILABLE.
  return (holder->priority > priority && holder->bReleasable) ? CRM_RES_RELEASE_NEEDED
                                                              : CRM_RES_UNAVAILABLE;
}

computeResMgr_node_t* find_busy_context(int clientHandle, uint32_t contextId) {
  // An identifier of 0 never matches. Both the identifier and the client must match, so one client
  // cannot find another's context.
  if (!contextId) return nullptr;
  for (auto* c = g_kesmMgr.computeResQ.pBusy; c; c = c->next)
    if (c->contextId == contextId && c->clientHandle == clientHandle) return c;
  return nullptr;
}

bool drop_waits_for_context(const computeResMgr_node_t* context) {
  bool dropped = false;
  // Only pending waits made for this context are removed. The walk continues from the node that
  // kesmMgr_delete_wait_node returns, because w is no longer valid after it is deleted.
  for (auto* w = g_kesmMgr.waitQ.pBusy; w;) {
    if (w->bPending && w->pContext == context) {
      w = kesmMgr_delete_wait_node(w);
      dropped = true;
    } else {
      w = w->next;
    }
  }
  return dropped;
}

}  // namespace kesm_srv

namespace {

// The KESM side of a new request: sizes, partition and window search.
struct KesmDecision {
  // Stays CRM_RES_NOT_REQUESTED when no window is asked for, or when the serialize or KUVO
  // decision stops the search.
  crm_res_alloc_t decision = CRM_RES_NOT_REQUESTED;
  kesmMgr_partition_node_t* partition = nullptr;
  kesm_select_t selection{};
};

void decide_new_kesm(KesmDecision& k, int clientHandle, const compute_res_attr_t* request,
                     int priority) KESM_MGR_LOCKED {
  const auto& attr = request->attr;
  // A KESM size of 0 means no window is requested.
  if (attr.kesmSize == 0) return;
  // From here, each early return reports invalid parameters.
  k.decision = CRM_RES_INVALID_PARAMS;
  k.partition = get_partition_from_app_id(clientHandle, attr.appId);
  if (!k.partition || attr.kesmSize > k.partition->size) return;
  kesm_sizing_t z;
  if (!kesm_size_request(attr.kesmSize, attr.minKesmSize, attr.minPageSize,
                         attr.bKesmSinglePage != 0, &z))
    return;
  uint8_t p = static_cast<uint8_t>(priority);
  // A cacheable search counts busy nodes as available because cached windows need no release. A
  // noncached search treats busy nodes as needing a release.
  if (attr.bCacheable) {
    kesm_search_cached(k.partition, z.size, z.minimum, z.page, z.sizeGiven, z.minGiven, p,
                       &k.selection);
    k.decision = decision_from_selection(k.selection, true);
  } else {
    kesm_search_noncached(k.partition, z.size, z.minimum, z.page, z.sizeGiven, z.minGiven, p,
                          nullptr, &k.selection);
    k.decision = decision_from_selection(k.selection, false);
  }
}

void decide_context_kesm(KesmDecision& k, int clientHandle, computeResMgr_node_t* context,
                         int priority) KESM_MGR_LOCKED {
  // A context that already holds a window cannot be granted another one.
  if (context->bAllocated) {
    k.decision = CRM_RES_EALREADY;
    return;
  }
  k.decision = CRM_RES_INVALID_PARAMS;
  k.partition = get_partition_from_app_id(clientHandle, context->applicationId);
  if (!k.partition) return;
  // An existing context looks for its window in the cache, and busy nodes there still need a
  // release.
  kesm_allocate_cached(context, &k.selection, priority);
  k.decision = decision_from_selection(k.selection, false);
}

// A wait for a new request keeps the request itself. A wait for an existing context gets no
// request; it copies the context's attributes instead, so the retry decides as it would for that
// context.
int make_wait_node(int clientHandle, computeResMgr_node_t* context, compute_res_attr_t* request,
                   int priority, kesmMgr_wait_node_t** out) KESM_MGR_LOCKED {
  kesmMgr_wait_node_t* node = nullptr;
  if (kesmMgr_create_wait_node(&node, priority, context ? nullptr : request) != 0)
    return KESMMGR_E_NO_WAIT_NODE;
  node->clientHandle = clientHandle;
  if (context) {
    node->pContext = context;
    node->bComputeRes = 1;
    node->bCacheable = 1;
    node->bKUVO = context->bKUVO;
    node->bSerialize = context->bSerialize;
    node->bReleasable = context->bReleasable;
    node->size = context->size;
    node->min_page_size = context->pageSize;
    // The retry finds the context's partition through the node.
    node->applicationId = context->applicationId;
  }
  *out = node;
  return 0;
}

}  // namespace

extern "C" {

// Pops the head of the free pool, or returns null when the pool is empty. The context is not yet
// on the busy list; grant_fresh_context puts it there.
computeResMgr_node_t* compute_context_alloc(void) {
  computeResMgr_node_t* c = g_kesmMgr.computeResQ.pFree;
  if (c) {
    g_kesmMgr.computeResQ.pFree = c->next;
    c->next = c->prev = nullptr;
  }
  return c;
}

void compute_context_delete(computeResMgr_node_t* context, int clientHandle) {
  // Only the client that owns the context can return it to the pool.
  if (!context || context->clientHandle != clientHandle) return;
  auto& q = g_kesmMgr.computeResQ;
  if (context->prev)
    context->prev->next = context->next;
  else if (q.pBusy == context)
    q.pBusy = context->next;
  if (context->next) context->next->prev = context->prev;
  // busyDepth is kept from wrapping below zero.
  if (q.busyDepth) --q.busyDepth;
  context->prev = nullptr;
  context->next = q.pFree;
  q.pFree = context;
}

void invoke_release_callback(computeResMgr_node_t* context) {
  // Non-releasable contexts are skipped, and so are contexts already asked. When the client has no
  // valid object with a mailbox, nothing is sent and the flag stays clear, so a later call can ask
  // again.
  if (!context || !context->bReleasable || context->bReleaseRequested) return;
  kesmMgr_rimo_obj_t* obj = nullptr;
  for (auto& candidate : kesmRIMOObjArray)
    if (candidate.b_valid && candidate.clientHandle == context->clientHandle) {
      obj = &candidate;
      break;
    }
  if (!obj || !obj->mailboxId) return;
  velk_mailbox_send(obj->mailboxId, 0, context->contextId);
  // Asked once until the flag is cleared, whether or not the post arrived.
  context->bReleaseRequested = 1;
}

int compute_resource_manager_request(int clientHandle, computeResMgr_node_t* context,
                                     compute_res_attr_t* request, int priority,
                                     kesmMgr_wait_node_t** waitNode,
                                     computeResMgr_node_t** contextOut) {
  if (waitNode) *waitNode = nullptr;
  if (!context && !request) return KESMMGR_E_INVALID;
  if (contextOut) *contextOut = context;

  // A cacheable new request never asks for the serialize or KUVO resources, even when its
  // attributes set them.
  bool cacheableRequest = !context && request->attr.bCacheable;
  bool wantSerialize = context ? context->bSerialize != 0
                               : (request->attr.bSerialize && !request->attr.bCacheable);
  bool wantKuvo =
      context ? context->bKUVO != 0 : (request->attr.bKUVO && !request->attr.bCacheable);
  crm_res_alloc_t s = decide_single_resource(&g_kesmMgr.serialize, wantSerialize, context, priority);
  crm_res_alloc_t m = decide_single_resource(&g_kesmMgr.kuvo, wantKuvo, context, priority);

  KesmDecision k;
  // If either single resource is unavailable or already held, the KESM search is skipped and its
  // decision stays CRM_RES_NOT_REQUESTED.
  bool kesmBlocked = s == CRM_RES_UNAVAILABLE || s == CRM_RES_EALREADY ||
                     m == CRM_RES_UNAVAILABLE || m == CRM_RES_EALREADY;
  if (!kesmBlocked) {
    if (context)
      decide_context_kesm(k, clientHandle, context, priority);
    else
      decide_new_kesm(k, clientHandle, request, priority);
  }

  if (s == CRM_RES_NOT_REQUESTED && m == CRM_RES_NOT_REQUESTED &&
      k.decision == CRM_RES_NOT_REQUESTED)
    return KESMMGR_E_INVALID;
  if (k.decision == CRM_RES_INVALID_PARAMS) return KESMMGR_E_INVALID;
  if (s == CRM_RES_EALREADY || m == CRM_RES_EALREADY || k.decision == CRM_RES_EALREADY)
    return KESMMGR_E_ALREADY;

  grant_plan_t plan = {s, m, k.decision, k.partition, &k.selection};
  // The plan is granted now only when every decision is at or below CRM_RES_AVAILABLE in the
  // enum's order.
  if (s <= CRM_RES_AVAILABLE && m <= CRM_RES_AVAILABLE && k.decision <= CRM_RES_AVAILABLE) {
    computeResMgr_node_t* granted = context;
    if (!granted) {
      const auto& attr = request->attr;
      fresh_context_attrs_t fresh = {attr.bCacheable, attr.bKUVO, attr.bSerialize,
                                     uint8_t(attr.releaseCallback ? 1 : 0), attr.appId, priority};
      granted = grant_fresh_context(clientHandle, fresh);
      if (!granted) {
        if (contextOut) *contextOut = nullptr;
        return KESMMGR_E_NO_FREE_CONTEXT;
      }
    }
    // On failure, grant_available has already returned a fresh context to the pool, so contextOut
    // goes back to the context the caller passed in.
    if (grant_available(clientHandle, plan, granted, granted != context, cacheableRequest) != 0) {
      if (contextOut) *contextOut = context;
      return KESMMGR_E_CANNOT_GRANT;
    }
    if (contextOut) *contextOut = granted;
    return KESMMGR_OK;
  }

  // A caller that gives no waitNode does not want to be queued.
  if (!waitNode) return KESMMGR_E_CANNOT_GRANT;

  kesmMgr_wait_node_t* node = nullptr;
  // Any decision of unavailable queues the request plainly. A cacheable new request is refused
  // instead of being queued.
  if (s == CRM_RES_UNAVAILABLE || m == CRM_RES_UNAVAILABLE ||
      k.decision == CRM_RES_UNAVAILABLE) {
    // Queued without reservations: nobody is asked to release.
    if (cacheableRequest) return KESMMGR_E_CANNOT_GRANT;
    int r = make_wait_node(clientHandle, context, request, priority, &node);
    if (r != 0) return r;
    *waitNode = node;
    return KESMMGR_OK;
  }

  // What remains are decisions that need a release or wait for one. These are reserved for the
  // node, and the holders are asked to release.
  int r = make_wait_node(clientHandle, context, request, priority, &node);
  if (r != 0) return r;
  if (reserve_for_wait(clientHandle, plan, context, node) != 0) {
    // If the window cannot be reserved, the node is deleted so that no wait is left without its
    // reservation.
    kesmMgr_delete_wait_node(node);
    return KESMMGR_E_NO_MAILBOX;
  }
  *waitNode = node;
  return KESMMGR_OK;
}

int compute_resource_manager_release(int clientHandle, computeResMgr_node_t* context,
                                     unsigned char bCached) {
  if (!context || context->clientHandle != clientHandle) return KESMMGR_E_INVALID;
  bool released = false;
  int result = 0;
  if (context->pVA && context->size) {
    result = kesm_release(clientHandle, context->pVA, context, nullptr, bCached);
    released = result == 0;
  }
  bool keep = bCached && context->bCached;
  // A context that is kept cached and whose window failed to release stays exactly as it was,
  // including any resources it holds.
  if (result != 0 && keep) return result;

  // A context that goes back to the pool must not stay a holder, whatever its KESM did.
  if (context->bSerialize && g_kesmMgr.serialize.context == context) {
    g_kesmMgr.serialize.context = nullptr;
    released = true;
  }
  if (context->bKUVO && g_kesmMgr.kuvo.context == context) {
    g_kesmMgr.kuvo.context = nullptr;
    released = true;
  }
  // The flag is cleared only after a successful release, which lets invoke_release_callback ask
  // this context again later.
  if (result == 0) context->bReleaseRequested = 0;
  if (!keep) {
    // A dropped wait may have reserved what others wait for: recheck as for a release.
    if (drop_waits_for_context(context)) released = true;
    compute_context_delete(context, clientHandle);
  }
  // Waits are rechecked only when something was freed or a wait was dropped.
  if (released) kesmMgr_recheck_waitQ();
  return result;
}

}  // extern "C"
