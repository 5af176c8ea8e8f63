/* Compute-resource client API: the attribute record of a request, the calls that acquire and
 * release contexts (KESM, matrix unit, serialisation token), and the plain KESM block calls.
 * Loaded code reaches all of these through the image's exported symbols. */
#ifndef COMPUTE_RESOURCE_H
#define COMPUTE_RESOURCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record versions the manager accepts. */
#define COMPUTE_RES_VER_MIN 0x0100
#define COMPUTE_RES_VER_MAX 0x0200
#define COMPUTE_RES_VER_DEFAULT 0x0200

/* Called on the listener thread when the manager wants a context back; result ignored. */
typedef int (*releaseCb)(unsigned int context_id, void* client_context);

/* One compute-resource request and its result. The layout is fixed (the manager copies the
 * 64 bytes whole): little-endian, 32-bit pointers. */
typedef union compute_res_attr {
  uint64_t attributes[8];
  struct {
    uint16_t ver;
    uint8_t bSerialize;
    uint8_t bKesmSinglePage;
    uint32_t kesmSize;
    void* pKesm;          /* result: granted KESM, 0 for none */
    uint32_t minPageSize; /* 0: no constraint */
    uint32_t minKesmSize; /* 0: kesmSize is the minimum */
    uint8_t bKUVO;
    uint8_t appId;
    uint8_t bCacheable;
    uint8_t reserved1;
    void* clientCtx;
    releaseCb releaseCallback;
    uint32_t outKesmSize; /* result: granted KESM bytes */
    uint8_t reserved2[28];
  } attr;
} compute_res_attr_t;

#ifdef __cplusplus
#define COMPUTE_RES_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define COMPUTE_RES_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
COMPUTE_RES_STATIC_ASSERT(sizeof(compute_res_attr_t) == 64, "attribute record is 64 bytes");
COMPUTE_RES_STATIC_ASSERT(offsetof(compute_res_attr_t, attr.pKesm) == 8, "pKesm at 8");
COMPUTE_RES_STATIC_ASSERT(offsetof(compute_res_attr_t, attr.bKUVO) == 20, "bKUVO at 20");
COMPUTE_RES_STATIC_ASSERT(offsetof(compute_res_attr_t, attr.clientCtx) == 24, "clientCtx at 24");
COMPUTE_RES_STATIC_ASSERT(offsetof(compute_res_attr_t, attr.outKesmSize) == 32,
                          "outKesmSize at 32");
#undef COMPUTE_RES_STATIC_ASSERT

/* One page size of a KESM layout and how many pages of it. */
typedef struct compute_res_kesm_page_def {
  uint32_t page_size;
  uint32_t num_pages;
} compute_res_kesm_page_def_t;

/* A KESM block's page layout, filled by compute_resource_query_KESM. */
typedef struct compute_res_kesm_page {
  uint32_t block_size;
  uint32_t page_list_len;
  compute_res_kesm_page_def_t page_list[8];
} compute_res_kesm_page_t;

/* ---- Attribute record: 0 on success, -1 for a null record (nothing stored) ---- */
int compute_resource_attr_init(compute_res_attr_t* res_info);
int compute_resource_attr_set_serialize(compute_res_attr_t* res_info, unsigned char b_serialize);
int compute_resource_attr_set_kuvo_param(compute_res_attr_t* res_info, unsigned char b_kuvo_enable);
int compute_resource_attr_set_kesm_param(compute_res_attr_t* res_info, unsigned int kesm_size,
                                         unsigned char b_kesmSinglePage);
int compute_resource_attr_set_kesm_param_v2(compute_res_attr_t* res_info, unsigned int kesm_size,
                                            unsigned int min_page_size, unsigned int min_kesm_size);
int compute_resource_attr_set_app_type(compute_res_attr_t* res_info, unsigned int application_id);
int compute_resource_attr_set_cache_mode(compute_res_attr_t* res_info, unsigned char b_cache_enable);
/* Also starts the release listener on first use; -1 when it cannot be started. */
int compute_resource_attr_set_release_callback(compute_res_attr_t* res_info,
                                               releaseCb release_callback, void* client_context);
void* compute_resource_attr_get_kesm_ptr(compute_res_attr_t* res_info);
int compute_resource_attr_get_kesm_ptr_v2(compute_res_attr_t* res_info, void** kesm_ptr,
                                          unsigned int* kesm_size);
/* 0 when the version is accepted and the four flags are 0 or 1; else -1. */
int compute_resource_validate_attr(compute_res_attr_t* res_info);

/* ---- Contexts ---- */
/* The context id, 0 when nothing was granted; waits up to timeout_us when it is 100 or more. */
unsigned int compute_resource_acquire(compute_res_attr_t* res_info, unsigned int timeout_us);
int compute_resource_acquire_cached(unsigned int contextId, unsigned int timeout_us);
/* Gives the context back. No release callback starts for it once this is called; one that
 * is already running is not waited for (it may be waiting for this release), so its
 * client_context must stay valid until that callback returns. */
int compute_resource_release(unsigned int context_id);
int compute_resource_release_cached(unsigned int context_id);
int compute_resource_check_release_request(unsigned int context_id);
/* 1 without locking when the context may not lock the matrix unit. */
int compute_resource_kuvo_lock(unsigned int context_id);
int compute_resource_kuvo_unlock(unsigned int context_id);
int compute_resource_query_KESM(unsigned int application_id, unsigned int* total_block_size,
                                compute_res_kesm_page_t* total_block_layout,
                                unsigned int* avail_block_size,
                                compute_res_kesm_page_t* avail_block_layout);

/* ---- Plain KESM blocks ---- */
/* Opens the client's driver object once: 0 when open, -1 when the open failed. */
int kesmMgr_rimo_init(void);
void* PYX_request_KESM(unsigned int size, unsigned int single_page_flag);
void* PYX_request_async_KESM(unsigned int size, unsigned int single_page_flag,
                             unsigned int timeout_us);
int PYX_release_KESM(void* pVA);
int PYX_query_total_KESM(unsigned int* page_size, unsigned int* page_count);
int PYX_query_avail_KESM(unsigned int* avail_block_size, unsigned int* max_page_size,
                         unsigned int* num_pages);

/* Spin word that makes the driver open (and the listener start) happen once. */
extern uint32_t ravlo_kesm_spinlock;

#ifdef __cplusplus
}
#endif

#endif
