// Helpers shared by the manager's source files. Everything here runs with the
// driver's exclusion held: those that touch the manager's state require kesm_manager_lock.
#ifndef RAVLO_KESM_MGR_SRV_INTERNAL_H
#define RAVLO_KESM_MGR_SRV_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "kesm_mgr.h"
#include "pyx_log_fallback.h"

PYX_DEFINE_LOG_FALLBACK("ravlo_kesm_mgr_srv")

#define KESM_SRV_LOG(level, ...) PYX_LOG_V2((level), "ravlo_kesm_mgr_srv", __LINE__, __VA_ARGS__)

namespace kesm_srv {

constexpr int32_t kNoHandle = -1;
constexpr uint8_t kMaxPriority = 255;

// floor(log2 x) with bit 0 cleared; x > 0.
inline uint32_t even_floor_log(uint64_t x) {
  uint32_t e = 63u - static_cast<uint32_t>(__builtin_clzll(x));
  return e & ~1u;
}

// Smallest power of 4 that is at least x (x > 0), in 64 bits so it cannot wrap.
inline uint64_t pow4_ceil(uint64_t x) {
  uint32_t e = even_floor_log(x);
  uint64_t p = 1ull << e;
  return x == p ? p : p << 2;
}

inline uint64_t round_up(uint64_t x, uint64_t to) { return (x + to - 1) / to * to; }
inline uint64_t round_down(uint64_t x, uint64_t to) { return x / to * to; }

inline uint32_t clamp_priority(uint32_t word) { return word < kMaxPriority ? word : kMaxPriority; }

inline velk_addr_t pa_to_va(velk_addr_t pa) KESM_MGR_LOCKED {
  return pa - g_kesmMgr.PA + g_kesmMgr.VA;
}
inline velk_addr_t va_to_pa(velk_addr_t va) KESM_MGR_LOCKED {
  return va - g_kesmMgr.VA + g_kesmMgr.PA;
}

inline uint64_t node_end(const kesmMgr_mem_node_t* n) { return uint64_t(n->PA) + n->size; }
inline bool is_busy(const kesmMgr_mem_node_t* n) { return n->desc.bFree == 0; }
inline bool is_top_level_busy(const kesmMgr_mem_node_t* n) { return !n->parent && is_busy(n); }

// Outputs travel through unaligned pointers, byte by byte.
inline void put_u32(velk_rimo_arg_t where, uint32_t value) {
  if (where) memcpy(reinterpret_cast<void*>(where), &value, sizeof value);
}
inline void put_u64(velk_rimo_arg_t where, uint64_t value) {
  if (where) memcpy(reinterpret_cast<void*>(where), &value, sizeof value);
}
inline uint64_t get_u64(velk_rimo_arg_t where) {
  uint64_t value;
  memcpy(&value, reinterpret_cast<const void*>(where), sizeof value);
  return value;
}

// Leaf order over a partition: top-level free nodes, and the components of each busy
// node in place of it.
inline kesmMgr_mem_node_t* enter_if_busy(kesmMgr_mem_node_t* n) {
  return (n && is_top_level_busy(n)) ? n->pFreeList : n;
}
inline kesmMgr_mem_node_t* first_leaf(kesmMgr_partition_node_t* partition) {
  return enter_if_busy(partition->pMemList);
}
inline kesmMgr_mem_node_t* next_leaf(kesmMgr_mem_node_t* n) {
  if (n->next) return enter_if_busy(n->next);
  if (n->parent) return enter_if_busy(n->parent->next);
  return nullptr;
}
// The leaf ends the partition: nothing follows it at its level or above.
inline bool is_last_leaf(const kesmMgr_mem_node_t* n) {
  return !n->next && (!n->parent || !n->parent->next);
}

// Grant of a single exclusive resource: the holder and reserver pair.
crm_res_alloc_t decide_single_resource(const crm_single_res_t* res, bool wanted,
                                       const computeResMgr_node_t* context,
                                       int priority) KESM_MGR_LOCKED;

// Grants (ravlo_kesm_mgr_srv_grant.cpp), shared by a first request and the retry of a wait.

// Window sizes of a KESM request, rounded to its page or to the smallest chunk.
typedef struct kesm_sizing {
  uint32_t size;       // rounded size asked for
  uint32_t minimum;    // rounded least size that will do
  uint32_t page;       // page size asked for; 0: any
  uint32_t sizeGiven;  // the size as the client gave it
  uint32_t minGiven;   // the minimum as the client gave it, 0 replaced by the size
} kesm_sizing_t;

// Sizes of a request; false when no partition can meet them.
bool kesm_size_request(uint32_t kesmSize, uint32_t minKesmSize, uint32_t minPageSize,
                       bool singlePage, kesm_sizing_t* out) KESM_MGR_LOCKED;

// The KESM decision a window search gives; busyIsAvailable: busy nodes need no release
// (cached windows).
crm_res_alloc_t decision_from_selection(const kesm_select_t& sel, bool busyIsAvailable);

// What a context made for a grant starts with.
typedef struct fresh_context_attrs {
  uint8_t bCached;
  uint8_t bKUVO;
  uint8_t bSerialize;
  uint8_t bReleasable;
  uint8_t applicationId;
  int priority;
} fresh_context_attrs_t;

// A free context set up for clientHandle and put on the busy list; null when none is left.
computeResMgr_node_t* grant_fresh_context(int clientHandle,
                                          const fresh_context_attrs_t& attrs) KESM_MGR_LOCKED;

// The per-resource decisions of one request and the window its KESM decision chose.
typedef struct grant_plan {
  crm_res_alloc_t serialize;
  crm_res_alloc_t kuvo;
  crm_res_alloc_t kesm;
  kesmMgr_partition_node_t* partition;
  kesm_select_t* selection;
} grant_plan_t;

// Grants holder what the plan found available: the window (from the cache with
// assignCached), then the serialize and KUVO resources. 0, or the window step's error with
// nothing taken and a fresh holder back in the pool.
int grant_available(int clientHandle, const grant_plan_t& plan, computeResMgr_node_t* holder,
                    bool holderIsFresh, bool assignCached) KESM_MGR_LOCKED;

// Reserves for node what the plan found held: the window, then the serialize and KUVO
// resources, asking their holders to release where the decision says so. 0, or
// KESMMGR_E_FAILED with nothing reserved when the window cannot be.
int reserve_for_wait(int clientHandle, const grant_plan_t& plan, computeResMgr_node_t* context,
                     kesmMgr_wait_node_t* node) KESM_MGR_LOCKED;

// Removes every pending wait that was made for an existing context that is going away;
// true when there was one.
bool drop_waits_for_context(const computeResMgr_node_t* context) KESM_MGR_LOCKED;

// The busy context of this client with this identifier, or none.
computeResMgr_node_t* find_busy_context(int clientHandle, uint32_t contextId) KESM_MGR_LOCKED;

// Checks that obj is an open driver object of ours.
kesmMgr_rimo_obj_t* valid_rimo_obj(velk_rimo_obj_t* obj) KESM_MGR_LOCKED;

void remove_cache_entry(kesmMgr_mem_node_t* node,
                        const computeResMgr_node_t* context) KESM_MGR_LOCKED;
void insert_cache_entry(kesmMgr_mem_node_t* node, kesmMgr_cache_node_t* entry) KESM_MGR_LOCKED;
uint32_t free_cache_entries(void) KESM_MGR_LOCKED;

// Initialisation (method 2).
void initialise_manager(void) KESM_MGR_LOCKED;
int open_driver_object(int clientHandle, velk_rimo_arg_t where) KESM_MGR_LOCKED;

}  // namespace kesm_srv

#endif
