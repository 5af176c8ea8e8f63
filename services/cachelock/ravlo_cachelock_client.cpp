// The cache-lock client API: owns the pool's memory and the one-time set-ups, turns
// the manager's offsets into addresses and has the operating system lock the lines.
// The manager is always called with the client's address-space identifier.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "cachelock.h"
#include "pyx_log_fallback.h"
#include "service_locks.h"
#include "velk.h"

namespace {

// Guard the manager's set-up and the pool allocation; spin words hold their own
// address while taken. init_lock is taken before the manager's lock (the set-up takes it).
volatile unsigned int spinLockInit = 0;
volatile unsigned int spinLock = 0;
constinit SpinWordLock init_lock(&spinLockInit);
constinit SpinWordLock pool_lock(&spinLock);

}  // namespace

extern "C" {
uint32_t cachelock_rimo_handle GUARDED_BY(init_lock) = 0;
// Written under pool_lock by release stores, the flag after the base; also read without
// the lock, by acquire loads.
cachelock_client_info_t cachelock_client_info GUARDED_BY(pool_lock) = {0, nullptr};
}

namespace {

constexpr const char* kLogFile = "ravlo_cachelock_client";
constexpr short kAsid = CACHELOCK_CLIENT_ASID;

PYX_DEFINE_LOG_FALLBACK(kLogFile)

// The flag is published after the base, so a reader that sees it set sees the base.
bool pool_exists() {
  return __atomic_load_n(&cachelock_client_info.memory_init, __ATOMIC_ACQUIRE) != 0;
}

char* pool_base() {
  return static_cast<char*>(
      __atomic_load_n(&cachelock_client_info.start_vaddr_ptr, __ATOMIC_ACQUIRE));
}

// Allocates the pool on first need; a failed allocation is tried again next time.
// Returns the base, or null when there is no pool.
char* create_pool(int log_line) {
  bool failed = false;
  {
    ScopedLock<SpinWordLock> hold(pool_lock);
    if (!pool_exists()) {
      void* block = malloc(CACHELOCK_POOL_BLOCK_SIZE);
      if (block != nullptr) {
        uintptr_t base = (reinterpret_cast<uintptr_t>(block) + CACHELOCK_POOL_ALIGNMENT - 1) &
                         ~static_cast<uintptr_t>(CACHELOCK_POOL_ALIGNMENT - 1);
        __atomic_store_n(&cachelock_client_info.start_vaddr_ptr, reinterpret_cast<void*>(base),
                         __ATOMIC_RELEASE);
        __atomic_store_n(&cachelock_client_info.memory_init, 1, __ATOMIC_RELEASE);
      } else {
        __atomic_store_n(&cachelock_client_info.start_vaddr_ptr, nullptr, __ATOMIC_RELEASE);
        failed = true;
      }
    }
  }
  if (failed) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, log_line,
                 "Failed to allocate memory pool for cache locking");
    return nullptr;
  }
  return pool_base();
}

velk_addr_t os_address(const void* pointer) {
  return static_cast<velk_addr_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

extern "C" int cachelock_rimo_init(void) {
  ScopedLock<SpinWordLock> hold(init_lock);
  if (cachelock_rimo_handle == 0) {
    ravlo_cachelock_init();
    cachelock_rimo_handle = 1;
  }
  return 0;
}

extern "C" void* PYX_cache_lock(unsigned int size, unsigned long long* paddr_ptr) {
  if (size == 0 || size > CACHELOCK_REGION_SIZE) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 119,
                 "Invalid input memory size %u for cache locking request", size);
    return nullptr;
  }
  cachelock_rimo_init();
  char* base = create_pool(152);
  if (base == nullptr) return nullptr;

  unsigned int rounded = (size + CACHELOCK_GRANULE - 1) & 0xFFFC0u;
  int offset = cachelock_get_offset(rounded, kAsid);
  if (offset < 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 173,
                 "Failed to get address offset for cache locking, return value: %d, input size: %u",
                 offset, rounded);
    return nullptr;
  }

  char* address = base + offset;
  int status = velk_mem_l2cache_line_lock(os_address(address), rounded);
  if (status != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 187,
                 "Failed to lock cache, return value: %d, input size: %u", status, rounded);
    int released = cachelock_release_offset(static_cast<unsigned int>(offset), kAsid);
    if (released != 0) {
      PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 194,
                   "Failed to release address offset, return value: %d, input size: %u", released,
                   rounded);
    }
    return nullptr;
  }

  if (paddr_ptr != nullptr) {
    unsigned long long physical = velk_lookup_physaddr_64(os_address(address));
    if (physical == 0) {
      PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 207,
                   "Failed to get physical address for locked virtual address");
    }
    *paddr_ptr = physical;
  }
  return address;
}

extern "C" int PYX_cache_unlock(void* vaddr_ptr) {
  if (vaddr_ptr == nullptr) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 230,
                 "Invalid virtual address for cache unlock request, input virtual address: %p",
                 vaddr_ptr);
    return 1;
  }
  if (!pool_exists()) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 237, "Memory pool has not been allocated");
    return 1;
  }
  cachelock_rimo_init();
  // An address below the base wraps to a large offset and is refused with the rest.
  unsigned int offset = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(vaddr_ptr) -
                                                  reinterpret_cast<uintptr_t>(pool_base()));
  if (offset > CACHELOCK_REGION_SIZE - 1) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 256,
                 "Address offset %u is out of range, input virtual address: %p", offset, vaddr_ptr);
    return 1;
  }

  unsigned int size = cachelock_get_memsize(offset, kAsid);
  if (size == 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 269,
                 "Failed to get memory block size for cache unlocking, return value: %d, input "
                 "virtual address: %p",
                 -1, vaddr_ptr);
    return -1;
  }

  int status = velk_mem_l2cache_line_unlock(os_address(vaddr_ptr), size);
  if (status != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 279,
                 "Failed to unlock cache, return value: %d, input virtual address: %p", status,
                 vaddr_ptr);
    return status;
  }

  int released = cachelock_release_offset(offset, kAsid);
  if (released != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 288,
                 "Failed to release address offset, return value: %d, input virtual address: %p",
                 released, vaddr_ptr);
    return released;
  }
  return 0;
}

extern "C" int PYX_query_avail_cachelock(void) {
  cachelock_rimo_init();
  create_pool(336);  // a failure is only logged: the answer comes from the manager
  return cachelock_query_avail();
}

extern "C" int PYX_query_total_cachelock(void) {
  cachelock_rimo_init();
  return cachelock_query_total();
}

extern "C" int PYX_cache_lock_addr(void* vaddr_ptr, unsigned int size) {
  if (size == 0 || size > CACHELOCK_ADDR_MAX_SIZE) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 393, "Invalid input size %u for cache locking request",
                 size);
    return 1;
  }
  cachelock_rimo_init();
  int result = cachelock_addr_lock(vaddr_ptr, size, kAsid);
  if (result != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 411,
                 "Cache lock failed, return value: %d, input virtual address: %p and size: %u",
                 result, vaddr_ptr, size);
    return result;
  }
  return 0;
}

extern "C" int PYX_cache_unlock_addr(void* vaddr_ptr) {
  cachelock_rimo_init();
  int result = cachelock_addr_unlock(vaddr_ptr, kAsid);
  if (result != 0) {
    PYX_LOG_V2(PYX_LOG_HIGH, kLogFile, 441,
                 "Cache unlock failed, return value: %d, input virtual address: %p", result,
                 vaddr_ptr);
    return result;
  }
  return 0;
}
