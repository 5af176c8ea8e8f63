/* The compute-resource manager: hands out KESM blocks, the matrix unit (Kuvo) and the
 * serialisation token to competing clients. Clients reach it only through its driver
 * entry RIMO_kesmMgr_invocation (open with method 2, then methods 256 to 275). All
 * state is one global record plus fixed pools; every call of the driver entry and of
 * RIMO_kesmMgr_release is one indivisible step on that state. In C++ the rule is checked:
 * kesm_manager_lock guards every global below (KESM_MGR_GUARDED), the two entries take it
 * for the whole call, and every manager internal requires it (KESM_MGR_LOCKED). */
#ifndef KESM_MGR_H
#define KESM_MGR_H

#include <stdint.h>

#include "compute_resource.h"
#include "velk.h"

#ifdef __cplusplus
#include "service_locks.h"

/* The manager's one lock (a velk recursive mutex; all-zero is unlocked). */
extern VelkRecursiveMutex kesm_manager_lock;

#define KESM_MGR_GUARDED GUARDED_BY(kesm_manager_lock)
#define KESM_MGR_LOCKED REQUIRES(kesm_manager_lock)
#define KESM_MGR_ENTRY EXCLUDES(kesm_manager_lock)
#else
#define KESM_MGR_GUARDED
#define KESM_MGR_LOCKED
#define KESM_MGR_ENTRY
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Driver-object interface ---------------------------------------------------- */

/* One 32-bit argument word: a pointer, a signed or an unsigned integer. */
typedef uintptr_t velk_rimo_arg_t;

typedef struct velk_rimo_obj velk_rimo_obj_t;

typedef int (*velk_rimo_pfn_invoke_t)(int clientHandle, velk_rimo_obj_t* obj, int method,
                                      velk_rimo_arg_t a1, velk_rimo_arg_t a2,
                                      velk_rimo_arg_t a3, velk_rimo_arg_t a4,
                                      velk_rimo_arg_t a5, velk_rimo_arg_t a6,
                                      velk_rimo_arg_t a7, velk_rimo_arg_t a8,
                                      velk_rimo_arg_t a9);
typedef void (*velk_rimo_pfn_release_t)(velk_rimo_obj_t* obj);

struct velk_rimo_obj {
  velk_rimo_pfn_invoke_t invoke;
  int32_t refcnt;
  velk_rimo_pfn_release_t release;
};

/* refcnt of an open driver object. */
#define KESMMGR_RIMO_REFCNT 0x51FFFE

/* ---- Method numbers --------------------------------------------------------------- */

#define KESMMGR_METHOD_OPEN 2
#define KESMMGR_METHOD_KESM_TOTAL 256         /* a1 = &page size, a2 = &page count */
#define KESMMGR_METHOD_KESM_AVAIL 257         /* a1 = &largest, a2 = &block, a3 = &count */
#define KESMMGR_METHOD_KESM_ALLOC 258         /* a1 size, a2 single page, a3 &VA, a4 prio */
#define KESMMGR_METHOD_KESM_FREE 259          /* a1 VA */
#define KESMMGR_METHOD_KESM_ALLOC_WAIT 260    /* a1 size, a2 single, a3 &VA, a4 &mbox, a5 prio */
#define KESMMGR_METHOD_KESM_WAIT_DONE 261     /* a1 mbox low, a2 mbox high, a3 &size */
#define KESMMGR_METHOD_KESM_WAIT_CANCEL 262   /* a1 &mbox, a2 &VA, a3 &ctx id, a4 &size */
#define KESMMGR_METHOD_ACQUIRE 263            /* a1 ver, a2 attr, a3 &VA, a4 &mbox, a5 &ctx id,
                                                 a6 prio, a7 &size */
#define KESMMGR_METHOD_ACQUIRE_CANCEL 264     /* as 262 */
#define KESMMGR_METHOD_ACQUIRE_DONE 265       /* as 261 */
#define KESMMGR_METHOD_RELEASE 266            /* a1 ctx id */
#define KESMMGR_METHOD_RELEASE_MAILBOX 267    /* a1 &mbox */
#define KESMMGR_METHOD_ACQUIRE_CACHED 272     /* a1 ctx id, a2 prio, a3 &mbox */
#define KESMMGR_METHOD_RELEASE_CACHED 273     /* a1 ctx id */
#define KESMMGR_METHOD_PARTITION_QUERY 274    /* a1 app id, a2 &size, a3 &VA, a4 &free, a5 &VA */
#define KESMMGR_METHOD_CHECK_RELEASE 275      /* a1 ctx id */

/* ---- Method results ----------------------------------------------------------------- */

#define KESMMGR_OK 0
#define KESMMGR_E_UNKNOWN_METHOD (-1)
#define KESMMGR_E_FAILED (-2)           /* a KESM or wait-queue step failed */
#define KESMMGR_E_NOT_INIT (-3)
#define KESMMGR_E_INVALID 1             /* invalid or failed request */
#define KESMMGR_E_SIZE_OR_OUTPUT 2      /* size 0 or output missing; no free wait node */
#define KESMMGR_E_NO_MAILBOX 3          /* mailbox not made, KESM not granted, no partition,
                                           reservation failed */
#define KESMMGR_E_NOT_FOUND 4           /* no partition or block not found (259) */
#define KESMMGR_QUEUED 5                /* wait on the mailbox whose id was written */
#define KESMMGR_E_NO_CONTEXT 6          /* unknown context */
#define KESMMGR_E_CANNOT_GRANT 7        /* cannot grant and may not or cannot wait */
#define KESMMGR_E_NO_WAIT_NODE 8        /* a wait node could not be made */
#define KESMMGR_E_NO_FREE_CONTEXT 9
#define KESMMGR_E_ALREADY 10            /* already held */

/* Answers of method 275. */
#define KESMMGR_RELEASE_NOT_NEEDED 0
#define KESMMGR_RELEASE_STILL_NEEDED 1
#define KESMMGR_RELEASE_NOT_ASKED 2

/* Per-resource decision of a request. */
typedef enum crm_res_alloc {
  CRM_RES_NOT_REQUESTED = 0,
  CRM_RES_AVAILABLE = 1,
  CRM_RES_RELEASE_NEEDED = 2,
  CRM_RES_WAIT_FOR_RELEASE = 3,
  CRM_RES_UNAVAILABLE = 4,
  CRM_RES_EALREADY = 5,
  CRM_RES_INVALID_PARAMS = 6
} crm_res_alloc_t;

/* ---- Pools and limits --------------------------------------------------------------- */

#define KESMMGR_NUM_RIMO_OBJS 20
#define KESMMGR_NUM_CONTEXTS 128
#define KESMMGR_NUM_WAIT_NODES 64
#define KESMMGR_NUM_MEM_NODES 128
#define KESMMGR_NUM_CACHE_NODES 128
#define KESMMGR_NUM_PARTITIONS 16
#define KESMMGR_NUM_APP_IDS 32

#define KESMMGR_DEFAULT_PA 0xD8200000u
#define KESMMGR_DEFAULT_SIZE 0x40000u

/* Partition flag bits. */
#define KESM_PARTITION_FLAG_PRIMARY 1u
#define KESM_PARTITION_FLAG_SECONDARY 2u
#define KESM_PARTITION_FLAG_PRIVILEGE 4u
#define KESM_PARTITION_FLAG_MAX 0x80000000u

/* Allocation granule: 4 KB, raised to 256 KB on a KESM larger than 0xFFFFF bytes. */
extern uint32_t RAVLO_KESM_MIN_CHUNK KESM_MGR_GUARDED;

/* ---- Records -------------------------------------------------------------------------- */

typedef struct computeResMgr_node computeResMgr_node_t;
typedef struct kesmMgr_wait_node kesmMgr_wait_node_t;
typedef struct kesmMgr_rimo_obj kesmMgr_rimo_obj_t;
typedef struct kesmMgr_mem_node kesmMgr_mem_node_t;
typedef struct kesmMgr_cache_node kesmMgr_cache_node_t;
typedef struct kesmMgr_partition_node kesmMgr_partition_node_t;

/* Eviction hook of a memory node. */
typedef void (*kesm_release_cb)(int clientHandle, velk_addr_t pa, velk_addr_t va);

/* One claim of a cacheable context on a free node. */
struct kesmMgr_cache_node {
  kesmMgr_cache_node_t* next;
  kesmMgr_cache_node_t* prev;
  computeResMgr_node_t* context;
  uint8_t prio;
};

/* One node of a partition's top-level list, or a component of a busy node. */
struct kesmMgr_mem_node {
  kesmMgr_mem_node_t* next;
  kesmMgr_mem_node_t* prev;
  kesmMgr_mem_node_t* parent;    /* component: the busy node covering it */
  kesmMgr_mem_node_t* pFreeList; /* busy node: its first component */
  velk_addr_t PA;
  velk_size_t size;
  struct {
    uint8_t reserved : 6;
    uint8_t bReleasable : 1;
    uint8_t bFree : 1;
  } desc;
  computeResMgr_node_t* context;       /* owner of a busy node, or none */
  kesmMgr_wait_node_t* reserving_node; /* waiting request that reserved it */
  kesmMgr_cache_node_t* cache_head;
  uint8_t num_cached;
  uint8_t busy_prio;
  velk_addr_t VA; /* busy node: VA of its first byte rounded down to 4 KB */
  int32_t memHandle;
  int32_t clientHandle;
  kesm_release_cb release_cb;
  uint32_t release_PA;
};

struct kesmMgr_partition_node {
  kesmMgr_partition_node_t* next;
  uint8_t partitionId;
  uint32_t flags;
  velk_addr_t PA;
  velk_size_t size;
  kesmMgr_mem_node_t* pMemList;
};

/* A context: what one compute-resource grant holds. */
struct computeResMgr_node {
  computeResMgr_node_t* next;
  computeResMgr_node_t* prev;
  uint32_t contextId; /* the record's address; set once */
  int32_t clientHandle;
  velk_addr_t pVA;
  velk_size_t size;
  velk_size_t pageSize;
  uint8_t bSerialize;
  uint8_t bKUVO;
  uint8_t bReleasable;
  uint8_t bCached;
  uint8_t bAllocated;
  uint8_t bReleaseRequested;
  uint8_t applicationId;
  int32_t priority;
  int32_t memHandle;
};

typedef struct computeResMgr_queue {
  computeResMgr_node_t* pBusy; /* newest first */
  computeResMgr_node_t* pFree;
  uint16_t busyDepth;
} computeResMgr_queue_t;

/* One waiting request. */
struct kesmMgr_wait_node {
  kesmMgr_wait_node_t* next;
  kesmMgr_wait_node_t* prev;
  int32_t clientHandle;
  uint64_t mailboxId;
  velk_size_t size;
  velk_size_t min_size;
  uint32_t min_page_size;
  uint8_t bCacheable;
  uint8_t bReleasable;
  uint8_t applicationId;
  uint8_t bSinglePage;
  uint8_t bPending;
  uint8_t bSerialize;
  uint8_t bKUVO;
  uint8_t bComputeRes;
  computeResMgr_node_t* pContext;
  velk_addr_t pVA;
  velk_addr_t reserved_pVA;
  velk_size_t reserved_size;
  int32_t priority;
};

typedef struct kesmMgr_wait_queue {
  kesmMgr_wait_node_t* pBusy; /* least urgent at the head, most urgent at the tail */
  kesmMgr_wait_node_t* pFree;
  uint16_t mailboxCount;
  uint16_t mailboxNumber;
} kesmMgr_wait_queue_t;

/* The driver object of one client. */
struct kesmMgr_rimo_obj {
  velk_rimo_obj_t rimoObj; /* first member */
  uint8_t b_valid;
  uint8_t b_partitionMaster;
  uint8_t b_privilegeMaster;
  int32_t clientHandle;
  int32_t pid;
  uint64_t mailboxId; /* release mailbox (method 267) */
  kesmMgr_rimo_obj_t* next;
};

typedef struct kesm_partition_info {
  uint8_t partition_id;
  uint32_t size_in_kb;
  uint32_t flags;
} kesm_partition_info_t;

typedef struct kesm_appid_map {
  uint8_t app_id;
  uint8_t partition_id;
} kesm_appid_map_t;

typedef struct kesm_pid_priv_map {
  uint8_t b_active;
  int32_t pid;
  uint32_t privilege_level;
} kesm_pid_priv_map_t;

typedef struct kesmMgr_kesm_info {
  uint8_t numPartitions;
  kesm_partition_info_t partitions[KESMMGR_NUM_PARTITIONS];
  uint8_t numAppIds;
  kesm_appid_map_t appIdMaps[KESMMGR_NUM_APP_IDS];
  uint8_t appId2PartitionId[KESMMGR_NUM_APP_IDS];
  uint8_t bPending;
  kesmMgr_rimo_obj_t* partMaster;
  kesm_pid_priv_map_t privMap[KESMMGR_NUM_PARTITIONS];
  kesmMgr_rimo_obj_t* privMaster;
} kesmMgr_kesm_info_t;

/* One exclusive resource. */
typedef struct crm_single_res {
  computeResMgr_node_t* context; /* holder */
  kesmMgr_wait_node_t* reserve;  /* reserving waiter */
} crm_single_res_t;

typedef struct g_kesmMgr_s {
  uint8_t bInitDone;
  uint32_t pool;
  int32_t srmMapHandle;
  int32_t kesmFuseHandle;
  uint32_t kesmFuseVal;
  velk_addr_t kesmFuseVA;
  velk_addr_t PA;
  velk_addr_t VA;
  velk_size_t size;
  uint32_t mapSize;
  kesmMgr_kesm_info_t kesmInfo;
  kesmMgr_partition_node_t* kesmPartitions;
  crm_single_res_t serialize;
  crm_single_res_t kuvo;
  computeResMgr_node_t computeResArray[KESMMGR_NUM_CONTEXTS];
  computeResMgr_queue_t computeResQ;
  kesmMgr_wait_queue_t waitQ;
} g_kesmMgr_t;

/* Allocation status of a selection. */
typedef enum kesm_alloc_status {
  KESM_RESOURCE_DEFAULT = 0,
  KESM_RESOURCE_UNAVAILABLE = 1,
  KESM_RESOURCE_SELECTED = 2,
  KESM_RESOURCE_ASSIGNED = 3,
  KESM_RESOURCE_RESERVED = 4,
  KESM_RESOURCE_FAILED = 5
} kesm_alloc_status_e;
typedef uint8_t kesm_alloc_status_t;

/* Result of a window search and input of an allocation. */
typedef struct kesm_select {
  kesmMgr_mem_node_t* startNode;
  kesmMgr_mem_node_t* endNode;
  velk_addr_t startPA;
  velk_size_t allocSize;
  velk_size_t allocPoolSize;
  velk_size_t pageSize;
  int32_t priority;
  kesm_alloc_status_t allocStatus;
  uint8_t allocPrio;     /* window class 1 (best) to 5 */
  uint8_t numBusyNodes;
  uint8_t numCachedNodes;
} kesm_select_t;

/* ---- State (all under kesm_manager_lock) --------------------------------------------- */

extern g_kesmMgr_t g_kesmMgr KESM_MGR_GUARDED;
extern kesmMgr_rimo_obj_t kesmRIMOObjArray[KESMMGR_NUM_RIMO_OBJS] KESM_MGR_GUARDED;
extern kesmMgr_rimo_obj_t* pKesmRIMOObjList KESM_MGR_GUARDED;
extern kesmMgr_wait_node_t kesmWaitNodeArray[KESMMGR_NUM_WAIT_NODES] KESM_MGR_GUARDED;
extern kesmMgr_mem_node_t kesmMemNodeArray[KESMMGR_NUM_MEM_NODES] KESM_MGR_GUARDED;
extern kesmMgr_mem_node_t* pKesmMemNodeList KESM_MGR_GUARDED;
extern kesmMgr_cache_node_t kesmCacheNodeArray[KESMMGR_NUM_CACHE_NODES] KESM_MGR_GUARDED;
extern kesmMgr_cache_node_t* pKesmCacheNodeList KESM_MGR_GUARDED;
extern kesmMgr_partition_node_t kesmPartitionNodeArray[KESMMGR_NUM_PARTITIONS] KESM_MGR_GUARDED;
extern kesmMgr_partition_node_t* pKesmPartitionNodeList KESM_MGR_GUARDED;

/* ---- Driver entry ----------------------------------------------------------------------- */

int RIMO_kesmMgr_invocation(int clientHandle, velk_rimo_obj_t* obj, int method,
                            velk_rimo_arg_t a1, velk_rimo_arg_t a2, velk_rimo_arg_t a3,
                            velk_rimo_arg_t a4, velk_rimo_arg_t a5, velk_rimo_arg_t a6,
                            velk_rimo_arg_t a7, velk_rimo_arg_t a8,
                            velk_rimo_arg_t a9) KESM_MGR_ENTRY;

/* Gives back everything the object's client holds or waits for and closes the object. */
void RIMO_kesmMgr_release(velk_rimo_obj_t* obj) KESM_MGR_ENTRY;

/* ---- Manager internals (each requires kesm_manager_lock) ------------------------------------ */

/* State, partitions. */
kesmMgr_partition_node_t* get_partition_from_app_id(int clientHandle,
                                                    unsigned char appId) KESM_MGR_LOCKED;
void driver_prepare_kesm(void) KESM_MGR_LOCKED;
uint32_t kesm_alloc_align(uint32_t size, unsigned char bSinglePage) KESM_MGR_LOCKED;

/* Requests, contexts and release. */
int compute_resource_manager_request(int clientHandle, computeResMgr_node_t* context,
                                     compute_res_attr_t* request, int priority,
                                     kesmMgr_wait_node_t** waitNode,
                                     computeResMgr_node_t** contextOut) KESM_MGR_LOCKED;
int compute_resource_manager_release(int clientHandle, computeResMgr_node_t* context,
                                     unsigned char bCached) KESM_MGR_LOCKED;
computeResMgr_node_t* compute_context_alloc(void) KESM_MGR_LOCKED;
void compute_context_delete(computeResMgr_node_t* context, int clientHandle) KESM_MGR_LOCKED;
void invoke_release_callback(computeResMgr_node_t* context) KESM_MGR_LOCKED;

/* Wait queue. */
int kesmMgr_create_wait_node(kesmMgr_wait_node_t** p_waitNode, int priority,
                             compute_res_attr_t* request) KESM_MGR_LOCKED;
int kesmMgr_create_mailbox(unsigned long long* mailbox) KESM_MGR_LOCKED;
kesmMgr_wait_node_t* kesmMgr_delete_wait_node(kesmMgr_wait_node_t* waitNode) KESM_MGR_LOCKED;
void copy_request_into_waitnode(kesmMgr_wait_node_t* waitNode,
                                compute_res_attr_t* request) KESM_MGR_LOCKED;
void unreserve_wait_node(kesmMgr_wait_node_t* waitNode) KESM_MGR_LOCKED;
void kesmMgr_recheck_waitQ(void) KESM_MGR_LOCKED;
int try_allocate_from_waitq(kesmMgr_wait_node_t* waitNode) KESM_MGR_LOCKED;

/* Memory nodes and window search. */
kesmMgr_mem_node_t* kesm_memnode_pop(void) KESM_MGR_LOCKED;
void kesm_memnode_push(kesmMgr_mem_node_t* node) KESM_MGR_LOCKED;
kesmMgr_cache_node_t* kesm_cachenode_pop(void) KESM_MGR_LOCKED;
void kesm_cachenode_push(kesmMgr_cache_node_t* entry) KESM_MGR_LOCKED;
int kesm_search_noncached(kesmMgr_partition_node_t* partition, uint32_t size, uint32_t min_size,
                          uint32_t page_size, uint32_t size_given, uint32_t min_size_given,
                          uint8_t priority, kesmMgr_wait_node_t* waitNode,
                          kesm_select_t* result) KESM_MGR_LOCKED;

/* Allocation, reservation and release. */
int kesm_allocate_immediate(int clientHandle, kesmMgr_partition_node_t* partition,
                            computeResMgr_node_t* context, kesm_select_t* selection,
                            kesmMgr_wait_node_t* waitNode) KESM_MGR_LOCKED;
int kesm_release(int clientHandle, velk_addr_t pVA, computeResMgr_node_t* context,
                 kesmMgr_partition_node_t* partition, unsigned char bCached) KESM_MGR_LOCKED;
int memlist_copy_contents(kesmMgr_mem_node_t* dest, const kesmMgr_mem_node_t* src) KESM_MGR_LOCKED;
void zepa_memset(velk_addr_t address, int value, uint32_t size) KESM_MGR_LOCKED;

/* Cacheable KESM. */
int kesm_search_cached(kesmMgr_partition_node_t* partition, uint32_t size, uint32_t min_size,
                       uint32_t page_size, uint32_t size_given, uint32_t min_size_given,
                       uint8_t priority, kesm_select_t* result) KESM_MGR_LOCKED;
int kesm_assign_cached(int clientHandle, kesmMgr_partition_node_t* partition,
                       computeResMgr_node_t* context, kesm_select_t* selection) KESM_MGR_LOCKED;
int kesm_allocate_cached(computeResMgr_node_t* context, kesm_select_t* selection,
                         int priority) KESM_MGR_LOCKED;

#ifdef __cplusplus
}
#endif

#endif
