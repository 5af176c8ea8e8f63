// The cache-line-lock manager: range bookkeeping of the cache-lock region and the
// record of the one locked caller range. It never touches the region's memory; the
// client owns it. Every entry point runs under the recursive mutex (the initialiser once it
// has set the mutex up).
#include <stdint.h>
#include <stdio.h>

#include "cachelock.h"
#include "pyx_log_fallback.h"
#include "service_locks.h"
#include "velk.h"

namespace {
// The manager's lock: the recursive mutex inside the exported record.
constinit VelkRecursiveMutex cachelock_manager_lock(&cachelock_info.mutex);
}  // namespace

extern "C" {
// All guarded by cachelock_manager_lock.
// The caller-range record starts empty (null address, size 0, asid -1); the
// initialiser leaves it alone.
cachelock_info_t cachelock_info GUARDED_BY(cachelock_manager_lock) = {
    {}, 0, nullptr, 0, CACHELOCK_NO_ASID};
cachelock_mem_block_t cachelock_memblocks_arr[CACHELOCK_BLOCK_COUNT]
    GUARDED_BY(cachelock_manager_lock);
cachelock_mem_block_t* cachelock_memblocks_list_ptr GUARDED_BY(cachelock_manager_lock) = nullptr;
cachelock_mem_block_t* cachelock_mem_freelist_ptr GUARDED_BY(cachelock_manager_lock) = nullptr;
cachelock_mem_block_t* cachelock_mem_busylist_ptr GUARDED_BY(cachelock_manager_lock) = nullptr;
}

namespace {

constexpr const char* kLogFile = "ravlo_cachelock_srv";

PYX_DEFINE_LOG_FALLBACK(kLogFile)

void push_spare(cachelock_mem_block_t* block) REQUIRES(cachelock_manager_lock) {
  block->prev = nullptr;
  block->next = cachelock_memblocks_list_ptr;
  cachelock_memblocks_list_ptr = block;
}

cachelock_mem_block_t* pop_spare() REQUIRES(cachelock_manager_lock) {
  cachelock_mem_block_t* block = cachelock_memblocks_list_ptr;
  if (block != nullptr) {
    cachelock_memblocks_list_ptr = block->next;
    block->next = nullptr;
  }
  return block;
}

void unlink(cachelock_mem_block_t** head, cachelock_mem_block_t* block) {
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else {
    *head = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  block->next = nullptr;
  block->prev = nullptr;
}

// Before the first range with a larger offset, or at the end.
void insert_by_offset(cachelock_mem_block_t** head, cachelock_mem_block_t* block) {
  cachelock_mem_block_t* prev = nullptr;
  cachelock_mem_block_t* next = *head;
  while (next != nullptr && next->addr_offset <= block->addr_offset) {
    prev = next;
    next = next->next;
  }
  block->prev = prev;
  block->next = next;
  if (prev != nullptr) {
    prev->next = block;
  } else {
    *head = block;
  }
  if (next != nullptr) next->prev = block;
}

// Joins a range just put on the free list with the free ranges that touch it, so two
// free ranges never touch.
void cachelock_mergememblock_freelist(cachelock_mem_block_t* block)
    REQUIRES(cachelock_manager_lock) {
  cachelock_mem_block_t* prev = block->prev;
  if (prev != nullptr && prev->addr_offset + prev->size == block->addr_offset) {
    prev->size += block->size;
    unlink(&cachelock_mem_freelist_ptr, block);
    push_spare(block);
    block = prev;
  }
  cachelock_mem_block_t* next = block->next;
  if (next != nullptr && block->addr_offset + block->size == next->addr_offset) {
    block->size += next->size;
    unlink(&cachelock_mem_freelist_ptr, next);
    push_spare(next);
  }
}

cachelock_mem_block_t* find_locked(unsigned int addr_offset, short asid)
    REQUIRES(cachelock_manager_lock) {
  for (cachelock_mem_block_t* block = cachelock_mem_busylist_ptr; block != nullptr;
       block = block->next) {
    if (block->addr_offset == addr_offset && block->asid == asid) return block;
  }
  return nullptr;
}

velk_addr_t os_address(void* pointer) {
  return static_cast<velk_addr_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

extern "C" void ravlo_cachelock_init(void) {
  velk_rmutex2_init(&cachelock_info.mutex);
  // Held over the set-up only so that the compiler can check it like every other entry.
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  cachelock_info.avail_cache_size = CACHELOCK_REGION_SIZE;
  cachelock_memblocks_list_ptr = nullptr;
  for (int i = 0; i < CACHELOCK_BLOCK_COUNT - 1; ++i) push_spare(&cachelock_memblocks_arr[i]);
  cachelock_mem_block_t* whole = &cachelock_memblocks_arr[CACHELOCK_BLOCK_COUNT - 1];
  whole->next = nullptr;
  whole->prev = nullptr;
  whole->addr_offset = 0;
  whole->size = CACHELOCK_REGION_SIZE;
  whole->asid = CACHELOCK_NO_ASID;
  cachelock_mem_freelist_ptr = whole;
  cachelock_mem_busylist_ptr = nullptr;
}

extern "C" int cachelock_get_offset(unsigned int size, short asid) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  // A zero-byte range would share its offset with the range after it, and a release
  // or size query of that offset could then pick the wrong one.
  if (size == 0) return -1;

  cachelock_mem_block_t* best = nullptr;
  for (cachelock_mem_block_t* block = cachelock_mem_freelist_ptr; block != nullptr;
       block = block->next) {
    // Strictly smaller only: ties go to the lowest offset.
    if (block->size >= size && (best == nullptr || block->size < best->size)) best = block;
  }
  if (best == nullptr) return -1;

  if (best->size == size) {
    unlink(&cachelock_mem_freelist_ptr, best);
  } else {
    cachelock_mem_block_t* rest = pop_spare();
    if (rest == nullptr) return -1;
    // The remainder keeps the chosen range's place in the free list.
    rest->addr_offset = best->addr_offset + size;
    rest->size = best->size - size;
    rest->asid = CACHELOCK_NO_ASID;
    rest->prev = best->prev;
    rest->next = best->next;
    if (rest->prev != nullptr) {
      rest->prev->next = rest;
    } else {
      cachelock_mem_freelist_ptr = rest;
    }
    if (rest->next != nullptr) rest->next->prev = rest;
    best->next = nullptr;
    best->prev = nullptr;
    best->size = size;
  }
  best->asid = asid;
  insert_by_offset(&cachelock_mem_busylist_ptr, best);
  return static_cast<int>(best->addr_offset);
}

extern "C" int cachelock_release_offset(unsigned int addr_offset, short asid) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  cachelock_mem_block_t* block = find_locked(addr_offset, asid);
  if (block == nullptr) return 1;
  block->asid = CACHELOCK_NO_ASID;
  unlink(&cachelock_mem_busylist_ptr, block);
  insert_by_offset(&cachelock_mem_freelist_ptr, block);
  cachelock_mergememblock_freelist(block);
  return 0;
}

extern "C" unsigned int cachelock_get_memsize(unsigned int addr_offset, short asid) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  cachelock_mem_block_t* block = find_locked(addr_offset, asid);
  return block != nullptr ? block->size : 0;
}

extern "C" int cachelock_query_avail(void) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  unsigned int largest = 0;
  for (cachelock_mem_block_t* block = cachelock_mem_freelist_ptr; block != nullptr;
       block = block->next) {
    if (block->size > largest) largest = block->size;
  }
  return static_cast<int>(largest);
}

extern "C" int cachelock_query_total(void) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  unsigned int total = 0;
  for (cachelock_mem_block_t* block = cachelock_mem_busylist_ptr; block != nullptr;
       block = block->next) {
    total += block->size;
  }
  return static_cast<int>(total);
}

extern "C" int cachelock_addr_lock(void* vaddr_ptr, unsigned int size, short asid) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  // The record tells "nothing locked" by its null address: a locked null range could be
  // neither seen nor unlocked.
  if (vaddr_ptr == nullptr) return 1;
  if (cachelock_info.codelock_addr_ptr != nullptr) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 581,
                 "Request can't be honored, there is alreadyexisting cache lock request");
    return 1;
  }
  int status = velk_mem_l2cache_line_lock(os_address(vaddr_ptr), size);
  if (status != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 591, "Failed to lock cache, return value: %d", status);
    return status;
  }
  cachelock_info.codelock_addr_ptr = vaddr_ptr;
  cachelock_info.codelock_size = size;
  cachelock_info.codelock_asid = asid;
  return 0;
}

extern "C" int cachelock_addr_unlock(void* vaddr_ptr, short asid) {
  ScopedLock<VelkRecursiveMutex> hold(cachelock_manager_lock);
  // A null address is never recorded, so it cannot name the locked range (even with the
  // empty record's asid).
  if (vaddr_ptr == nullptr || cachelock_info.codelock_addr_ptr != vaddr_ptr ||
      cachelock_info.codelock_asid != asid) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 622,
                 "There is no existing cache lock request from the user");
    return 1;
  }
  int status = velk_mem_l2cache_line_unlock(os_address(vaddr_ptr), cachelock_info.codelock_size);
  if (status != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 634, "Failed to unlock cache, return value: %d", status);
    return status;
  }
  cachelock_info.codelock_addr_ptr = nullptr;
  cachelock_info.codelock_size = 0;
  cachelock_info.codelock_asid = CACHELOCK_NO_ASID;
  return 0;
}
