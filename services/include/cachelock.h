/* Level-2 cache locking for loaded code.
 *
 * The manager keeps the bookkeeping of a 384 KB region handed out as offsets (best fit,
 * cut from the low end of a free range, merged with touching free neighbours on
 * release) and the record of the one caller-supplied range that may be locked at a
 * time. The client (PYX_cache_*) owns the region's memory, turns offsets into
 * addresses and has the operating system lock the lines. Every manager function runs
 * under one recursive mutex, cachelock_info.mutex (the initialiser once it has set it up). */
#ifndef CACHELOCK_H
#define CACHELOCK_H

#include <stdint.h>

#include "velk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHELOCK_REGION_SIZE 0x60000u
#define CACHELOCK_BLOCK_COUNT 100
/* The asid of a free range and of an empty caller-range record. */
#define CACHELOCK_NO_ASID ((short)-1)
/* The address-space identifier the client passes to the manager. */
#define CACHELOCK_CLIENT_ASID ((short)1)

/* Client limits: pool requests are rounded up to CACHELOCK_GRANULE bytes; a caller
 * range may be at most CACHELOCK_ADDR_MAX_SIZE bytes long. */
#define CACHELOCK_GRANULE 64u
#define CACHELOCK_ADDR_MAX_SIZE 0x10000u
/* The pool's heap block: enough for the region at a 64 KB-aligned base. */
#define CACHELOCK_POOL_BLOCK_SIZE 0x6FFFFu
#define CACHELOCK_POOL_ALIGNMENT 0x10000u

/* One range of the region; it is on exactly one of the spare, free or locked lists. */
typedef struct cachelock_mem_block {
  struct cachelock_mem_block* next;
  struct cachelock_mem_block* prev;
  unsigned int addr_offset;
  short asid; /* owner of a locked range; CACHELOCK_NO_ASID when free */
  unsigned int size;
} cachelock_mem_block_t;

typedef struct cachelock_info {
  velk_rmutex2_t mutex;
  unsigned int avail_cache_size;
  void* codelock_addr_ptr; /* the locked caller range, null when none */
  unsigned int codelock_size;
  short codelock_asid;
} cachelock_info_t;

typedef struct cachelock_client_info {
  uint8_t memory_init;   /* the pool exists */
  void* start_vaddr_ptr; /* the pool's 64 KB-aligned base; offset o is base + o */
} cachelock_client_info_t;

/* Manager state, all of it under cachelock_info.mutex. */
extern cachelock_info_t cachelock_info;
extern cachelock_mem_block_t cachelock_memblocks_arr[CACHELOCK_BLOCK_COUNT];
extern cachelock_mem_block_t* cachelock_memblocks_list_ptr; /* spare stack, through next */
extern cachelock_mem_block_t* cachelock_mem_freelist_ptr;   /* ascending offsets */
extern cachelock_mem_block_t* cachelock_mem_busylist_ptr;   /* ascending offsets */

/* Client state: non-zero once the manager is initialised; the pool. */
extern uint32_t cachelock_rimo_handle;
extern cachelock_client_info_t cachelock_client_info;

/* Manager. */
void ravlo_cachelock_init(void);
/* Offset of a new range of exactly `size` bytes, or -1 (no fitting range, no spare
 * record for the split, or size 0). */
int cachelock_get_offset(unsigned int size, short asid);
/* 0 when released, 1 when no locked range has this offset and asid. */
int cachelock_release_offset(unsigned int addr_offset, short asid);
/* The locked range's size, 0 when there is none. */
unsigned int cachelock_get_memsize(unsigned int addr_offset, short asid);
/* Size of the largest free range. */
int cachelock_query_avail(void);
/* Sum of the sizes of all locked ranges. */
int cachelock_query_total(void);
/* 0 when locked, 1 when a caller range is already locked, else the OS status. */
int cachelock_addr_lock(void* vaddr_ptr, unsigned int size, short asid);
/* 0 when unlocked, 1 when no matching range is locked, else the OS status (the
 * record is kept, so the unlock can be tried again). */
int cachelock_addr_unlock(void* vaddr_ptr, short asid);

/* Client. */
/* Initialises the manager once; always 0. */
int cachelock_rimo_init(void);
/* A pool range of `size` bytes (1 to 0x60000, rounded up to 64) with its lines locked,
 * or null. When paddr_ptr is not null it receives the physical address (0 when the
 * OS does not know it; the range is still handed out). */
void* PYX_cache_lock(unsigned int size, unsigned long long* paddr_ptr);
/* 0; 1 for a null address, no pool or an address outside the pool; -1 when no range
 * starts there; else the failing status (the range then stays handed out). */
int PYX_cache_unlock(void* vaddr_ptr);
/* The largest range PYX_cache_lock could still hand out, in bytes. */
int PYX_query_avail_cachelock(void);
/* Bytes currently handed out by PYX_cache_lock. */
int PYX_query_total_cachelock(void);
/* Locks the lines of the caller's own range (1 to 0x10000 bytes; one range at a
 * time): 0, 1 for a bad size, or the manager's result. */
int PYX_cache_lock_addr(void* vaddr_ptr, unsigned int size);
/* 0, or the manager's result. */
int PYX_cache_unlock_addr(void* vaddr_ptr);

#ifdef __cplusplus
}
#endif

#endif
