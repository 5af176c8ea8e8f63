// Address views: every walk over an object's mappings that turns an ELF address
// into an address of the execute or write view, finds the object or mapping that
// holds an address, or adds up an object's mappings. The rights a range keeps once
// the segments have their final protection are protection.cpp's.
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

// The first mapping whose range [va, va + mapsize] holds the address.
const mmap_info* mapping_for(const Obj_Entry* obj, Elf32_Addr va) {
  if (obj == nullptr || obj->mapbases == nullptr) return nullptr;
  for (int32_t i = 0; i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (va >= m.va && static_cast<uint64_t>(va) <= static_cast<uint64_t>(m.va) + m.mapsize)
      return &m;
  }
  return nullptr;
}

}  // namespace

caddr_t rtld_elfva_to_sysva_quiet(const Obj_Entry* obj, Elf32_Addr va) {
  const mmap_info* m = mapping_for(obj, va);
  return m != nullptr ? m->mapbase_x + (va - m->va) : nullptr;
}

caddr_t rtld_elfva_to_sysva_w_quiet(const Obj_Entry* obj, Elf32_Addr va) {
  const mmap_info* m = mapping_for(obj, va);
  return m != nullptr ? m->mapbase_w + (va - m->va) : nullptr;
}

extern "C" caddr_t _rtld_elfva_to_sysva(const Obj_Entry* obj, Elf32_Addr va) {
  const mmap_info* m = mapping_for(obj, va);
  if (m == nullptr) {
    RTLD_RECORD("rtld", 1229, "RX VA 0x%X outside ELF segment", va);
    return nullptr;
  }
  return m->mapbase_x + (va - m->va);
}

extern "C" caddr_t _rtld_elfva_to_sysva_w(const Obj_Entry* obj, Elf32_Addr va) {
  const mmap_info* m = mapping_for(obj, va);
  if (m == nullptr) {
    RTLD_RECORD("rtld", 1249, "RW VA 0x%X outside ELF segment", va);
    return nullptr;
  }
  return m->mapbase_w + (va - m->va);
}

namespace {

// For a loaded object the first byte counts: the linker's __dso_handle sits
// there, and the runtime names the object's thread-exit destructors by it. The
// image's record, which may start at 0, keeps its first byte out (a null
// address names no object).
bool holds_address(const Obj_Entry* obj, uintptr_t addr, bool first_byte) {
  if (obj->mapbases == nullptr) return false;
  for (int32_t i = 0; i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    const uint64_t start = reinterpret_cast<uintptr_t>(m.mapbase_x);
    if ((addr > start || (first_byte && addr == start)) && addr < start + m.mapsize) return true;
  }
  return false;
}

}  // namespace

extern "C" Obj_Entry* _rtld_obj_from_addr(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  Obj_Entry* anonymous = nullptr;
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next) {
    if (obj->path != nullptr && strncmp(obj->path, "_rtld_anonymous", 15) == 0) {
      anonymous = obj;
      continue;
    }
    if (holds_address(obj, a, true)) return obj;
  }
  if (anonymous != nullptr && holds_address(anonymous, a, false)) return anonymous;
  return nullptr;
}

bool rtld_object_holds(const Obj_Entry* obj, const void* addr) {
  return holds_address(obj, reinterpret_cast<uintptr_t>(addr), true);
}

uint32_t rtld_mapped_size(const Obj_Entry* obj) {
  uint32_t total = 0;
  for (int32_t i = 0; i < obj->nmapbases; ++i) total += obj->mapbases[i].mapsize;
  return total;
}

bool rtld_word_fits(const Obj_Entry* obj, Elf32_Addr va) {
  // The translation accepts the address just past a mapping; a four-byte store
  // must lie wholly inside the mapping that the translation picked.
  const mmap_info* m = mapping_for(obj, va);
  return m != nullptr &&
         static_cast<uint64_t>(va) + sizeof(Elf32_Addr) <= static_cast<uint64_t>(m->va) + m->mapsize;
}

caddr_t rtld_symbol_address_quiet(const Elf32_Sym* def, const Obj_Entry* defobj) {
  if (def == nullptr || defobj == nullptr || defobj->mapbases == nullptr ||
      defobj->nmapbases <= 0)
    return nullptr;
  for (int32_t i = 0; i < defobj->nmapbases; ++i) {
    const mmap_info& m = defobj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    if (def->st_value >= m.va && def->st_value - m.va < m.mapsize)
      return m.mapbase_x + (def->st_value - m.va);
  }
  return defobj->mapbases[0].mapbase_x + def->st_value;
}

const mmap_info* rtld_mapping_holding(const Obj_Entry* obj, const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (int32_t i = 0; obj->mapbases != nullptr && i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    const uint64_t start = reinterpret_cast<uintptr_t>(m.mapbase_x);
    if (a >= start && a < start + m.mapsize) return &m;
  }
  return nullptr;
}

bool rtld_range_mapped(const Obj_Entry* obj, Elf32_Addr va, uint64_t size) {
  for (int32_t i = 0; obj->mapbases != nullptr && i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    if (va >= m.va && static_cast<uint64_t>(va) + size <= static_cast<uint64_t>(m.va) + m.mapsize)
      return true;
  }
  return false;
}

uint64_t rtld_bytes_to_mapping_end(const Obj_Entry* obj, const void* p) {
  const mmap_info* m = rtld_mapping_holding(obj, p);
  if (m == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(m->mapbase_x) + static_cast<uint64_t>(m->mapsize) -
         reinterpret_cast<uintptr_t>(p);
}
