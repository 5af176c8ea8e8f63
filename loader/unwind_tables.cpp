// Unwind tables of loaded objects: for a code address inside one, where the
// object's eh-frame header (its PT_GNU_EH_FRAME segment) and its GOT lie in the
// view its code runs from. Nothing is kept per object: the header is found on each
// question through the program headers in the object's first mapped page, and
// every offset read there is checked against the mapping (objects are untrusted).
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_unwind.h"

namespace {

// The unwinder reads at least the header's version, its three encodings and the
// pointer to the frame table.
constexpr uint32_t kMinEhFrameHdr = 8;

// Whether bytes [offset, offset + length) of the mapping lie inside it and stay
// readable once the object's segments have their final protection.
bool readable_in(const Obj_Entry* obj, const mmap_info& m, uint64_t offset, uint64_t length) {
  return offset <= m.mapsize && length <= m.mapsize - offset &&
         rtld_range_allows(obj, m.mapbase_x + offset, length, RTLD_PROT_READ);
}

// Execute-view address of the ELF range [va, va + size) when one mapping holds all
// of it readable, else null.
const void* readable_range(const Obj_Entry* obj, Elf32_Addr va, uint32_t size) {
  for (int32_t i = 0; i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING || va < m.va) continue;
    if (readable_in(obj, m, va - m.va, size)) return m.mapbase_x + (va - m.va);
  }
  return nullptr;
}

// The object's eh-frame header, from the ELF header at the start of its first
// mapping; null when there is none or the headers do not fit.
const void* eh_frame_hdr_of(const Obj_Entry* obj) {
  if (obj->mapbases == nullptr || obj->nmapbases <= 0) return nullptr;
  const mmap_info& first = obj->mapbases[0];
  if (first.mapbase_x == RTLD_NO_MAPPING) return nullptr;
  Elf32_Ehdr eh;
  if (!readable_in(obj, first, 0, sizeof eh)) return nullptr;
  memcpy(&eh, first.mapbase_x, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(Elf32_Phdr)) return nullptr;
  if (!readable_in(obj, first, eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr))) return nullptr;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    memcpy(&ph, first.mapbase_x + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_GNU_EH_FRAME) continue;
    return ph.p_memsz < kMinEhFrameHdr ? nullptr : readable_range(obj, ph.p_vaddr, ph.p_memsz);
  }
  return nullptr;
}

// The GOT (kept as a write-view address) in the execute view, or null.
void* got_of(const Obj_Entry* obj) {
  const auto w = reinterpret_cast<uintptr_t>(obj->pltgot);
  if (w == 0) return nullptr;
  for (int32_t i = 0; i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    const auto start = reinterpret_cast<uintptr_t>(m.mapbase_w);
    if (m.mapbase_x != RTLD_NO_MAPPING && w >= start && w - start < m.mapsize) return m.mapbase_x + (w - start);
  }
  return nullptr;
}

}  // namespace

RtldUnwindAnswer rtld_unwind_lookup(const void* pc, rtld_unwind_object* out) {
  if (!rtld_initialised) return RtldUnwindAnswer::kNotLoaded;
  // Shared, as dladdr: the guard is never held across initialisers or finalisers,
  // so a throw inside one (with the loader lock held) takes it like any lookup; a
  // thread that holds it already nests. The object stays mapped while it is listed.
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Obj_Entry* obj = _rtld_obj_from_addr(pc);
  if (obj == nullptr || obj->mainprog) return RtldUnwindAnswer::kNotLoaded;
  const mmap_info* m = rtld_mapping_holding(obj, pc);
  const void* hdr = eh_frame_hdr_of(obj);
  if (m == nullptr || hdr == nullptr) return RtldUnwindAnswer::kNoTables;
  out->map_start = m->mapbase_x;
  out->map_end = m->mapbase_x + m->mapsize;
  out->link_map = const_cast<link_map*>(&obj->linkmap);
  out->eh_frame_hdr = hdr;
  out->got = got_of(obj);
  return RtldUnwindAnswer::kFound;
}
