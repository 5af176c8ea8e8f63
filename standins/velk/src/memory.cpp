// Configuration values, the KESM static mapping backed by real memory, cache-line
// locking and physical-address lookup.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "velk.h"
#include "velk_internal.h"

namespace velk {
namespace {

// Both L2 cache-line calls reject an address or size that is not a multiple of this. For example,
// address 0x1040 with size 64 passes, but address 0x1010 returns VELK_STANDIN_EMISALIGNED.
constexpr uint32_t kCacheLine = 32;
// mapping_alignment stops doubling at this value, so a KESM larger than 1 MiB is aligned to 1 MiB,
// not to its full size.
constexpr uint64_t kMaxMappingAlignment = 1024 * 1024;
// When all 16 slots hold distinct ids, velk_standin_set_config returns VELK_STANDIN_ENOMEM for any
// new id.
constexpr uint32_t kConfigSlots = 16;

// A non-zero status makes velk_system_config_get return that status instead of the value.
struct ConfigEntry {
  bool used;
  uint32_t id;
  int status;
  uint32_t value;
};

struct KesmBacking {
  uintptr_t va;      // 0 until the first successful query
  uint64_t size;     // bytes mapped at va
  uint64_t pa_base;  // PA that va stands for
};

// Guards g_config and g_kesm; every public entry point below that touches them takes it through
// MemoryGuard.
pthread_mutex_t g_memory_lock = PTHREAD_MUTEX_INITIALIZER;
// Slots 0 and 1 start with the KESM defaults, and reset_config puts the same two back.
ConfigEntry g_config[kConfigSlots] = {
    {true, VELK_CONFIG_KESM_SIZE_KIB, 0, VELK_STANDIN_DEFAULT_KESM_SIZE_KIB},
    {true, VELK_CONFIG_KESM_BASE_64K, 0, VELK_STANDIN_DEFAULT_KESM_BASE_64K},
};
KesmBacking g_kesm = {0, 0, 0};

class MemoryGuard {
 public:
  MemoryGuard() { pthread_mutex_lock(&g_memory_lock); }
  ~MemoryGuard() { pthread_mutex_unlock(&g_memory_lock); }
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;
};

// Searches used slots only, so a cleared slot never matches even if its id field equals the one
// asked for.
ConfigEntry* config_entry(uint32_t id) {
  for (ConfigEntry& entry : g_config) {
    if (entry.used && entry.id == id) return &entry;
  }
  return nullptr;
}

// An unknown id gives 0, so a missing KESM entry means size 0 and every static query fails with
// VELK_STANDIN_ENOTFOUND.
uint32_t config_value(uint32_t id) {
  ConfigEntry* entry = config_entry(id);
  return entry ? entry->value : 0;
}

// The base is in 64 KiB units and the size in KiB. For example, base 3 gives PA 0x30000 and size
// 512 gives 524288 bytes.
uint64_t kesm_pa_base() { return static_cast<uint64_t>(config_value(VELK_CONFIG_KESM_BASE_64K)) << 16; }
uint64_t kesm_size() { return static_cast<uint64_t>(config_value(VELK_CONFIG_KESM_SIZE_KIB)) * 1024; }

// Doubles from the page size until it reaches the size or the cap. For example, with 4096-byte
// pages and size 24576, the steps are 4096, 8192, 16384 and 32768.
uint64_t mapping_alignment(uint64_t size) {
  uint64_t alignment = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  while (alignment < size && alignment < kMaxMappingAlignment) alignment <<= 1;
  return alignment;
}

// Real read/write memory for the configured KESM, aligned to its size (up to 1 MiB).
// Made on first use and again when the configured size changes.
bool ensure_kesm_backing() {
  uint64_t size = kesm_size();
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: 6000 bytes with 4096-byte pages becomes 8192.
  uint64_t mapped = (size + page - 1) / page * page;
  // Refreshed on every call, so a changed base takes effect without remapping when the size is
  // unchanged.
  g_kesm.pa_base = kesm_pa_base();
  if (g_kesm.va && g_kesm.size == mapped) return true;
  uint64_t alignment = mapping_alignment(size);
  // Reserving size plus alignment guarantees that an aligned start lies inside the reservation.
  if (mapped == 0 || mapped + alignment > UINTPTR_MAX) return false;
  void* raw = mmap(nullptr, mapped + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // For example, start 0x13000 with alignment 0x10000 gives 0x20000, and the 0xd000 bytes before
  // it are unmapped.
  uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t tail = aligned + mapped;
  uintptr_t end = start + mapped + alignment;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  // The old backing goes only after the new one exists, so a failed mmap keeps it; its contents
  // are not carried over.
  if (g_kesm.va) munmap(reinterpret_cast<void*>(g_kesm.va), g_kesm.size);
  g_kesm.va = aligned;
  g_kesm.size = mapped;
  return true;
}

bool page_is_mapped(velk_addr_t va) {
  uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(va & ~(page_size - 1));
  unsigned char residency = 0;
  // mincore refuses (ENOMEM) a range that holds no mapping.
  return mincore(page, page_size, &residency) == 0;
}

}  // namespace

// Clears every slot before reseeding the defaults; g_kesm is left as it is.
void reset_config() {
  MemoryGuard guard;
  for (ConfigEntry& entry : g_config) entry = ConfigEntry{false, 0, 0, 0};
  g_config[0] = {true, VELK_CONFIG_KESM_SIZE_KIB, 0, VELK_STANDIN_DEFAULT_KESM_SIZE_KIB};
  g_config[1] = {true, VELK_CONFIG_KESM_BASE_64K, 0, VELK_STANDIN_DEFAULT_KESM_BASE_64K};
}

}  // namespace velk

using namespace velk;

extern "C" {

// An existing id is overwritten in place; otherwise the first unused slot is taken.
int velk_standin_set_config(uint32_t id, int status, uint32_t value) {
  MemoryGuard guard;
  ConfigEntry* entry = config_entry(id);
  if (!entry) {
    for (ConfigEntry& slot : g_config) {
      if (!slot.used) {
        entry = &slot;
        break;
      }
    }
  }
  if (!entry) return VELK_STANDIN_ENOMEM;
  *entry = ConfigEntry{true, id, status, value};
  return 0;
}

void velk_standin_set_kesm_geometry(uint32_t size_kib, uint32_t base_64k) {
  velk_standin_set_config(VELK_CONFIG_KESM_SIZE_KIB, 0, size_kib);
  velk_standin_set_config(VELK_CONFIG_KESM_BASE_64K, 0, base_64k);
}

int velk_system_config_get(uint32_t id, uint32_t* value) {
  if (!value) return VELK_STANDIN_EINVAL;
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_SYSTEM_CONFIG_GET, &injected)) return injected;
  MemoryGuard guard;
  ConfigEntry* entry = config_entry(id);
  if (!entry) return VELK_STANDIN_ENOTFOUND;
  if (entry->status != 0) return entry->status;
  *value = entry->value;
  return 0;
}

int velk_mem_map_static_query(velk_addr_t* va, uint64_t pa, velk_size_t size,
                              uint32_t /*cache_attribute*/, uint32_t /*permission*/) {
  if (!va) return VELK_STANDIN_EINVAL;
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY, &injected)) return injected;
  MemoryGuard guard;
  uint64_t base = kesm_pa_base();
  uint64_t end = base + kesm_size();
  // Checks size against end - pa rather than pa + size, so a huge size cannot wrap past the end.
  if (size == 0 || pa < base || pa >= end || size > end - pa) return VELK_STANDIN_ENOTFOUND;
  if (!ensure_kesm_backing()) return VELK_STANDIN_ENOMEM;
  *va = static_cast<velk_addr_t>(g_kesm.va + (pa - base));
  return 0;
}

int velk_mem_l2cache_line_lock(velk_addr_t addr, velk_size_t size) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_L2CACHE_LINE_LOCK, &injected)) return injected;
  return (addr % kCacheLine || size % kCacheLine) ? VELK_STANDIN_EMISALIGNED : 0;
}

int velk_mem_l2cache_line_unlock(velk_addr_t addr, velk_size_t size) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK, &injected)) return injected;
  return (addr % kCacheLine || size % kCacheLine) ? VELK_STANDIN_EMISALIGNED : 0;
}

// KESM addresses translate back through the current base, any other mapped address is returned as
// is, and an unmapped one or an injected failure returns 0.
uint64_t velk_lookup_physaddr_64(velk_addr_t va) {
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_LOOKUP_PHYSADDR, &injected)) return 0;
  {
    MemoryGuard guard;
    if (g_kesm.va && va >= g_kesm.va && va - g_kesm.va < g_kesm.size) {
      return g_kesm.pa_base + (va - g_kesm.va);
    }
  }
  return page_is_mapped(va) ? va : 0;
}

}  // extern "C"
