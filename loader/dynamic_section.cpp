// Dynamic-section digest: fills an object's record from its dynamic entries, then
// checks what later code reads from the tables they name. Each step of the digest
// is a function of its own, called in the order of the steps, so the first
// failure (the error text that stays) is the same whatever comes after. Its log
// lines keep the source name "headers" they were given with the digest.
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

const char* name_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

bool table_fits(const Obj_Entry* obj, const char* what, Elf32_Addr va, uint64_t size) {
  if (size == 0 || rtld_range_mapped(obj, va, size)) return true;
  RTLD_RECORD("headers", 160, "%s table of %s runs past its mapping", what, name_of(obj));
  return false;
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
    avail = rtld_bytes_to_mapping_end(obj, reinterpret_cast<const char*>(static_cast<uintptr_t>(at)));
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

// A defined TLS symbol must lie inside the object's TLS block.
bool tls_outside(const Obj_Entry* obj, const Elf32_Sym& sym) {
  return ELF32_ST_TYPE(sym.st_info) == STT_TLS && sym.st_shndx != SHN_UNDEF &&
         (obj->tlsindex == 0 || static_cast<uint64_t>(sym.st_value) + sym.st_size > obj->tlssize);
}

// The checks below prove, once at the open, what lookups, lazy binding and TLS
// access later read from the file's tables without further checks: every walk
// there is bounded by what is proven here. The image's own record is trusted.

// All chains together visit each symbol at most once; a longer walk loops.
bool chains_end(const Obj_Entry* obj) {
  if (obj->buckets == nullptr || obj->nchains == 0) return true;
  // i - 1 < nchains - 1 says "not the chain's end and inside the table" in one
  // test (nchains is not 0 here); the walk stops one step past the bound and the
  // loop is reported after the last bucket.
  const uint32_t nchains = obj->nchains;
  uint64_t steps = 0;
  for (uint32_t b = 0; b < obj->nbuckets; ++b) {
    Elf32_Word i = obj->buckets[b];
    unsigned more = (i - 1u < nchains - 1u) & (steps <= nchains);
    __asm__("" : "+r"(more));
    while (more != 0) {
      ++steps;
      i = obj->chains[i];
      more = (i - 1u < nchains - 1u) & (steps <= nchains);
      __asm__("" : "+r"(more));  // one branch a step
    }
  }
  if (steps <= nchains) return true;
  RTLD_RECORD("headers", 164, "hash chain of %s loops", name_of(obj));
  return false;
}

// Every symbol's name is terminated inside the string table, and every TLS
// symbol lies inside the object's block. `text_end` grows to the bytes of the
// string table that the names reach.
bool symbols_named(const Obj_Entry* obj, uint64_t& text_end) {
  if (obj->symtab == nullptr || obj->buckets == nullptr) return true;
  const char* name = name_of(obj);
  // A table of known size whose last byte is zero ends every name that starts
  // inside it, inside it: then a name's check is its offset alone, and the
  // names reach no further than the table.
  const bool sized_text = obj->strtab != nullptr && obj->strsize != 0 && obj->strtab[obj->strsize - 1] == '\0';
  if (sized_text) {
    const uint32_t strsize = obj->strsize;
    for (uint32_t i = 0; i < obj->nchains; ++i) {
      const Elf32_Sym& sym = obj->symtab[i];
      // One test for the usual symbol: a name inside the table, not TLS.
      unsigned rare = (sym.st_name >= strsize) | (ELF32_ST_TYPE(sym.st_info) == STT_TLS);
      __asm__("" : "+r"(rare));
      if (rare == 0) continue;
      if (sym.st_name >= strsize) {
        RTLD_RECORD("headers", 166, "symbol #%u has no name inside the string table of %s", i, name);
        return false;
      }
      if (tls_outside(obj, sym)) {
        RTLD_RECORD("headers", 167, "TLS symbol #%u of %s lies outside its block", i, name);
        return false;
      }
    }
    return true;
  }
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
    if (tls_outside(obj, sym)) {
      RTLD_RECORD("headers", 167, "TLS symbol #%u of %s lies outside its block", i, name);
      return false;
    }
  }
  return true;
}

// The DT_RPATH text starts inside the string table and ends inside it (or, for
// a table without DT_STRSZ, inside its mapping). `text_end` grows past it.
bool rpath_terminated(const Obj_Entry* obj, const Elf32_Dyn* rpath, uint64_t& text_end) {
  if (rpath == nullptr || obj->strtab == nullptr) return true;
  const int64_t n = text_extent(obj, rpath->d_un.d_val);
  if (n < 0) {
    RTLD_RECORD("headers", 163, "DT_RPATH of %s lies outside its string table", name_of(obj));
    return false;
  }
  if (n == 0) {
    RTLD_RECORD("headers", 169, "DT_RPATH of %s is not terminated inside its mapping", name_of(obj));
    return false;
  }
  if (rpath->d_un.d_val + static_cast<uint64_t>(n) > text_end) text_end = rpath->d_un.d_val + static_cast<uint64_t>(n);
  return true;
}

// Lookups and lazy binding read the hash, symbol, string and PLT relocation
// tables after the segments got their final protection.
bool tables_readable(const Obj_Entry* obj, uint32_t pltrelsz, uint64_t text_end) {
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
  return obj->pltrela == nullptr || refuse_unreadable(obj, "PLT relocation", obj->pltrela, pltrelsz);
}

// The binder writes the GOT's first words and the PLT slots after the final
// protection too.
bool plt_slots_writable(const Obj_Entry* obj) {
  if (obj->pltrela == nullptr) return true;
  const char* name = name_of(obj);
  if (obj->pltgot != nullptr &&
      !rtld_range_allows(obj, obj->pltgot, 3 * sizeof(Elf32_Addr), RTLD_PROT_READ | RTLD_PROT_WRITE)) {
    RTLD_RECORD("headers", 168, "GOT of %s lies in a segment without write rights", name);
    return false;
  }
  // The rights are a page's: slots on the page of the last slot that passed pass too.
  uintptr_t passed_page = 1;  // no page yet (pages are aligned)
  for (const Elf32_Rela* r = obj->pltrela; r < obj->pltrelalim; ++r) {
    // A slot outside the object is the relocation's to refuse, with its own reason.
    const caddr_t slot = rtld_elfva_to_sysva_quiet(obj, r->r_offset);
    if (slot == nullptr) continue;
    const uintptr_t first = reinterpret_cast<uintptr_t>(slot) & ~uintptr_t{4095};
    const uintptr_t last = (reinterpret_cast<uintptr_t>(slot) + sizeof(Elf32_Addr) - 1) & ~uintptr_t{4095};
    if (first == passed_page && last == passed_page) continue;
    if (!rtld_range_allows(obj, slot, sizeof(Elf32_Addr), RTLD_PROT_READ | RTLD_PROT_WRITE)) {
      RTLD_RECORD("headers", 168, "GOT of %s lies in a segment without write rights", name);
      return false;
    }
    if (first == last) passed_page = first;
  }
  return true;
}

// Every thread's first access copies the TLS image, after the final protection too.
bool tls_image_readable(const Obj_Entry* obj) {
  if (obj->tlsinitsize == 0 || rtld_range_allows(obj, obj->tlsinit, obj->tlsinitsize, RTLD_PROT_READ)) return true;
  RTLD_RECORD("headers", 170, "TLS image of %s lies in a segment without read rights", name_of(obj));
  return false;
}

bool tables_sound(const Obj_Entry* obj, uint32_t pltrelsz, const Elf32_Dyn* rpath) {
  uint64_t text_end = 0;  // bytes of the string table that names reach
  return chains_end(obj) && symbols_named(obj, text_end) && rpath_terminated(obj, rpath, text_end) &&
         tables_readable(obj, pltrelsz, text_end) && plt_slots_writable(obj) && tls_image_readable(obj);
}

template <typename T>
const T* advance(const T* table, uint32_t bytes) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(table) + bytes);
}

// What the pass over the entries keeps for the steps after it. Sizes and
// addresses start at 0, so an absent tag counts as 0.
struct Digest {
  uint64_t dyn_end = 0;  // end of the mapping that holds the section
  uint32_t pltrelsz = 0, relasz = 0, relsz = 0, pltrel_kind = 0;
  Elf32_Addr init_va = 0, fini_va = 0, jmprel_va = 0, pltgot_va = 0;
  Elf32_Addr rela_va = 0, rel_va = 0, symtab_va = 0, strtab_va = 0, hash_va = 0;
  bool have_rela = false, have_rel = false, have_symtab = false, have_strtab = false, have_hash = false,
       have_pltgot = false;
  const Elf32_Dyn* rpath = nullptr;
  Needed_Entry** needed_tail = nullptr;
};

void refuse_unterminated(const Obj_Entry* obj) {
  RTLD_RECORD("headers", 161, "dynamic section of %s has no DT_NULL inside its mapping", name_of(obj));
}

// The section's mapping: the walk stays inside it, so an untrusted object
// without DT_NULL there is refused instead of read past its end.
bool locate_section(const Obj_Entry* obj, Digest& d) {
  const mmap_info* dyn_map = rtld_mapping_holding(obj, obj->dynamic);
  if (dyn_map == nullptr) {
    refuse_unterminated(obj);
    return false;
  }
  d.dyn_end = reinterpret_cast<uintptr_t>(dyn_map->mapbase_x) + dyn_map->mapsize;
  return true;
}

bool add_needed(Obj_Entry* obj, const Elf32_Dyn* dp, Digest& d) {
  auto* entry = static_cast<Needed_Entry*>(rtld_malloc(sizeof(Needed_Entry)));
  if (entry == nullptr) {
    RTLD_RECORD("headers", 151, "failed to malloc (0x%X B) %s", static_cast<unsigned>(sizeof(Needed_Entry)),
                name_of(obj));
    return false;
  }
  entry->next = nullptr;
  entry->obj = nullptr;
  entry->name = dp->d_un.d_val;
  *d.needed_tail = entry;
  d.needed_tail = &entry->next;
  return true;
}

bool take_hash(Obj_Entry* obj, const Elf32_Dyn* dp, Digest& d) {
  d.hash_va = dp->d_un.d_ptr;
  const auto* hash = reinterpret_cast<const Elf32_Word*>(_rtld_elfva_to_sysva(obj, d.hash_va));
  if (hash == nullptr) return false;
  if (!table_fits(obj, "hash", d.hash_va, 8)) return false;
  d.have_hash = true;
  obj->nbuckets = hash[0];
  obj->nchains = hash[1];
  obj->buckets = hash + 2;
  obj->chains = obj->buckets + obj->nbuckets;
  return true;
}

// A table's address, translated to the execute view when the tag is met; false
// (the translation recorded why) when it lies outside the object.
template <typename T>
bool take_table(Obj_Entry* obj, const Elf32_Dyn* dp, Elf32_Addr& va, const T*& table, bool& have) {
  va = dp->d_un.d_ptr;
  table = reinterpret_cast<const T*>(_rtld_elfva_to_sysva(obj, va));
  if (table == nullptr) return false;
  have = true;
  return true;
}

// One entry of the pass; false ends the digest.
bool take_entry(Obj_Entry* obj, Elf32_Dyn* dp, Digest& d) {
  switch (static_cast<uint32_t>(dp->d_tag)) {
    case DT_NEEDED:
      return add_needed(obj, dp, d);
    case DT_PLTRELSZ:
      d.pltrelsz = dp->d_un.d_val;
      break;
    case DT_PLTGOT:
      d.pltgot_va = dp->d_un.d_ptr;
      d.have_pltgot = true;
      // A GOT outside the object is none: nothing to set up, and nothing failed.
      obj->pltgot = reinterpret_cast<Elf32_Addr*>(rtld_elfva_to_sysva_w_quiet(obj, d.pltgot_va));
      break;
    case DT_HASH:
      return take_hash(obj, dp, d);
    case DT_STRTAB:
      return take_table(obj, dp, d.strtab_va, obj->strtab, d.have_strtab);
    case DT_SYMTAB:
      return take_table(obj, dp, d.symtab_va, obj->symtab, d.have_symtab);
    case DT_RELA:
      return take_table(obj, dp, d.rela_va, obj->rela, d.have_rela);
    case DT_RELASZ:
      d.relasz = dp->d_un.d_val;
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
      d.init_va = dp->d_un.d_ptr;
      break;
    case DT_FINI:
      d.fini_va = dp->d_un.d_ptr;
      break;
    case DT_RPATH:
      d.rpath = dp;
      break;
    case DT_SYMBOLIC:
      obj->symbolic = 1;
      break;
    case DT_REL:
      return take_table(obj, dp, d.rel_va, obj->rel, d.have_rel);
    case DT_RELSZ:
      d.relsz = dp->d_un.d_val;
      break;
    case DT_RELENT:
      if (dp->d_un.d_val != sizeof(Elf32_Rel)) RTLD_RECORD("headers", 89, "Bad DT_RELENT size");
      break;
    case DT_PLTREL:
      d.pltrel_kind = dp->d_un.d_val;
      if (d.pltrel_kind != DT_RELA && d.pltrel_kind != DT_REL) RTLD_RECORD("headers", 115, "Bad DT_PLTREL value");
      break;
    case DT_DEBUG:
      if (obj->uimg == 0) dp->d_un.d_ptr = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(&_rtld_debug));
      break;
    case DT_TEXTREL:
      obj->textrel = 1;
      break;
    case DT_JMPREL:
      d.jmprel_va = dp->d_un.d_ptr;
      break;
    default:
      break;  // DT_SONAME, tags above 23, processor and OS tags
  }
  return true;
}

// The pass over the entries, in file order, to DT_NULL.
bool read_entries(Obj_Entry* obj, Digest& d) {
  d.needed_tail = &obj->needed;
  while (*d.needed_tail != nullptr) d.needed_tail = &(*d.needed_tail)->next;
  for (Elf32_Dyn* dp = obj->dynamic; reinterpret_cast<uintptr_t>(dp) + sizeof(Elf32_Dyn) <= d.dyn_end; ++dp) {
    if (static_cast<uint32_t>(dp->d_tag) == DT_NULL) return true;
    if (!take_entry(obj, dp, d)) return false;
  }
  refuse_unterminated(obj);
  return false;
}

// Every table that later code reads must lie inside the object's mapping.
bool tables_inside(const Obj_Entry* obj, const Digest& d) {
  if (d.have_hash &&
      !table_fits(obj, "hash", d.hash_va, (2ull + obj->nbuckets + obj->nchains) * sizeof(Elf32_Word)))
    return false;
  if (d.have_strtab && !table_fits(obj, "string", d.strtab_va, obj->strsize)) return false;
  if (d.have_strtab && obj->strsize > 0 && obj->strtab[obj->strsize - 1] != '\0') {
    RTLD_RECORD("headers", 162, "string table of %s is not terminated", name_of(obj));
    return false;
  }
  if (d.have_symtab && d.have_hash &&
      !table_fits(obj, "symbol", d.symtab_va, static_cast<uint64_t>(obj->nchains) * sizeof(Elf32_Sym)))
    return false;
  if (d.have_rela && !table_fits(obj, "RELA", d.rela_va, d.relasz)) return false;
  if (d.have_rel && !table_fits(obj, "REL", d.rel_va, d.relsz)) return false;
  if (d.have_pltgot && obj->pltgot != nullptr && !table_fits(obj, "GOT", d.pltgot_va, 3 * sizeof(Elf32_Addr)))
    return false;
  return true;
}

// Relocation limits. A size without its table describes nothing: the limit
// stays at the table.
void set_limits(Obj_Entry* obj, const Digest& d) {
  if (obj->rel != nullptr) obj->rellim = advance(obj->rel, d.relsz);
  if (obj->rela != nullptr) obj->relalim = advance(obj->rela, d.relasz);
}

// The PLT relocation range, cut off the end of the other relocations it overlaps.
bool take_plt_range(Obj_Entry* obj, const Digest& d) {
  if (d.pltrel_kind == DT_REL && d.pltrelsz != 0) {
    obj->pltrel = reinterpret_cast<const Elf32_Rel*>(_rtld_elfva_to_sysva(obj, d.jmprel_va));
    if (obj->pltrel == nullptr) return false;
    if (!table_fits(obj, "PLT relocation", d.jmprel_va, d.pltrelsz)) return false;
    obj->pltrellim = advance(obj->pltrel, d.pltrelsz);
    obj->pltrelalim = nullptr;
    if (obj->pltrel < obj->rellim && obj->rellim <= obj->pltrellim) obj->rellim = obj->pltrel;
  } else if (d.pltrel_kind == DT_RELA && d.pltrelsz != 0) {
    obj->pltrela = reinterpret_cast<const Elf32_Rela*>(_rtld_elfva_to_sysva(obj, d.jmprel_va));
    if (obj->pltrela == nullptr) return false;
    if (!table_fits(obj, "PLT relocation", d.jmprel_va, d.pltrelsz)) return false;
    obj->pltrelalim = advance(obj->pltrela, d.pltrelsz);
    obj->pltrellim = nullptr;
    if (obj->relalim != nullptr && obj->pltrela < obj->relalim && obj->relalim <= obj->pltrelalim)
      obj->relalim = obj->pltrela;
  }
  return true;
}

// The initialiser, then the finaliser.
bool take_init_fini(Obj_Entry* obj, const Digest& d) {
  if (d.init_va != 0) {
    caddr_t f = _rtld_elfva_to_sysva(obj, d.init_va);
    if (f == nullptr) return false;
    obj->init = reinterpret_cast<void (*)(void)>(f);
  }
  if (d.fini_va != 0) {
    caddr_t f = _rtld_elfva_to_sysva(obj, d.fini_va);
    if (f == nullptr) return false;
    obj->fini = reinterpret_cast<void (*)(void)>(f);
  }
  return true;
}

// The object's own search path, taken after the pass so that DT_STRTAB may
// follow DT_RPATH.
bool take_rpath(Obj_Entry* obj, const Digest& d) {
  if (d.rpath == nullptr) return true;
  const uint32_t off = d.rpath->d_un.d_val;
  // Without DT_STRSZ the table's size is unknown: the text must start inside a mapping.
  const bool outside = obj->strsize != 0
                           ? off >= obj->strsize
                           : !rtld_range_mapped(obj, d.strtab_va + off, 1) || d.strtab_va + off < d.strtab_va;
  if (obj->strtab == nullptr || outside) {
    RTLD_RECORD("headers", 163, "DT_RPATH of %s lies outside its string table", name_of(obj));
    return false;
  }
  _rtld_add_paths(&obj->rpaths, obj->strtab + off);
  return true;
}

}  // namespace

extern "C" int _rtld_digest_dynamic(Obj_Entry* obj) {
  if (obj->dynamic == nullptr) return 0;
  Digest d;
  if (!locate_section(obj, d) || !read_entries(obj, d) || !tables_inside(obj, d)) return -1;
  set_limits(obj, d);
  if (!take_plt_range(obj, d) || !take_init_fini(obj, d)) return -1;
  if (!obj->rtld && !tables_sound(obj, d.pltrelsz, d.rpath)) return -1;
  if (!take_rpath(obj, d)) return -1;
  return 0;
}
