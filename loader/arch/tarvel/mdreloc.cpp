// Processor relocations: the general RELA table, lazy and immediate PLT binding,
// the binder behind the trampoline, module indices of TLS and GOT set-up.
#include <string.h>

#include "code_layout.h"
#include "fatal_stop.h"
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

// Relocation types of the processor ABI.
enum : uint32_t {
  R_TRV_NONE = 0,
  R_TRV_32 = 6,
  R_TRV_COPY = 32,
  R_TRV_GLOB_DAT = 33,
  R_TRV_JMP_SLOT = 34,
  R_TRV_RELATIVE = 35,
  R_TRV_DTPMOD_32 = 44,
  R_TRV_DTPREL_32 = 47,
  R_TRV_TPREL_32 = 63,
};

constexpr uint32_t kLastKnownType = 63;

uint32_t reloc_type(const Elf32_Rela* r) { return ELF32_R_TYPE(r->r_info); }
uint32_t reloc_symnum(const Elf32_Rela* r) { return ELF32_R_SYM(r->r_info); }

const char* path_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

// Locations need not be word-aligned: values move as four bytes, lowest first.
void memmove_unaligned(caddr_t where, Elf32_Addr value) { memmove(where, &value, sizeof value); }

Elf32_Addr read_unaligned(const char* where) {
  Elf32_Addr value;
  memmove(&value, where, sizeof value);
  return value;
}

// A PLT slot may be read by other threads while it is bound: an aligned slot
// is written in one store so no caller sees half a target.
void store_slot(caddr_t where, Elf32_Addr value) {
  if ((reinterpret_cast<uintptr_t>(where) & 3u) == 0)
    __atomic_store_n(reinterpret_cast<Elf32_Addr*>(where), value, __ATOMIC_RELEASE);
  else
    memmove_unaligned(where, value);
}

// The one mapping of an object mapped whole (the usual case), else null: its
// addresses translate inline; others take the translation call.
// Each test below is one branch (the empty asm keeps the compiler from splitting
// it again): under the simulator every branch ends a block of emulated code.
inline const mmap_info* sole_mapping(const Obj_Entry* obj) {
  unsigned sole = static_cast<unsigned>(obj->nmapbases == 1) & static_cast<unsigned>(obj->mapbases != nullptr);
  __asm__("" : "+r"(sole));
  return sole != 0 ? obj->mapbases : nullptr;
}

// How a translation that misses ends: as the reason of a failure (recorded), or as a
// value of 0 that fails nothing (nothing recorded).
enum class Miss { kRecorded, kQuiet };

// Execute-view address of an ELF address, as _rtld_elfva_to_sysva gives it.
template <Miss miss>
inline caddr_t to_exec(const Obj_Entry* obj, Elf32_Addr va) {
  if (const mmap_info* m = sole_mapping(obj)) {
    const Elf32_Addr off = va - m->va;
    unsigned inside = static_cast<unsigned>(va >= m->va) & static_cast<unsigned>(off <= m->mapsize);
    __asm__("" : "+r"(inside));
    if (inside != 0) return m->mapbase_x + off;
  }
  return miss == Miss::kRecorded ? _rtld_elfva_to_sysva(obj, va) : rtld_elfva_to_sysva_quiet(obj, va);
}

// Write-view address of a word that lies wholly inside the sole mapping, else null.
inline caddr_t fitting_word(const Obj_Entry* obj, Elf32_Addr va) {
  if (const mmap_info* m = sole_mapping(obj)) {
    const Elf32_Addr off = va - m->va;
    unsigned fits = static_cast<unsigned>(va >= m->va) &
                    static_cast<unsigned>(m->mapsize >= sizeof(Elf32_Addr)) &
                    static_cast<unsigned>(off <= m->mapsize - sizeof(Elf32_Addr));
    __asm__("" : "+r"(fits));
    if (fits != 0) return m->mapbase_w + off;
  }
  return nullptr;
}

// Write-view address of a relocated word, or null (with the reason recorded).
caddr_t word_location(const Obj_Entry* obj, Elf32_Addr where) {
  if (caddr_t fast = fitting_word(obj, where)) return fast;
  caddr_t p = _rtld_elfva_to_sysva_w(obj, where);
  if (p == nullptr) return nullptr;
  if (!rtld_word_fits(obj, where)) {
    RTLD_RECORD("mdreloc", 172, "RW VA 0x%X: word runs past its segment in %s", where,
                path_of(obj));
    return nullptr;
  }
  return p;
}

// S + A as an execute-view address of the defining object; 0 when it lies
// outside that object (with the reason recorded when asked).
template <Miss miss>
Elf32_Addr symbol_address(const Obj_Entry* defobj, const Elf32_Sym* def, Elf32_Sword addend) {
  caddr_t p = to_exec<miss>(defobj, def->st_value + static_cast<Elf32_Addr>(addend));
  return static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(p));
}

// One non-PLT entry; 0 or -1.
int relocate_one(const Obj_Entry* obj, const Elf32_Rela* rela) REQUIRES_SHARED(rtld_objlist_guard) {
  // A word inside the sole mapping needs neither translation call nor fit check.
  caddr_t where = fitting_word(obj, rela->r_offset);
  const bool fits = where != nullptr;
  if (!fits) where = _rtld_elfva_to_sysva_w(obj, rela->r_offset);
  if (where == nullptr) return -1;

  const uint32_t type = reloc_type(rela);
  if (type > kLastKnownType) {
    RTLD_RECORD("mdreloc", 211, "unsupported reloc %ld in non-PLT reloc %s",
                static_cast<long>(type), path_of(obj));
    return -1;
  }

  const Elf32_Sym* def = nullptr;
  const Obj_Entry* defobj = nullptr;
  switch (type) {
    case R_TRV_32:
    case R_TRV_GLOB_DAT:
    case R_TRV_JMP_SLOT:
    case R_TRV_DTPMOD_32:
    case R_TRV_DTPREL_32:
      def = _rtld_find_symdef_held(reloc_symnum(rela), obj, &defobj, false);
      if (def == nullptr) return -1;
      rtld_note_binding(obj, defobj);
      break;
    default:
      break;
  }

  Elf32_Addr value;
  switch (type) {
    case R_TRV_NONE:
      return 0;
    case R_TRV_32:
    case R_TRV_GLOB_DAT:
    case R_TRV_JMP_SLOT:
      // A value outside every mapping is stored as 0 and the pass goes on.
      value = symbol_address<Miss::kQuiet>(defobj, def, rela->r_addend);
      break;
    case R_TRV_COPY:
      if (!obj->isdynamic) return 0;
      RTLD_RECORD("mdreloc", 184, "Unexpected R_COPY relocation in %s", path_of(obj));
      return -1;
    case R_TRV_RELATIVE:
      value = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(
          to_exec<Miss::kQuiet>(obj, static_cast<Elf32_Addr>(rela->r_addend))));
      break;
    case R_TRV_DTPMOD_32:
      value = defobj->tlsindex;
      break;
    case R_TRV_DTPREL_32:
      value = def->st_value + static_cast<Elf32_Addr>(rela->r_addend);
      break;
    case R_TRV_TPREL_32:
      RTLD_RECORD("mdreloc", 206, "unsupported reloc TPREL_32 id: %ld in non-PLT reloc %s",
                  static_cast<long>(R_TRV_TPREL_32), path_of(obj));
      return -1;
    default:
      RTLD_RECORD("mdreloc", 211, "unsupported reloc %ld in non-PLT reloc %s",
                  static_cast<long>(type), path_of(obj));
      return -1;
  }

  if (!fits && !rtld_word_fits(obj, rela->r_offset)) {
    RTLD_RECORD("mdreloc", 172, "RW VA 0x%X: word runs past its segment in %s", rela->r_offset,
                path_of(obj));
    return -1;
  }
  memmove_unaligned(where, value);
  return 0;
}

}  // namespace

// The relocation loops, the word lookup and the binder share one page (they follow in
// this file): a call between them never leaves it.
extern "C" BROLT_HOT_ALIGNED(4096) int _rtld_relocate_nonplt_objects(const Obj_Entry* obj) {
  if (obj->rela == nullptr) return 0;
  // One hold of the list guard for the pass; its lookups take none of their own.
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  for (const Elf32_Rela* rela = obj->rela; rela < obj->relalim; ++rela)
    if (relocate_one(obj, rela) != 0) return -1;
  return 0;
}

extern "C" int _rtld_relocate_plt_lazy(const Obj_Entry* obj) {
  if (obj->pltrela == nullptr) return 0;

  // Every entry is checked before any slot changes: a table that cannot be
  // bound later must fail the open instead of leaving unrelocated slots.
  for (const Elf32_Rela* rela = obj->pltrela; rela < obj->pltrelalim; ++rela) {
    if (reloc_type(rela) != R_TRV_JMP_SLOT) {
      RTLD_RECORD("mdreloc", 232, "Bad JMP_SLOT in r_info");
      return -1;
    }
    if (reloc_symnum(rela) == 0) {
      RTLD_RECORD("mdreloc", 236, "NULL r_info info");
      return -1;
    }
  }

  for (const Elf32_Rela* rela = obj->pltrela; rela < obj->pltrelalim; ++rela) {
    caddr_t where = word_location(obj, rela->r_offset);
    if (where == nullptr) return -1;
    // The file value is the ELF address of the entry's own push sequence; it
    // moves with the mapping that holds it, whatever that mapping's ELF start.
    caddr_t entry = to_exec<Miss::kRecorded>(obj, read_unaligned(where));
    if (entry == nullptr) return -1;
    store_slot(where, static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(entry)));
  }
  return 0;
}

extern "C" int _rtld_relocate_plt_objects(const Obj_Entry* obj) {
  if (obj->pltrela == nullptr) return 0;
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);  // once for the pass, as above
  int result = 0;
  for (const Elf32_Rela* rela = obj->pltrela; rela < obj->pltrelalim; ++rela) {
    if (reloc_type(rela) != R_TRV_JMP_SLOT) {
      RTLD_RECORD("mdreloc", 297, "Bad JMP_SLOT in r_info");
      return -1;
    }
    const Obj_Entry* defobj = nullptr;
    const Elf32_Sym* def = _rtld_find_symdef_held(reloc_symnum(rela), obj, &defobj, true);
    if (def == nullptr) {
      RTLD_LOG(RTLD_LEVEL_ERROR, "mdreloc", 304, "plt object relocation failure");
      result = -1;
      continue;
    }
    rtld_note_binding(obj, defobj);
    caddr_t where = word_location(obj, rela->r_offset);
    if (where == nullptr) return -1;
    store_slot(where, symbol_address<Miss::kQuiet>(defobj, def, rela->r_addend));  // 0 outside, as above
  }
  return result;
}

extern "C" caddr_t _rtld_bind(const Obj_Entry* obj, Elf32_Word reloff) {
  if (obj->pltrela == nullptr ||
      reloff >= static_cast<Elf32_Word>(obj->pltrelalim - obj->pltrela)) {
    // Shown in hex too: a caller that reached the PLT header without an entry's
    // push leaves its return address here, and an address is plain in hex.
    RTLD_RECORD("mdreloc", 258, "PLT index %u (0x%X) out of range in %s", reloff, reloff,
                path_of(obj));
    return nullptr;
  }
  const Elf32_Rela* rela = obj->pltrela + reloff;
  if (reloc_type(rela) != R_TRV_JMP_SLOT) {
    RTLD_RECORD("mdreloc", 263, "Bad JMP_SLOT in r_info");
    return nullptr;
  }
  const Obj_Entry* defobj = nullptr;
  const Elf32_Sym* def;
  {
    // One hold for the lookup and the record: the definer stays listed in between.
    ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
    def = _rtld_find_symdef_held(reloc_symnum(rela), obj, &defobj, true);
    if (def != nullptr) rtld_note_binding(obj, defobj);
  }
  if (def == nullptr) return nullptr;
  const Elf32_Addr target = symbol_address<Miss::kRecorded>(defobj, def, rela->r_addend);
  if (target == 0) return nullptr;
  caddr_t where = word_location(obj, rela->r_offset);
  if (where == nullptr) return nullptr;
  store_slot(where, target);
  return reinterpret_cast<caddr_t>(static_cast<uintptr_t>(target));
}

extern "C" void _rtld_bind_failed(const Obj_Entry* obj, Elf32_Word reloff) {
  const char* why;
  {
    ScopedLock<ErrorTextLock> lock(rtld_error_lock);
    why = error_message != nullptr ? error_message : "";
  }
  RTLD_LOG(RTLD_LEVEL_FATAL, "mdreloc", 270, "lazy binding of PLT entry %u in %s failed: %s",
           reloff, path_of(obj), why);
  // The program ends here: the log line and all output before it go out, then the
  // reason on the error stream too.
  brolt_fatal_stop("lazy binding of PLT entry %u in %s failed: %s", reloff, path_of(obj), why);
}

extern "C" int _rtld_relocate_tls(const Obj_Entry* obj) {
  if (obj->rela == nullptr) return 0;
  for (const Elf32_Rela* rela = obj->rela; rela < obj->relalim; ++rela) {
    caddr_t where = _rtld_elfva_to_sysva_w(obj, rela->r_offset);
    if (where == nullptr) return -1;
    if (reloc_type(rela) != R_TRV_DTPMOD_32) continue;
    const Obj_Entry* defobj = nullptr;
    const Elf32_Sym* def = _rtld_find_symdef(reloc_symnum(rela), obj, &defobj, false);
    if (def == nullptr) return -1;
    if (!rtld_word_fits(obj, rela->r_offset)) {
      RTLD_RECORD("mdreloc", 172, "RW VA 0x%X: word runs past its segment in %s",
                  rela->r_offset, path_of(obj));
      return -1;
    }
    memmove_unaligned(where, defobj->tlsindex);
  }
  return 0;
}

extern "C" void _rtld_setup_pltgot(const Obj_Entry* obj) {
  obj->pltgot[2] = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(obj));
  obj->pltgot[1] = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(&_rtld_bind_start));
}

extern "C" void _rtld_relocate_nonplt_self(Elf32_Dyn* dynp, Elf32_Addr relocbase) {
  Elf32_Addr rela_va = 0;
  Elf32_Sword relasz = 0;
  bool have_rela = false;
  for (; dynp->d_tag != DT_NULL; ++dynp) {
    if (dynp->d_tag == DT_RELA) {
      rela_va = dynp->d_un.d_ptr;
      have_rela = true;
    } else if (dynp->d_tag == DT_RELASZ) {
      relasz = static_cast<Elf32_Sword>(dynp->d_un.d_val);
    }
  }
  if (!have_rela || relasz <= 0) return;

  // Before self-relocation no symbol can be resolved: only relative entries
  // have a value, base plus addend.
  const auto* rela = reinterpret_cast<const Elf32_Rela*>(static_cast<uintptr_t>(rela_va + relocbase));
  const auto* end = reinterpret_cast<const Elf32_Rela*>(
      reinterpret_cast<const char*>(rela) + static_cast<Elf32_Word>(relasz));
  for (; rela < end; ++rela) {
    if (reloc_type(rela) != R_TRV_RELATIVE) continue;
    memmove_unaligned(reinterpret_cast<caddr_t>(static_cast<uintptr_t>(relocbase + rela->r_offset)),
                      relocbase + static_cast<Elf32_Addr>(rela->r_addend));
  }
}
