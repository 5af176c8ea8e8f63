// Grants: the steps a first request and the retry of a wait share once each has decided
// per resource (window sizing, a fresh context, granting now, queueing with reservations),
// kept in one place so that the two paths cannot drift apart.
#include "ravlo_kesm_mgr_srv_internal.h"

namespace kesm_srv {

bool kesm_size_request(uint32_t kesmSize, uint32_t minKesmSize, uint32_t minPageSize,
                       bool singlePage, kesm_sizing_t* out) {
  // In 64 bits: rounding a size near the top of 32 bits must not wrap.
  uint64_t chunk = RAVLO_KESM_MIN_CHUNK;
  uint64_t size, minimum, page = 0;
  if (singlePage) {
    size = minimum = page = pow4_ceil(kesmSize > chunk ? kesmSize : chunk);
  } else {
    uint64_t granule = chunk;
    if (minPageSize) granule = page = pow4_ceil(minPageSize > chunk ? minPageSize : chunk);
    size = round_up(kesmSize, granule);
    minimum = minKesmSize ? round_up(minKesmSize, granule) : size;
  }
  // Sizes and pages that do not fit in 32 bits cannot be met by any partition.
  if (size > 0xFFFFFFFFull || page > 0xFFFFFFFFull || minimum > size) return false;
  out->size = uint32_t(size);
  out->minimum = uint32_t(minimum);
  out->page = uint32_t(page);
  out->sizeGiven = kesmSize;
  // A minimum of 0 means the whole size is the minimum.
  out->minGiven = minKesmSize ? minKesmSize : kesmSize;
  return true;
}

crm_res_alloc_t decision_from_selection(const kesm_select_t& sel, bool busyIsAvailable) {
  if (sel.allocStatus == KESM_RESOURCE_SELECTED)
    return (sel.numBusyNodes && !busyIsAvailable) ? CRM_RES_RELEASE_NEEDED : CRM_RES_AVAILABLE;
  if (sel.allocStatus == KESM_RESOURCE_UNAVAILABLE) return CRM_RES_UNAVAILABLE;
  return CRM_RES_INVALID_PARAMS;
}

computeResMgr_node_t* grant_fresh_context(int clientHandle, const fresh_context_attrs_t& attrs) {
  computeResMgr_node_t* c = compute_context_alloc();
  if (!c) return nullptr;
  c->clientHandle = clientHandle;
  c->prev = nullptr;
  c->next = g_kesmMgr.computeResQ.pBusy;
  if (c->next) c->next->prev = c;
  g_kesmMgr.computeResQ.pBusy = c;
  ++g_kesmMgr.computeResQ.busyDepth;
  c->memHandle = kNoHandle;
  c->pVA = 0;
  c->size = 0;
  c->pageSize = 0;
  c->bAllocated = 0;
  c->bReleaseRequested = 0;
  c->bCached = attrs.bCached;
  c->bKUVO = attrs.bKUVO;
  c->bSerialize = attrs.bSerialize;
  c->bReleasable = attrs.bReleasable;
  c->applicationId = attrs.applicationId;
  c->priority = attrs.priority;
  return c;
}

namespace {

void take_resource(crm_single_res_t* res, computeResMgr_node_t* holder) KESM_MGR_LOCKED {
  res->context = holder;
  if (res->reserve) unreserve_wait_node(res->reserve);
}

void reserve_resource(crm_single_res_t* res, crm_res_alloc_t decision,
                      kesmMgr_wait_node_t* node) KESM_MGR_LOCKED {
  if (res->reserve && res->reserve != node) unreserve_wait_node(res->reserve);
  if (decision == CRM_RES_RELEASE_NEEDED) invoke_release_callback(res->context);
  res->reserve = node;
}

}  // namespace

int grant_available(int clientHandle, const grant_plan_t& plan, computeResMgr_node_t* holder,
                    bool holderIsFresh, bool assignCached) {
  if (plan.kesm == CRM_RES_AVAILABLE) {
    int r = assignCached
                ? kesm_assign_cached(clientHandle, plan.partition, holder, plan.selection)
                : kesm_allocate_immediate(clientHandle, plan.partition, holder, plan.selection,
                                          nullptr);
    if (r != 0) {
      if (holderIsFresh) compute_context_delete(holder, clientHandle);
      return r;
    }
  }
  if (plan.serialize == CRM_RES_AVAILABLE) take_resource(&g_kesmMgr.serialize, holder);
  if (plan.kuvo == CRM_RES_AVAILABLE) take_resource(&g_kesmMgr.kuvo, holder);
  return 0;
}

int reserve_for_wait(int clientHandle, const grant_plan_t& plan, computeResMgr_node_t* context,
                     kesmMgr_wait_node_t* node) {
  if (plan.kesm != CRM_RES_NOT_REQUESTED) {
    // A free window is reserved as one that waits for a release.
    if (plan.kesm == CRM_RES_AVAILABLE && plan.selection->numBusyNodes == 0)
      plan.selection->numBusyNodes = 1;
    if (kesm_allocate_immediate(clientHandle, plan.partition, context, plan.selection, node) != 0)
      return KESMMGR_E_FAILED;
  }
  if (plan.serialize != CRM_RES_NOT_REQUESTED)
    reserve_resource(&g_kesmMgr.serialize, plan.serialize, node);
  if (plan.kuvo != CRM_RES_NOT_REQUESTED) reserve_resource(&g_kesmMgr.kuvo, plan.kuvo, node);
  return 0;
}

}  // namespace kesm_srv
