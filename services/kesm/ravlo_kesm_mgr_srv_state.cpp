// Manager state, pools, initialisation and the partition configuration.
#include "ravlo_kesm_mgr_srv_internal.h"
#include "velk.h"

// The platform may lack the configuration query; the defaults then stand.
extern "C" int velk_system_config_get(uint32_t id, uint32_t* value) __attribute__((weak));

// All of it under kesm_manager_lock (kesm_mgr.h).
extern "C" {

// Manager state, and like the other globals here, read and written only under kesm_manager_lock.
g_kesmMgr_t g_kesmMgr;
// Starts at 0x1000, and query_geometry raises it to kLargeKesmChunk for sizes above 0xFFFFF.
// kesm_alloc_align rounds to it.
uint32_t RAVLO_KESM_MIN_CHUNK = 0x1000;

// Fixed arrays back every pool. The p*List pointers head free lists threaded through each
// element's next.
kesmMgr_rimo_obj_t kesmRIMOObjArray[KESMMGR_NUM_RIMO_OBJS];
kesmMgr_rimo_obj_t* pKesmRIMOObjList;
kesmMgr_wait_node_t kesmWaitNodeArray[KESMMGR_NUM_WAIT_NODES];
kesmMgr_mem_node_t kesmMemNodeArray[KESMMGR_NUM_MEM_NODES];
kesmMgr_mem_node_t* pKesmMemNodeList;
kesmMgr_cache_node_t kesmCacheNodeArray[KESMMGR_NUM_CACHE_NODES];
kesmMgr_cache_node_t* pKesmCacheNodeList;
kesmMgr_partition_node_t kesmPartitionNodeArray[KESMMGR_NUM_PARTITIONS];
kesmMgr_partition_node_t* pKesmPartitionNodeList;

}  // extern "C"

namespace {

// Ids passed to velk_system_config_get. The first returns a size in KiB and the second a base in
// 64 KiB units, as the multipliers below show.
constexpr uint32_t kConfigKesmSizeKiB = 0x3C;
constexpr uint32_t kConfigKesmBase64K = 0x38;
constexpr uint32_t kLargeKesmChunk = 0x40000;
// Cache attribute and permission handed to velk_mem_map_static_query.
constexpr uint32_t kStaticMapCacheAttr = 7;
constexpr uint32_t kStaticMapPermission = 3;

// Keeps fill_pools to one run. A second run would link elements that are in use back onto the free
// lists.
bool g_poolsFilled KESM_MGR_GUARDED;

// Pushing in array order hands out the highest index first.
void fill_pools() KESM_MGR_LOCKED {
  for (auto& node : kesmMemNodeArray) {
    node.next = pKesmMemNodeList;
    pKesmMemNodeList = &node;
  }
  for (auto& wait : kesmWaitNodeArray) {
    wait.next = g_kesmMgr.waitQ.pFree;
    g_kesmMgr.waitQ.pFree = &wait;
  }
  for (auto& partition : kesmPartitionNodeArray) {
    partition.next = pKesmPartitionNodeList;
    pKesmPartitionNodeList = &partition;
  }
  for (auto& context : g_kesmMgr.computeResArray) {
    // Each context's id is its own address cut to 32 bits.
    context.contextId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&context));
    context.next = g_kesmMgr.computeResQ.pFree;
    g_kesmMgr.computeResQ.pFree = &context;
  }
  for (auto& entry : kesmCacheNodeArray) {
    entry.next = pKesmCacheNodeList;
    pKesmCacheNodeList = &entry;
  }
  for (auto& obj : kesmRIMOObjArray) {
    obj.b_valid = 0;
    obj.next = pKesmRIMOObjList;
    pKesmRIMOObjList = &obj;
  }
}

void query_geometry() KESM_MGR_LOCKED {
  // The weak symbol is null when the platform lacks the query, and the defaults set by
  // initialise_manager then stay.
  if (!velk_system_config_get) return;
  uint32_t value = 0;
  if (velk_system_config_get(kConfigKesmSizeKiB, &value) == 0 && value != 0) {
    g_kesmMgr.size = value * 1024u;
    KESM_SRV_LOG(PYX_LOG_HIGH, "Got KESM size for this arch as 0x%x", g_kesmMgr.size);
  } else {
    g_kesmMgr.size = KESMMGR_DEFAULT_SIZE;
    KESM_SRV_LOG(PYX_LOG_ERROR, "Failed to get KESM size from Velk, falling back to 0x%x",
                 KESMMGR_DEFAULT_SIZE);
  }
  // Any size above 0xFFFFF raises the chunk from 0x1000 to 0x40000.
  if (g_kesmMgr.size > 0xFFFFFu) RAVLO_KESM_MIN_CHUNK = kLargeKesmChunk;

  value = 0;
  if (velk_system_config_get(kConfigKesmBase64K, &value) == 0 && value != 0) {
    g_kesmMgr.PA = value * 0x10000u;
  } else {
    // The fallback base is chosen by size band: above 0x400000, above 0x1FFFFF, or smaller.
    if (g_kesmMgr.size > 0x400000u)
      g_kesmMgr.PA = 0xD8800000u;
    else if (g_kesmMgr.size > 0x1FFFFFu)
      g_kesmMgr.PA = 0xD8400000u;
    else
      g_kesmMgr.PA = 0xD8200000u;
    KESM_SRV_LOG(PYX_LOG_HIGH, "Unable to get KESM PA from Velk, falling back to 0x%x",
                 g_kesmMgr.PA);
  }
}

}  // namespace

namespace kesm_srv {

void initialise_manager() {
  if (!g_poolsFilled) {
    fill_pools();
    g_poolsFilled = true;
  }
  // Defaults are set before the query, so a repeated initialisation never keeps values from an
  // earlier run.
  g_kesmMgr.PA = KESMMGR_DEFAULT_PA;
  g_kesmMgr.size = KESMMGR_DEFAULT_SIZE;
  query_geometry();

  velk_addr_t va = 0;
  int r = velk_mem_map_static_query(&va, g_kesmMgr.PA, g_kesmMgr.size, kStaticMapCacheAttr,
                                    kStaticMapPermission);
  g_kesmMgr.VA = va;
  if (r == 0) {
    KESM_SRV_LOG(PYX_LOG_HIGH, "Got KESM virtual address as 0x%x", g_kesmMgr.VA);
  } else {
    KESM_SRV_LOG(PYX_LOG_HIGH,
                 "Unable to query KESM virtual address, result = %d, VA = 0x%x, size = 0x%x", r,
                 g_kesmMgr.VA, g_kesmMgr.size);
    KESM_SRV_LOG(PYX_LOG_HIGH, "Falling back to one to one mapping VA = 0x%x = PA!",
                 g_kesmMgr.PA);
    // When the mapping query fails, VA falls back to equal PA.
    g_kesmMgr.VA = g_kesmMgr.PA;
  }
  // With no virtual address the manager stays uninitialised, so the next open_driver_object tries
  // again.
  if (g_kesmMgr.VA == 0) return;

  kesmMgr_kesm_info_t& info = g_kesmMgr.kesmInfo;
  info.numPartitions = 1;
  info.partitions[0].partition_id = 0;
  info.partitions[0].size_in_kb = g_kesmMgr.size / 1024u;
  info.partitions[0].flags = KESM_PARTITION_FLAG_PRIMARY;
  // Zeroing maps every application id to partition id 0, the single partition set up above.
  memset(info.appId2PartitionId, 0, sizeof info.appId2PartitionId);
  driver_prepare_kesm();
  info.numAppIds = 1;
  g_kesmMgr.bInitDone = 1;
}

int open_driver_object(int clientHandle, velk_rimo_arg_t where) {
  // Initialisation runs lazily on the first open, and again after any run that ended without
  // setting bInitDone.
  if (g_kesmMgr.bInitDone != 1) initialise_manager();
  // Without a place for the pointer the object could never be closed again.
  if (!where) return KESMMGR_E_INVALID;
  kesmMgr_rimo_obj_t* obj = pKesmRIMOObjList;
  if (!obj) return KESMMGR_OK;
  pKesmRIMOObjList = obj->next;
  obj->next = nullptr;
  obj->b_valid = 1;
  obj->b_partitionMaster = 0;
  obj->b_privilegeMaster = 0;
  obj->clientHandle = clientHandle;
  obj->pid = -1;
  obj->mailboxId = 0;
  obj->rimoObj.invoke = RIMO_kesmMgr_invocation;
  obj->rimoObj.refcnt = KESMMGR_RIMO_REFCNT;
  obj->rimoObj.release = RIMO_kesmMgr_release;
  // The object's address, cut to 32 bits, is the handle given to the client.
  put_u32(where, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj)));
  return KESMMGR_OK;
}

// Accepts only a pointer equal to an element of kesmRIMOObjArray that is still marked valid. Any
// other pointer gives nullptr without being dereferenced.
kesmMgr_rimo_obj_t* valid_rimo_obj(velk_rimo_obj_t* obj) {
  auto* candidate = reinterpret_cast<kesmMgr_rimo_obj_t*>(obj);
  for (auto& known : kesmRIMOObjArray)
    if (&known == candidate) return known.b_valid ? candidate : nullptr;
  return nullptr;
}

}  // namespace kesm_srv

extern "C" {

uint32_t kesm_alloc_align(uint32_t size, unsigned char bSinglePage) {
  uint64_t chunk = RAVLO_KESM_MIN_CHUNK;
  // The single-page size is the pow4_ceil of the larger of size and chunk, so it is never below
  // the chunk. Otherwise the size is rounded up to the chunk; for example 0x1800 with chunk 0x1000
  // gives 0x2000.
  if (bSinglePage) return static_cast<uint32_t>(kesm_srv::pow4_ceil(size > chunk ? size : chunk));
  return static_cast<uint32_t>(kesm_srv::round_up(size, chunk));
}

// Rebuilds the partition list from kesmInfo, but only when no node anywhere is busy, reserved or
// cached. Old nodes and partitions go back to their pools. Each partition then gets one free node
// covering it, and the partitions are placed back to back from g_kesmMgr.PA.
void driver_prepare_kesm(void) {
  if (g_kesmMgr.VA == 0 && g_kesmMgr.size == 0) return;
  for (auto* p = g_kesmMgr.kesmPartitions; p; p = p->next)
    for (auto* n = p->pMemList; n; n = n->next)
      if (kesm_srv::is_busy(n) || n->reserving_node || n->cache_head) return;

  while (auto* p = g_kesmMgr.kesmPartitions) {
    g_kesmMgr.kesmPartitions = p->next;
    for (auto* n = p->pMemList; n;) {
      auto* next = n->next;
      kesm_memnode_push(n);
      n = next;
    }
    p->pMemList = nullptr;
    p->next = pKesmPartitionNodeList;
    pKesmPartitionNodeList = p;
  }

  kesmMgr_kesm_info_t& info = g_kesmMgr.kesmInfo;
  kesmMgr_partition_node_t* last = nullptr;
  for (unsigned i = 0; i < info.numPartitions && i < KESMMGR_NUM_PARTITIONS; ++i) {
    kesmMgr_partition_node_t* p = pKesmPartitionNodeList;
    if (!p) return;
    pKesmPartitionNodeList = p->next;
    p->partitionId = info.partitions[i].partition_id;
    p->flags = info.partitions[i].flags;
    p->size = info.partitions[i].size_in_kb * 1024u;
    // Example: partitions of 0x10000 and 0x20000 bytes start at PA and at PA + 0x10000.
    p->PA = last ? last->PA + last->size : g_kesmMgr.PA;
    p->next = nullptr;
    p->pMemList = nullptr;
    kesmMgr_mem_node_t* n = kesm_memnode_pop();
    // When memory nodes run out, the partition is returned and the ones already built stay linked.
    if (!n) {
      p->next = pKesmPartitionNodeList;
      pKesmPartitionNodeList = p;
      info.bPending = 0;
      return;
    }
    n->PA = p->PA;
    n->size = p->size;
    n->desc.bFree = 1;
    n->desc.bReleasable = 0;
    n->reserving_node = nullptr;
    n->cache_head = nullptr;
    n->num_cached = 0;
    n->next = nullptr;
    n->prev = nullptr;
    n->parent = nullptr;
    n->pFreeList = nullptr;
    n->release_cb = nullptr;
    n->release_PA = 0;
    n->memHandle = kesm_srv::kNoHandle;
    n->clientHandle = kesm_srv::kNoHandle;
    n->VA = 0;
    p->pMemList = n;
    if (last)
      last->next = p;
    else
      g_kesmMgr.kesmPartitions = p;
    last = p;
  }
  info.bPending = 0;
}

// The app id indexes appId2PartitionId, and the partition with that id is searched for. A
// privileged partition also needs a valid RIMO object of the caller whose pid has an active
// privMap entry. The first such entry decides, through its privilege_level.
kesmMgr_partition_node_t* get_partition_from_app_id(int clientHandle, unsigned char appId) {
  if (appId >= KESMMGR_NUM_APP_IDS) return nullptr;
  uint8_t id = g_kesmMgr.kesmInfo.appId2PartitionId[appId];
  if (id >= KESMMGR_NUM_PARTITIONS) return nullptr;
  kesmMgr_partition_node_t* p = g_kesmMgr.kesmPartitions;
  while (p && p->partitionId != id) p = p->next;
  if (!p) return nullptr;
  if (!(p->flags & KESM_PARTITION_FLAG_PRIVILEGE)) return p;
  kesmMgr_rimo_obj_t* obj = nullptr;
  for (auto& candidate : kesmRIMOObjArray)
    if (candidate.b_valid && candidate.clientHandle == clientHandle) {
      obj = &candidate;
      break;
    }
  if (!obj) return nullptr;
  for (auto& entry : g_kesmMgr.kesmInfo.privMap)
    if (entry.b_active && entry.pid == obj->pid) return entry.privilege_level ? p : nullptr;
  return nullptr;
}

}  // extern "C"
