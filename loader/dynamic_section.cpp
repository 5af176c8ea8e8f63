// Dynamic-section digest: fills an object's record from its dynamic entries.
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

// The mapping whose execute view holds `p`, or null.
const mmap_info* mapping_holding(const Obj_Entry* obj, const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (int32_t i = 0; obj->mapbases != nullptr && i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    const uint64_t start = reinterpret_cast<uintptr_t>(m.mapbase_x);
    if (a >= start && a < start + m.mapsize) return &m;
  }
  return nullptr;
}

// True when the ELF range [va, va + size) lies inside one mapping of the object.
bool range_mapped(const Obj_Entry* obj, Elf32_Addr va, uint64_t size) {
  for (int32_t i = 0; obj->mapbases != nullptr && i < obj->nmapbases; ++i) {
    const mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x == RTLD_NO_MAPPING) continue;
    if (va >= m.va && static_cast<uint64_t>(va) + size <= static_cast<uint64_t>(m.va) + m.mapsize)
      return true;
  }
  return false;
}

const char* name_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

bool table_fits(const Obj_Entry* obj, const char* what, Elf32_Addr va, uint64_t size) {
  if (size == 0 || range_mapped(obj, va, size)) return true;
  RTLD_RECORD("headers", 160, "%s table of %s runs past its mapping", what, name_of(obj));
  return false;
}

// Bytes from `p` to the end of the mapping that holds it (0 when none does).
uint64_t bytes_to_mapping_end(const Obj_Entry* obj, const void* p) {
  const mmap_info* m = mapping_holding(obj, p);
  if (m == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(m->mapbase_x) + static_cast<uint64_t>(m->mapsize) -
         reinterpret_cast<uintptr_t>(p);
}

// Bytes of the string-table text at `off` that may be read, its zero byte
// included: -1 when the text starts outside the table (or, for a table without
// DT_STRSZ, outside the mapping that holds the table), 0 when it is not
// terminated there.
int64_t text_extent(const Obj_Entry* obj, uint32_t off) {
  uint64_t avail;
  if (obj->strsize != 0) {
    if (off >= obj->strsize) return -1;
    avail = obj->strsize - off;
  } else {
    const uint64_t at = reinterpret_cast<uintptr_t>(obj->strtab) + static_cast<uint64_t>(off);
    if (at > 0xFFFFFFFFull) return -1;
    avail = bytes_to_mapping_end(obj, reinterpret_cast<const char*>(static_cast<uintptr_t>(at)));
    if (avail == 0) return -1;
  }
  const void* zero = memchr(obj->strtab + off, '\0', static_cast<size_t>(avail));
  if (zero == nullptr) return 0;
  return static_cast<const char*>(zero) - (obj->strtab + off) + 1;
}

bool refuse_unreadable(const Obj_Entry* obj, const char* what, const void* table, uint64_t size) {
  if (rtld_range_allows(obj, table, size, RTLD_PROT_READ)) return true;
  RTLD_RECORD("headers", 165, "%s table of %s lies in a segment without read rights", what, name_of(obj));
  return false;
}

// Checks, once at the open, what lookups, lazy binding and TLS access later read
// from the file's tables without further checks: every walk there is bounded by
// what is proven here. The image's own record is trusted.
bool tables_sound(const Obj_Entry* obj, uint32_t pltrelsz, const Elf32_Dyn* rpath) {
  const char* name = name_of(obj);
  // All chains together visit each symbol at most once; a longer walk loops.
  if (obj->buckets != nullptr) {
    uint64_t steps = 0;
    for (uint32_t b = 0; b < obj->nbuckets; ++b) {
      for (Elf32_Word i = obj->buckets[b]; i != 0 && i < obj->nchains; i = obj->chains[i]) {
        if (++steps > obj->nchains) {
          RTLD_RECORD("headers", 164, "hash chain of %s loops", name);
          return false;
        }
      }
    }
  }

  uint64_t text_end = 0;  // bytes of the string table that names reach
  if (obj->symtab != nullptr && obj->buckets != nullptr) {
    for (uint32_t i = 0; i < obj->nchains; ++i) {
      const Elf32_Sym& sym = obj->symtab[i];
      if (obj->strtab != nullptr) {
        const int64_t n = text_extent(obj, sym.st_name);
        if (n <= 0) {
          RTLD_RECORD("headers", 166, "symbol #%u has no name inside the string table of %s", i, name);
          return false;
        }
        if (sym.st_name + static_cast<uint64_t>(n) > text_end) text_end = sym.st_name + static_cast<uint64_t>(n);
      }
      if (ELF32_ST_TYPE(sym.st_info) == STT_TLS && sym.st_shndx != SHN_UNDEF &&
          (obj->tlsindex == 0 || static_cast<uint64_t>(sym.st_value) + sym.st_size > obj->tlssize)) {
        RTLD_RECORD("headers", 167, "TLS symbol #%u of %s lies outside its block", i, name);
        return false;
      }
    }
  }
  if (rpath != nullptr && obj->strtab != nullptr) {
    const int64_t n = text_extent(obj, rpath->d_un.d_val);
    if (n < 0) {
      RTLD_RECORD("headers", 163, "DT_RPATH of %s lies outside its string table", name);
      return false;
    }
    if (n == 0) {
      RTLD_RECORD("headers", 169, "DT_RPATH of %s is not terminated inside its mapping", name);
      return false;
    }
    if (rpath->d_un.d_val + static_cast<uint64_t>(n) > text_end)
      text_end = rpath->d_un.d_val + static_cast<uint64_t>(n);
  }

  // Lookups and lazy binding read these after the segments got their final
  // protection; the binder also writes the PLT slots then.
  if (obj->buckets != nullptr &&
      !refuse_unreadable(obj, "hash", obj->buckets - 2,
                         (2ull + obj->nbuckets + obj->nchains) * sizeof(Elf32_Word)))
    return false;
  if (obj->symtab != nullptr && obj->buckets != nullptr &&
      !refuse_unreadable(obj, "symbol", obj->symtab, static_cast<uint64_t>(obj->nchains) * sizeof(Elf32_Sym)))
    return false;
  if (obj->strtab != nullptr &&
      !refuse_unreadable(obj, "string", obj->strtab, obj->strsize > text_end ? obj->strsize : text_end))
    return false;
  if (obj->pltrela != nullptr) {
    if (!refuse_unreadable(obj, "PLT relocation", obj->pltrela, pltrelsz)) return false;
    if (obj->pltgot != nullptr &&
        !rtld_range_allows(obj, obj->pltgot, 3 * sizeof(Elf32_Addr), RTLD_PROT_READ | RTLD_PROT_WRITE)) {
      RTLD_RECORD("headers", 168, "GOT of %s lies in a segment without write rights", name);
      return false;
    }
    for (const Elf32_Rela* r = obj->pltrela; r < obj->pltrelalim; ++r) {
      const caddr_t slot = _rtld_elfva_to_sysva(obj, r->r_offset);
      if (slot != nullptr &&
          !rtld_range_allows(obj, slot, sizeof(Elf32_Addr), RTLD_PROT_READ | RTLD_PROT_WRITE)) {
        RTLD_RECORD("headers", 168, "GOT of %s lies in a segment without write rights", name);
        return false;
      }
    }
  }
  return true;
}

template <typename T>
const T* advance(const T* table, uint32_t bytes) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(table) + bytes);
}

}  // namespace

extern "C" int _rtld_digest_dynamic(Obj_Entry* obj) {
  if (obj->dynamic == nullptr) return 0;

  // The walk stays inside the mapping that holds the section: an untrusted
  // object without DT_NULL there is refused instead of read past its end.
  const mmap_info* dyn_map = mapping_holding(obj, obj->dynamic);
  if (dyn_map == nullptr) {
    RTLD_RECORD("headers", 161, "dynamic section of %s has no DT_NULL inside its mapping",
                name_of(obj));
    return -1;
  }
  const uint64_t dyn_end = reinterpret_cast<uintptr_t>(dyn_map->mapbase_x) + dyn_map->mapsize;

  uint32_t pltrelsz = 0, relasz = 0, relsz = 0, pltrel_kind = 0;
  Elf32_Addr init_va = 0, fini_va = 0, jmprel_va = 0, pltgot_va = 0;
  Elf32_Addr rela_va = 0, rel_va = 0, symtab_va = 0, strtab_va = 0, hash_va = 0;
  bool have_rela = false, have_rel = false, have_symtab = false, have_strtab = false,
       have_hash = false, have_pltgot = false;
  const Elf32_Dyn* rpath = nullptr;
  Needed_Entry** needed_tail = &obj->needed;
  while (*needed_tail != nullptr) needed_tail = &(*needed_tail)->next;

  bool terminated = false;
  for (Elf32_Dyn* dp = obj->dynamic;
       reinterpret_cast<uintptr_t>(dp) + sizeof(Elf32_Dyn) <= dyn_end; ++dp) {
    const uint32_t tag = static_cast<uint32_t>(dp->d_tag);
    if (tag == DT_NULL) {
      terminated = true;
      break;
    }
    switch (tag) {
      case DT_NEEDED: {
        auto* entry = static_cast<Needed_Entry*>(rtld_malloc(sizeof(Needed_Entry)));
        if (entry == nullptr) {
          RTLD_RECORD("headers", 151, "failed to malloc (0x%X B) %s",
                      static_cast<unsigned>(sizeof(Needed_Entry)), name_of(obj));
          return -1;
        }
        entry->next = nullptr;
        entry->obj = nullptr;
        entry->name = dp->d_un.d_val;
        *needed_tail = entry;
        needed_tail = &entry->next;
        break;
      }
      case DT_PLTRELSZ:
        pltrelsz = dp->d_un.d_val;
        break;
      case DT_PLTGOT:
        pltgot_va = dp->d_un.d_ptr;
        have_pltgot = true;
        obj->pltgot = reinterpret_cast<Elf32_Addr*>(_rtld_elfva_to_sysva_w(obj, pltgot_va));
        break;
      case DT_HASH: {
        hash_va = dp->d_un.d_ptr;
        const auto* hash = reinterpret_cast<const Elf32_Word*>(_rtld_elfva_to_sysva(obj, hash_va));
        if (hash == nullptr) return -1;
        if (!table_fits(obj, "hash", hash_va, 8)) return -1;
        have_hash = true;
        obj->nbuckets = hash[0];
        obj->nchains = hash[1];
        obj->buckets = hash + 2;
        obj->chains = obj->buckets + obj->nbuckets;
        break;
      }
      case DT_STRTAB:
        strtab_va = dp->d_un.d_ptr;
        obj->strtab = _rtld_elfva_to_sysva(obj, strtab_va);
        if (obj->strtab == nullptr) return -1;
        have_strtab = true;
        break;
      case DT_SYMTAB:
        symtab_va = dp->d_un.d_ptr;
        obj->symtab = reinterpret_cast<const Elf32_Sym*>(_rtld_elfva_to_sysva(obj, symtab_va));
        if (obj->symtab == nullptr) return -1;
        have_symtab = true;
        break;
      case DT_RELA:
        rela_va = dp->d_un.d_ptr;
        obj->rela = reinterpret_cast<const Elf32_Rela*>(_rtld_elfva_to_sysva(obj, rela_va));
        if (obj->rela == nullptr) return -1;
        have_rela = true;
        break;
      case DT_RELASZ:
        relasz = dp->d_un.d_val;
        break;
      case DT_RELAENT:
        if (dp->d_un.d_val != sizeof(Elf32_Rela)) RTLD_RECORD("headers", 110, "Bad DT_RELAENT size");
        break;
      case DT_STRSZ:
        obj->strsize = dp->d_un.d_val;
        break;
      case DT_SYMENT:
        if (dp->d_un.d_val != sizeof(Elf32_Sym)) RTLD_RECORD("headers", 124, "Bad DT_SYMENT value");
        break;
      case DT_INIT:
        init_va = dp->d_un.d_ptr;
        break;
      case DT_FINI:
        fini_va = dp->d_un.d_ptr;
        break;
      case DT_RPATH:
        rpath = dp;
        break;
      case DT_SYMBOLIC:
        obj->symbolic = 1;
        break;
      case DT_REL:
        rel_va = dp->d_un.d_ptr;
        obj->rel = reinterpret_cast<const Elf32_Rel*>(_rtld_elfva_to_sysva(obj, rel_va));
        if (obj->rel == nullptr) return -1;
        have_rel = true;
        break;
      case DT_RELSZ:
        relsz = dp->d_un.d_val;
        break;
      case DT_RELENT:
        if (dp->d_un.d_val != sizeof(Elf32_Rel)) RTLD_RECORD("headers", 89, "Bad DT_RELENT size");
        break;
      case DT_PLTREL:
        pltrel_kind = dp->d_un.d_val;
        if (pltrel_kind != DT_RELA && pltrel_kind != DT_REL)
          RTLD_RECORD("headers", 115, "Bad DT_PLTREL value");
        break;
      case DT_DEBUG:
        if (obj->uimg == 0) dp->d_un.d_ptr = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(&_rtld_debug));
        break;
      case DT_TEXTREL:
        obj->textrel = 1;
        break;
      case DT_JMPREL:
        jmprel_va = dp->d_un.d_ptr;
        break;
      default:
        break;  // DT_SONAME, tags above 23, processor and OS tags
    }
  }
  if (!terminated) {
    RTLD_RECORD("headers", 161, "dynamic section of %s has no DT_NULL inside its mapping",
                name_of(obj));
    return -1;
  }

  // Every table that later code reads must lie inside the object's mapping.
  if (have_hash &&
      !table_fits(obj, "hash", hash_va,
                  (2ull + obj->nbuckets + obj->nchains) * sizeof(Elf32_Word)))
    return -1;
  if (have_strtab && !table_fits(obj, "string", strtab_va, obj->strsize)) return -1;
  if (have_strtab && obj->strsize > 0 && obj->strtab[obj->strsize - 1] != '\0') {
    RTLD_RECORD("headers", 162, "string table of %s is not terminated", name_of(obj));
    return -1;
  }
  if (have_symtab && have_hash &&
      !table_fits(obj, "symbol", symtab_va, static_cast<uint64_t>(obj->nchains) * sizeof(Elf32_Sym)))
    return -1;
  if (have_rela && !table_fits(obj, "RELA", rela_va, relasz)) return -1;
  if (have_rel && !table_fits(obj, "REL", rel_va, relsz)) return -1;
  if (have_pltgot && obj->pltgot != nullptr &&
      !table_fits(obj, "GOT", pltgot_va, 3 * sizeof(Elf32_Addr)))
    return -1;

  // A size without its table describes nothing: the limit stays at the table.
  if (obj->rel != nullptr) obj->rellim = advance(obj->rel, relsz);
  if (obj->rela != nullptr) obj->relalim = advance(obj->rela, relasz);

  if (pltrel_kind == DT_REL && pltrelsz != 0) {
    obj->pltrel = reinterpret_cast<const Elf32_Rel*>(_rtld_elfva_to_sysva(obj, jmprel_va));
    if (obj->pltrel == nullptr) return -1;
    if (!table_fits(obj, "PLT relocation", jmprel_va, pltrelsz)) return -1;
    obj->pltrellim = advance(obj->pltrel, pltrelsz);
    obj->pltrelalim = nullptr;
    if (obj->pltrel < obj->rellim && obj->rellim <= obj->pltrellim) obj->rellim = obj->pltrel;
  } else if (pltrel_kind == DT_RELA && pltrelsz != 0) {
    obj->pltrela = reinterpret_cast<const Elf32_Rela*>(_rtld_elfva_to_sysva(obj, jmprel_va));
    if (obj->pltrela == nullptr) return -1;
    if (!table_fits(obj, "PLT relocation", jmprel_va, pltrelsz)) return -1;
    obj->pltrelalim = advance(obj->pltrela, pltrelsz);
    obj->pltrellim = nullptr;
    if (obj->relalim != nullptr && obj->pltrela < obj->relalim && obj->relalim <= obj->pltrelalim)
      obj->relalim = obj->pltrela;
  }

  if (init_va != 0) {
    caddr_t f = _rtld_elfva_to_sysva(obj, init_va);
    if (f == nullptr) return -1;
    obj->init = reinterpret_cast<void (*)(void)>(f);
  }
  if (fini_va != 0) {
    caddr_t f = _rtld_elfva_to_sysva(obj, fini_va);
    if (f == nullptr) return -1;
    obj->fini = reinterpret_cast<void (*)(void)>(f);
  }

  if (!obj->rtld && !tables_sound(obj, pltrelsz, rpath)) return -1;

  if (rpath != nullptr) {
    const uint32_t off = rpath->d_un.d_val;
    // Without DT_STRSZ the table's size is unknown: the text must start inside a mapping.
    const bool outside = obj->strsize != 0
                             ? off >= obj->strsize
                             : !range_mapped(obj, strtab_va + off, 1) || strtab_va + off < strtab_va;
    if (obj->strtab == nullptr || outside) {
      RTLD_RECORD("headers", 163, "DT_RPATH of %s lies outside its string table", name_of(obj));
      return -1;
    }
    _rtld_add_paths(&obj->rpaths, obj->strtab + off);
  }
  return 0;
}
