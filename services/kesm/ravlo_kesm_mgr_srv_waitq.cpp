// The wait queue: wait nodes with their mailboxes, reservations, and the recheck that
// serves waiting requests, most urgent first.
#include "ravlo_kesm_mgr_srv_internal.h"
#include "velk.h"

using namespace kesm_srv;

namespace {

// Receiver option passed to velk_mailbox_create.
constexpr int kMailboxReceiverOption = 2;

void clear_window_marks(kesmMgr_wait_node_t* w) KESM_MGR_LOCKED {
  // Only the top-level nodes of the partition that w's application id maps to lose w's marks.
  kesmMgr_partition_node_t* partition = get_partition_from_app_id(w->clientHandle, w->applicationId);
  if (!partition) return;
  for (auto* n = partition->pMemList; n; n = n->next)
    if (n->reserving_node == w) n->reserving_node = nullptr;
}

// The retry's view of one exclusive resource.
crm_res_alloc_t decide_for_waiter(const crm_single_res_t* res, const kesmMgr_wait_node_t* w) {
  const computeResMgr_node_t* holder = res->context;
  const kesmMgr_wait_node_t* reserver = res->reserve;
  int p = w->priority;
  auto askOrWait = [&] {
    return holder->bReleaseRequested ? CRM_RES_WAIT_FOR_RELEASE : CRM_RES_RELEASE_NEEDED;
  };
  // A free resource is available unless another waiter with a priority value not above w's
  // reserved it. For example, a reserver at 5 and w at 3 give AVAILABLE.
  if (!holder)
    return (!reserver || reserver == w || p < reserver->priority) ? CRM_RES_AVAILABLE
                                                                  : CRM_RES_UNAVAILABLE;
  if (!reserver)
    return (holder->priority > p && holder->bReleasable) ? CRM_RES_RELEASE_NEEDED
                                                         : CRM_RES_UNAVAILABLE;
  // askOrWait runs only here and below, where holder is non-null. Once a release has been
  // requested, the waiter waits for it instead of asking again.
  if (reserver == w) return askOrWait();
  return p < reserver->priority ? askOrWait() : CRM_RES_UNAVAILABLE;
}

// What a waiter had before the recheck tried it, so that a grant can be taken back.
struct GrantBefore {
  computeResMgr_node_t* context;
  velk_size_t size;
  computeResMgr_node_t* serializeHolder;
  computeResMgr_node_t* kuvoHolder;
};

// Gives back what try_allocate_from_waitq granted to w; w stays pending, without a grant.
void undo_grant(kesmMgr_wait_node_t* w, const GrantBefore& before) KESM_MGR_LOCKED {
  computeResMgr_node_t* c = w->pContext;
  if (c) {
    // Serialize and KUVO are cleared only when this grant took them, that is when the holder
    // before was a different context.
    if (g_kesmMgr.serialize.context == c && before.serializeHolder != c)
      g_kesmMgr.serialize.context = nullptr;
    if (g_kesmMgr.kuvo.context == c && before.kuvoHolder != c) g_kesmMgr.kuvo.context = nullptr;
    if (c != before.context) {
      // A context made by this grant: its memory and the record go back.
      if (c->pVA && c->size) kesm_release(w->clientHandle, c->pVA, c, nullptr, 0);
      compute_context_delete(c, w->clientHandle);
      w->pContext = nullptr;
    } else if (c->bAllocated && c->pVA && c->size) {
      // The waiter's own cacheable context: a cached release keeps its claim and content.
      kesm_release(w->clientHandle, c->pVA, c, nullptr, 1);
    }
  } else if (w->pVA && w->size) {
    kesmMgr_partition_node_t* partition =
        get_partition_from_app_id(w->clientHandle, w->applicationId);
    // A request without a context gets its memory back from the partition its application id maps
    // to.
    if (partition) kesm_release(w->clientHandle, w->pVA, nullptr, partition, 0);
  }
  w->pVA = 0;
  // size is restored because a grant overwrites it with the allocated size.
  w->size = before.size;
}

}  // namespace

extern "C" {

int kesmMgr_create_mailbox(unsigned long long* mailbox) {
  auto& q = g_kesmMgr.waitQ;
  // Tries up to mailboxCount + 1 successive numbers, and mailboxNumber advances on every attempt,
  // failed or not.
  uint32_t attempts = uint32_t(q.mailboxCount) + 1;
  if (attempts > 0xFFFF) return KESMMGR_E_FAILED;
  for (uint32_t i = 0; i < attempts; ++i) {
    // A zero low byte would end the name early, so it is made 1.
    if ((q.mailboxNumber & 0xFF) == 0) q.mailboxNumber |= 1;
    char name[8] = {'k', 'e', 's', 'm', char(q.mailboxNumber & 0xFF), char(q.mailboxNumber >> 8),
                    0, 0};
    velk_mailbox_t id = velk_mailbox_create(name, kMailboxReceiverOption);
    *mailbox = id;
    ++q.mailboxNumber;
    if (id) {
      ++q.mailboxCount;
      return 0;
    }
  }
  return KESMMGR_E_FAILED;
}

// A null request clears every field. Otherwise releasability comes from whether a release callback
// is present, and bComputeRes marks a compute-resource request.
void copy_request_into_waitnode(kesmMgr_wait_node_t* w, compute_res_attr_t* request) {
  if (!request) {
    w->bKUVO = w->bSerialize = w->bCacheable = w->bReleasable = 0;
    w->size = w->min_size = w->min_page_size = 0;
    w->bSinglePage = w->applicationId = w->bComputeRes = 0;
    return;
  }
  const auto& attr = request->attr;
  w->bKUVO = attr.bKUVO;
  w->bSerialize = attr.bSerialize;
  w->bCacheable = attr.bCacheable;
  w->bReleasable = attr.releaseCallback ? 1 : 0;
  w->size = attr.kesmSize;
  w->min_size = attr.minKesmSize;
  w->min_page_size = attr.minPageSize;
  w->bSinglePage = attr.bKesmSinglePage;
  w->applicationId = attr.appId;
  w->bComputeRes = 1;
}

int kesmMgr_create_wait_node(kesmMgr_wait_node_t** p_waitNode, int priority,
                             compute_res_attr_t* request) {
  auto& q = g_kesmMgr.waitQ;
  // The node is unlinked from the free list only after its mailbox exists, so a mailbox failure
  // leaves the pool unchanged.
  kesmMgr_wait_node_t* w = q.pFree;
  if (!w) return KESMMGR_E_SIZE_OR_OUTPUT;
  unsigned long long mailbox = 0;
  if (kesmMgr_create_mailbox(&mailbox) != 0) return KESMMGR_E_NO_MAILBOX;
  q.pFree = w->next;
  *p_waitNode = w;
  w->mailboxId = mailbox;
  copy_request_into_waitnode(w, request);
  w->pContext = nullptr;
  w->bPending = 1;
  w->pVA = w->reserved_pVA = w->reserved_size = 0;
  w->priority = priority;
  w->clientHandle = 0;

  // Before the first node that is not less urgent: equal priorities put the newest first.
  kesmMgr_wait_node_t* before = nullptr;
  kesmMgr_wait_node_t* at = q.pBusy;
  // pBusy is sorted by descending priority value. Example: inserting 5 into 7,5,5,2 gives
  // 7,5(new),5,5,2.
  while (at && at->priority > priority) {
    before = at;
    at = at->next;
  }
  w->prev = before;
  w->next = at;
  if (at) at->prev = w;
  if (before)
    before->next = w;
  else
    q.pBusy = w;
  return 0;
}

kesmMgr_wait_node_t* kesmMgr_delete_wait_node(kesmMgr_wait_node_t* w) {
  auto& q = g_kesmMgr.waitQ;
  // mailboxId and the count change only when the delete succeeds.
  if (w->mailboxId && velk_mailbox_delete(w->mailboxId) == 0) {
    w->mailboxId = 0;
    if (q.mailboxCount) --q.mailboxCount;
  }
  unreserve_wait_node(w);
  kesmMgr_wait_node_t* next = w->next;
  if (w->prev)
    w->prev->next = next;
  else
    q.pBusy = next;
  if (next) next->prev = w->prev;
  w->prev = nullptr;
  w->bPending = 0;
  w->next = q.pFree;
  q.pFree = w;
  // Returns the successor, so a caller walking pBusy can go on after the delete.
  return next;
}

void unreserve_wait_node(kesmMgr_wait_node_t* w) {
  if (!w) return;
  if (g_kesmMgr.serialize.reserve == w) g_kesmMgr.serialize.reserve = nullptr;
  if (g_kesmMgr.kuvo.reserve == w) g_kesmMgr.kuvo.reserve = nullptr;
  if (w->reserved_pVA && w->reserved_size) clear_window_marks(w);
}

// Decides serialize, KUVO and memory for w; any UNAVAILABLE fails at once. A cacheable waiter with
// a context uses kesm_allocate_cached, and a sized one uses the non-cached search with w passed
// along. A full grant returns 0. A partial one reserves what it can for w and fails.
int try_allocate_from_waitq(kesmMgr_wait_node_t* w) {
  int p = w->priority;
  crm_res_alloc_t s = CRM_RES_NOT_REQUESTED;
  crm_res_alloc_t m = CRM_RES_NOT_REQUESTED;
  if (w->bSerialize) {
    s = decide_for_waiter(&g_kesmMgr.serialize, w);
    if (s == CRM_RES_UNAVAILABLE) return KESMMGR_E_FAILED;
  }
  if (w->bKUVO) {
    m = decide_for_waiter(&g_kesmMgr.kuvo, w);
    if (m == CRM_RES_UNAVAILABLE) return KESMMGR_E_FAILED;
  }

  crm_res_alloc_t k = CRM_RES_NOT_REQUESTED;
  kesm_select_t sel{};
  kesmMgr_partition_node_t* partition = nullptr;
  if (w->bCacheable && w->pContext) {
    partition = get_partition_from_app_id(w->clientHandle, w->applicationId);
    if (!partition) {
      k = CRM_RES_INVALID_PARAMS;
    } else {
      kesm_allocate_cached(w->pContext, &sel, p);
      k = decision_from_selection(sel, false);
    }
  } else if (w->size) {
    partition = get_partition_from_app_id(w->clientHandle, w->applicationId);
    if (!partition) {
      k = CRM_RES_INVALID_PARAMS;
    } else {
      kesm_sizing_t z;
      if (!kesm_size_request(w->size, w->min_size, w->min_page_size, w->bSinglePage != 0, &z)) {
        k = CRM_RES_INVALID_PARAMS;
      } else {
        kesm_search_noncached(partition, z.size, z.minimum, z.page, z.sizeGiven, z.minGiven,
                              static_cast<uint8_t>(p), w, &sel);
        // After a successful selection, w's old window marks are dropped.
        if (sel.allocStatus == KESM_RESOURCE_SELECTED && w->reserved_pVA && w->reserved_size)
          clear_window_marks(w);
        k = decision_from_selection(sel, false);
      }
    }
  } else if (!w->bSerialize && !w->bKUVO) {
    // A request that asks for nothing is invalid.
    return KESMMGR_E_INVALID;
  }

  grant_plan_t plan = {s, m, k, partition, &sel};
  // The <= tests treat values ordered at or below CRM_RES_AVAILABLE as grantable.
  if (s <= CRM_RES_AVAILABLE && m <= CRM_RES_AVAILABLE && k <= CRM_RES_AVAILABLE) {
    computeResMgr_node_t* fresh = nullptr;
    if (w->bComputeRes && !w->pContext) {
      fresh_context_attrs_t attrs = {w->bCacheable, w->bKUVO, w->bSerialize, w->bReleasable,
                                     w->applicationId, w->priority};
      fresh = grant_fresh_context(w->clientHandle, attrs);
      if (!fresh) return KESMMGR_E_FAILED;
      w->pContext = fresh;
    }
    int r = grant_available(w->clientHandle, plan, w->pContext, fresh != nullptr, false);
    if (r != 0) {
      // The fresh context is forgotten on failure, so w stays as it was before the try.
      if (fresh) w->pContext = nullptr;
      return r;
    }
    // The waiter's VA and size are recorded only when the selection reports an assigned window.
    if (k == CRM_RES_AVAILABLE && sel.allocStatus == KESM_RESOURCE_ASSIGNED) {
      w->size = sel.allocSize;
      w->pVA = pa_to_va(sel.startPA);
    }
    return 0;
  }
  if (s == CRM_RES_UNAVAILABLE || m == CRM_RES_UNAVAILABLE || k == CRM_RES_UNAVAILABLE ||
      k == CRM_RES_INVALID_PARAMS)
    return KESMMGR_E_FAILED;

  // The wait goes on either way; a window that cannot be reserved leaves the rest unreserved.
  reserve_for_wait(w->clientHandle, plan, w->pContext, w);
  return KESMMGR_E_FAILED;
}

// Rebuilds the partitions if a rebuild is pending. It then walks the queue from the tail, so
// smaller priority values are tried first, and among equal values the oldest waiter is tried
// first.
void kesmMgr_recheck_waitQ(void) {
  if (g_kesmMgr.kesmInfo.bPending) driver_prepare_kesm();
  kesmMgr_wait_node_t* w = g_kesmMgr.waitQ.pBusy;
  while (w && w->next) w = w->next;
  for (; w; w = w->prev) {
    if (!w->bPending || !w->mailboxId) continue;
    // Snapshot taken before the try, so undo_grant can tell what this grant added.
    GrantBefore before{w->pContext, w->size, g_kesmMgr.serialize.context, g_kesmMgr.kuvo.context};
    if (try_allocate_from_waitq(w) != 0) continue;
    int posted;
    if (w->bComputeRes) {
      if (!w->pContext) continue;
      // The context id goes in the high 32 bits and the VA in the low 32 bits.
      uint64_t word = (uint64_t(w->pContext->contextId) << 32) | w->pVA;
      posted = velk_mailbox_send(w->mailboxId, 0, word);
    } else if (w->pVA && w->size) {
      posted = velk_mailbox_send(w->mailboxId, 0, w->pVA);
    } else {
      continue;
    }
    // A grant nobody hears of would block the requester for ever (a served wait cannot be
    // cancelled) and hold resources for a context nobody knows: take it back instead.
    if (posted != 0)
      undo_grant(w, before);
    else
      w->bPending = 0;
  }
}

}  // extern "C"
