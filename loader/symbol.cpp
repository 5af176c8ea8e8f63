// Symbol lookup: SysV hash walks over one object, a list, the default scope and
// the full search order of relocation, with the host's block-list and override
// hooks.
#include <string.h>


#include "code_layout.h"
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

// ---------------------------------------------------------------- overrides

namespace {

// A symbol made for an address that the override hook supplied. Never freed.
struct Override {
  Override* node;
  Elf32_Sym sym;
  char name;  // stays zero: st_name 0 names the empty text
};

// Lazy binding runs on any thread: appends must not race.
LocalMutex overrides_lock;
Override* overrides GUARDED_BY(overrides_lock) = nullptr;
Override** overrides_tail GUARDED_BY(overrides_lock) = &overrides;

bool is_weak(const Elf32_Sym* sym) { return ELF32_ST_BIND(sym->st_info) == STB_WEAK; }

// The image's execute view (the main object's first mapping).
caddr_t image_base() {
  const Obj_Entry* main = _rtld_objmain;
  return main != nullptr ? rtld_first_base(main) : nullptr;
}

// The override step: the hook may redirect the reference to an address of its
// choosing, which becomes an absolute symbol of the main object.
const Elf32_Sym* find_override(const Obj_Entry* refobj, const char* name, const Elf32_Sym* def,
                               const Obj_Entry* defobj) {
  dl_sym_override_fn hook = _rtld_vtbl.sym_override;
  if (hook == nullptr) return nullptr;
  void* address = rtld_symbol_address_quiet(def, defobj);
  // An override to address 0 would bind the reference to nothing: keep the lookup's own answer.
  if (hook(refobj->path, name, address, &address) != 0 || address == nullptr) return nullptr;

  const Elf32_Addr value = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(address) -
                                                   reinterpret_cast<uintptr_t>(image_base()));
  ScopedLock<LocalMutex> lock(overrides_lock);
  for (Override* o = overrides; o != nullptr; o = o->node)
    if (o->sym.st_value == value) return &o->sym;

  auto* o = static_cast<Override*>(rtld_malloc(sizeof(Override)));
  if (o == nullptr) return nullptr;
  o->node = nullptr;
  o->sym.st_name = 0;
  o->sym.st_value = value;
  o->sym.st_size = 0;
  o->sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
  o->sym.st_other = 0;
  o->sym.st_shndx = SHN_ABS;
  o->name = '\0';
  *overrides_tail = o;
  overrides_tail = &o->node;
  return &o->sym;
}

// One step of the search order: a strong result replaces a weak or missing one.
void take_better(const Elf32_Sym*& def, const Obj_Entry*& defobj, const Elf32_Sym* found,
                 const Obj_Entry* foundobj) {
  if (found == nullptr) return;
  if (def == nullptr || (is_weak(def) && !is_weak(found))) {
    def = found;
    defobj = foundobj;
  }
}

bool still_searching(const Elf32_Sym* def) { return def == nullptr || is_weak(def); }

// ---------------------------------------------------------------- fast paths
//
// Relocation looks up one name per entry, nearly always missing the image's table
// first. Under the simulator a call or a lock round trip costs more than the
// arithmetic of a probe, so the steps below are inline and the guard is taken once
// per lookup (or once per relocation pass by the caller).

inline unsigned long elf_hash(const char* name) {
  unsigned long h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const unsigned long g = h & 0xF0000000ul;
    // No test of g: both steps do nothing when it is 0, and a branch would end a
    // block of emulated code for every character.
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

inline bool same_name(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  // "Differ or ended" in one test: one branch, so one block of emulated code, a
  // character. The first test also ends at one text (an object's reference to its
  // own definition names it by the same string-table entry).
  unsigned x = *p;
  unsigned y = *q;
  unsigned stop = (x ^ y) | static_cast<unsigned>(x == 0) | static_cast<unsigned>(p == q);
  __asm__("" : "+r"(stop));
  while (stop == 0) {
    x = *++p;
    y = *++q;
    stop = (x ^ y) | static_cast<unsigned>(x == 0);
    __asm__("" : "+r"(stop));
  }
  return x == y;
}

// Filter over the image's export table: two bits of one word per name, so a name
// the image does not export is nearly always refused by one probe. The image exports
// thousands of runtime names, so the build writes the filter into the image after the
// link (cmake/image/embed_export_filter.py, which computes the same word and bits);
// an image without it gets the filter built on the first lookup in the image. The
// image's table never changes afterwards.
constexpr uint32_t kFilterWords = 8192;
constexpr uint32_t kFilterWordShift = 19;  // 32 - log2(kFilterWords)
static_assert(kFilterWords == 1u << (32 - kFilterWordShift));
constexpr uint32_t kFilterEmbedded = 0x544C4946;  // the build step's mark ("FILT")

struct ImageExportFilter {
  uint32_t mark;     // kFilterEmbedded once the build has filled the words
  uint32_t symbols;  // size of the symbol table the words describe
  uint32_t words[kFilterWords];
};

}  // namespace

// Written by the build (hence in .data: the mark's placeholder is not zero), or by the
// thread that wins filter_state; read-only once filter_state is 2.
extern "C" ImageExportFilter brolt_image_export_filter;
ImageExportFilter brolt_image_export_filter = {~kFilterEmbedded, 0, {}};

namespace {

uint32_t* const export_filter = brolt_image_export_filter.words;
const Elf32_Sym* export_filter_symtab = nullptr;  // the table the filter describes
// 0: not built, 1: being built, 2: ready (release/acquire with the two above).
int filter_state = 0;

inline uint32_t filter_word(unsigned long hash) {
  return (static_cast<uint32_t>(hash) * 0x9E3779B1u) >> kFilterWordShift;
}
inline uint32_t filter_bits(unsigned long hash) {
  return (1u << (hash & 31u)) | (1u << ((hash >> 6) & 31u));
}

void build_export_filter(const Obj_Entry* obj) {
  int expected = 0;
  if (!__atomic_compare_exchange_n(&filter_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;
  const bool embedded = brolt_image_export_filter.mark == kFilterEmbedded &&
                        brolt_image_export_filter.symbols == obj->nchains;
  for (uint32_t i = 1; !embedded && i < obj->nchains; ++i) {
    const Elf32_Sym& sym = obj->symtab[i];
    if (obj->strsize != 0 && sym.st_name >= obj->strsize) continue;
    const unsigned long h = elf_hash(obj->strtab + sym.st_name);
    export_filter[filter_word(h)] |= filter_bits(h);
  }
  export_filter_symtab = obj->symtab;
  __atomic_store_n(&filter_state, 2, __ATOMIC_RELEASE);
}

// False when the image's table cannot hold the name.
inline bool image_may_have(const Obj_Entry* obj, unsigned long hash) {
  if (__atomic_load_n(&filter_state, __ATOMIC_ACQUIRE) != 2) {
    build_export_filter(obj);
    return true;
  }
  if (export_filter_symtab != obj->symtab) return true;
  const uint32_t bits = filter_bits(hash);
  return (export_filter[filter_word(hash)] & bits) == bits;
}

// Filters of small objects: two bits of one word per name, 16 words an object, in a
// static pool (no heap for the object's record). The bits are kept cleared (a name
// clears its bits), so the never-written slot 0 of every unfiltered object lets every
// name through without a test of its own. A slot is taken while its object is built
// and given back after the object has left every list, so a lookup (under the list
// guard) only reads filled slots.
constexpr uint32_t kObjFilterWords = 16;
constexpr uint32_t kObjFilterSlots = 511;  // what the record's 9-bit slot field holds
// Above this many symbols the filter fills up and refuses too little to pay for its
// set-up; such objects are probed as before.
constexpr uint32_t kObjFilterMaxSymbols = 128;
uint32_t obj_filters[kObjFilterSlots + 1][kObjFilterWords];
// Bit n set: slot n is taken. Atomic operations only: slots are taken and given back
// by the loader and by unloads.
uint32_t obj_filter_used[(kObjFilterSlots + 1 + 31) / 32] = {1u};  // slot 0 never used

// The hash's low bits come from the names' last characters only, and the names of
// related objects often end alike: the product's high bits depend on all of them.
inline uint32_t obj_filter_mix(unsigned long hash) { return static_cast<uint32_t>(hash) * 0x9E3779B1u; }
inline uint32_t obj_filter_word(uint32_t mixed) { return mixed >> 28; }
inline uint32_t obj_filter_bits(uint32_t mixed) {
  return (1u << ((mixed >> 23) & 31u)) | (1u << ((mixed >> 18) & 31u));
}

// True when the object's filter rules the name out (never for slot 0).
inline bool obj_refuses(uint32_t slot, unsigned long hash) {
  const uint32_t mixed = obj_filter_mix(hash);
  return (obj_filters[slot][obj_filter_word(mixed)] & obj_filter_bits(mixed)) != 0;
}

uint32_t take_filter_slot() {
  for (uint32_t w = 0; w < sizeof obj_filter_used / sizeof obj_filter_used[0]; ++w) {
    uint32_t used = __atomic_load_n(&obj_filter_used[w], __ATOMIC_RELAXED);
    while (used != ~0u) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(~used));
      if (w * 32 + bit > kObjFilterSlots) return 0;
      if (__atomic_compare_exchange_n(&obj_filter_used[w], &used, used | (1u << bit), false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return w * 32 + bit;
    }
  }
  return 0;
}

// The chain walk of an object whose tables are all present and not empty.
__attribute__((always_inline)) inline const Elf32_Sym* walk_chain(const char* name,
                                                                  unsigned long hash,
                                                                  const Obj_Entry* obj,
                                                                  bool in_plt) {
  const Elf32_Sym* symtab = obj->symtab;
  const char* strtab = obj->strtab;
  const Elf32_Word* chains = obj->chains;
  const uint32_t nchains = obj->nchains;
  const uint32_t strsize = obj->strsize;
  // A chain visits each symbol at most once: more steps than symbols means the
  // file's chain loops, and the walk ends there instead of going round forever.
  // i - 1 < nchains - 1 says "not the chain's end and inside the table" in one test.
  uint32_t steps = 0;
  for (Elf32_Word i = obj->buckets[hash % obj->nbuckets]; i - 1u < nchains - 1u && steps < nchains;
       i = chains[i], ++steps) {
    const Elf32_Sym* sym = &symtab[i];
    // A name offset past the string table names nothing that can be read.
    if (strsize != 0 && sym->st_name >= strsize) continue;
    if (!same_name(name, strtab + sym->st_name)) continue;

    if (sym->st_shndx != SHN_UNDEF) return sym;
    if (!in_plt && sym->st_value != 0 && ELF32_ST_TYPE(sym->st_info) == STT_FUNC) return sym;
    return nullptr;
  }
  return nullptr;
}

// The probe's rare cases: tables missing (the full path reports them), an empty
// table, and the image (its filter first).
__attribute__((noinline)) const Elf32_Sym* lookup_obj_special(const char* name,
                                                              unsigned long hash,
                                                              const Obj_Entry* obj, bool in_plt) {
  if (obj->buckets == nullptr || obj->nbuckets == 0 || obj->symtab == nullptr ||
      obj->strtab == nullptr || obj->chains == nullptr)
    return _rtld_symlook_obj(name, hash, obj, in_plt);
  if (obj->nchains == 0) return nullptr;
  if (obj == _rtld_objmain && !image_may_have(obj, hash)) return nullptr;
  return walk_chain(name, hash, obj, in_plt);
}

// _rtld_symlook_obj without the call (inlined into the list walks).
__attribute__((always_inline)) inline const Elf32_Sym* lookup_obj(const char* name,
                                                                  unsigned long hash,
                                                                  const Obj_Entry* obj,
                                                                  bool in_plt) {
  // One test for the usual object (tables complete, not the image) whose filter lets
  // the name through; a refused name and every rare case share the other branch.
  // Each branch ends a block of emulated code (the empty asm keeps the compiler from
  // splitting the test into branches again).
  unsigned special = obj_refuses(obj->filter_slot, hash) | !obj->lookup_plain;
  __asm__("" : "+r"(special));
  if (special != 0) {
    if (obj->lookup_plain) return nullptr;  // refused: only plain objects have filters
    // The image, probed first by nearly every lookup, refused by its filter without
    // the call.
    if (obj == _rtld_objmain && __atomic_load_n(&filter_state, __ATOMIC_ACQUIRE) == 2 &&
        export_filter_symtab == obj->symtab) {
      const uint32_t bits = filter_bits(hash);
      if ((export_filter[filter_word(hash)] & bits) != bits) return nullptr;
    }
    return lookup_obj_special(name, hash, obj, in_plt);
  }
  return walk_chain(name, hash, obj, in_plt);
}

// _rtld_symlook_list for a caller that holds the list guard. It starts a page, which
// _rtld_find_symdef_held, its caller in every relocation, shares.
BROLT_HOT_ALIGNED(4096) inline const Elf32_Sym* lookup_list(const char* name, unsigned long hash, const Objlist* objlist,
                                    const Obj_Entry** defobj_out, bool in_plt)
    REQUIRES_SHARED(rtld_objlist_guard) {
  const Elf32_Sym* weak = nullptr;
  const Obj_Entry* weakobj = nullptr;
  for (const Objlist_Entry* e = objlist->sqh_first; e != nullptr; e = e->link.sqe_next) {
    const Elf32_Sym* sym = lookup_obj(name, hash, e->obj, in_plt);
    if (sym == nullptr) continue;
    if (!is_weak(sym)) {
      *defobj_out = e->obj;
      return sym;
    }
    if (weak == nullptr) {
      weak = sym;
      weakobj = e->obj;
    }
  }
  if (weak != nullptr) *defobj_out = weakobj;
  return weak;
}

// The members of every dependency graph that `refobj` belongs to; guard held.
inline void search_dags_held(const char* name, unsigned long hash, const Obj_Entry* refobj,
                             bool in_plt, const Elf32_Sym*& def, const Obj_Entry*& defobj)
    REQUIRES_SHARED(rtld_objlist_guard) {
  for (const Objlist_Entry* root = refobj->dldags.sqh_first;
       root != nullptr && still_searching(def); root = root->link.sqe_next) {
    const Obj_Entry* found_obj = nullptr;
    const Elf32_Sym* found = lookup_list(name, hash, &root->obj->dagmembers, &found_obj, in_plt);
    take_better(def, defobj, found, found_obj);
  }
}

}  // namespace

// ---------------------------------------------------------------- lookups

extern "C" unsigned long _rtld_elf_hash(const char* name) { return elf_hash(name); }

extern "C" void _rtld_filter_build(Obj_Entry* obj) {
  const bool complete = obj->buckets != nullptr && obj->nbuckets != 0 && obj->symtab != nullptr &&
                        obj->strtab != nullptr && obj->chains != nullptr && obj->nchains != 0;
  obj->lookup_plain = complete && obj != _rtld_objmain;
  if (obj->filter_slot != 0 || !obj->lookup_plain || obj->nchains < 2 ||
      obj->nchains > kObjFilterMaxSymbols)
    return;
  const uint32_t slot = take_filter_slot();
  if (slot == 0) return;
  uint32_t* words = obj_filters[slot];
  for (uint32_t w = 0; w < kObjFilterWords; ++w) words[w] = ~0u;
  // Every entry a chain walk can return.
  for (uint32_t i = 1; i < obj->nchains; ++i) {
    const Elf32_Sym& sym = obj->symtab[i];
    if (obj->strsize != 0 && sym.st_name >= obj->strsize) continue;
    // An undefined entry is only ever an answer as a function's address outside a PLT.
    if (sym.st_shndx == SHN_UNDEF && (sym.st_value == 0 || ELF32_ST_TYPE(sym.st_info) != STT_FUNC))
      continue;
    const uint32_t mixed = obj_filter_mix(elf_hash(obj->strtab + sym.st_name));
    words[obj_filter_word(mixed)] &= ~obj_filter_bits(mixed);
  }
  obj->filter_slot = slot;
}

extern "C" void _rtld_filter_release(Obj_Entry* obj) {
  const uint32_t slot = obj->filter_slot;
  if (slot == 0) return;
  obj->filter_slot = 0;
  __atomic_fetch_and(&obj_filter_used[slot / 32], ~(1u << (slot % 32)), __ATOMIC_RELEASE);
}

extern "C" const Elf32_Sym* _rtld_symlook_obj(const char* name, unsigned long hash,
                                              const Obj_Entry* obj, bool in_plt) {
  if (name == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "symbol", 132, "%s: invalid name pointer", "_rtld_symlook_obj");
    return nullptr;
  }
  if (obj == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "symbol", 137, "%s: invalid object pointer", "_rtld_symlook_obj");
    return nullptr;
  }
  if (obj->buckets == nullptr || obj->nbuckets == 0) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "symbol", 142, "no hash buckets found in %s",
             obj->path != nullptr ? obj->path : "");
    return nullptr;
  }
  if (obj->symtab == nullptr || obj->strtab == nullptr || obj->chains == nullptr) return nullptr;
  return lookup_obj(name, hash, obj, in_plt);
}

extern "C" const Elf32_Sym* _rtld_symlook_list(const char* name, unsigned long hash,
                                               const Objlist* objlist,
                                               const Obj_Entry** defobj_out, bool in_plt) {
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  return lookup_list(name, hash, objlist, defobj_out, in_plt);
}

namespace {

// A relocation's symbol name: its index and name offset checked; nullptr (with
// the message) when they name nothing or the name is blacklisted.
__attribute__((always_inline)) inline const char* symdef_name(unsigned long symnum,
                                                              const Obj_Entry* refobj,
                                                              const Elf32_Sym*& ref) {
  if (refobj->strtab == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "symbol", 251, "cannot find symbol for null name");
    return nullptr;
  }
  // The index comes from a relocation of the object: it must name a symbol
  // of its table, and that symbol a text of its string table.
  if (refobj->symtab == nullptr || symnum >= refobj->nchains) {
    RTLD_RECORD("symbol", 252, "symbol index %lu out of range in %s", symnum,
                refobj->path != nullptr ? refobj->path : "");
    return nullptr;
  }
  ref = &refobj->symtab[symnum];
  if (refobj->strsize != 0 && ref->st_name >= refobj->strsize) {
    RTLD_RECORD("symbol", 253, "symbol #%lu has no name inside the string table of %s", symnum,
                refobj->path != nullptr ? refobj->path : "");
    return nullptr;
  }
  const char* name = refobj->strtab + ref->st_name;

  if (_rtld_vtbl.sym_blacklist != nullptr && _rtld_vtbl.sym_blacklist(name) == 0) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "symbol", 257, "symbol %s is blacklisted", name);
    return nullptr;
  }
  return name;
}

// The search order for a relocation's symbol (index not 0); guard held.
__attribute__((always_inline)) inline void symdef_search(const char* name, unsigned long hash,
                                                         const Obj_Entry* refobj,
                                                         const Elf32_Sym* ref, bool in_plt,
                                                         const Elf32_Sym*& def,
                                                         const Obj_Entry*& defobj)
    REQUIRES_SHARED(rtld_objlist_guard) {
  if (refobj->symbolic) take_better(def, defobj, lookup_obj(name, hash, refobj, in_plt), refobj);
  const Objlist* lists[] = {&_rtld_list_main, &_rtld_list_global};
  for (const Objlist* list : lists) {
    if (!still_searching(def)) break;
    const Obj_Entry* found_obj = nullptr;
    const Elf32_Sym* found = lookup_list(name, hash, list, &found_obj, in_plt);
    take_better(def, defobj, found, found_obj);
  }
  if (still_searching(def)) search_dags_held(name, hash, refobj, in_plt, def, defobj);

  if (def == nullptr && is_weak(ref)) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "symbol", 326, "weak ref %s not found, set to zero", name);
    def = &_rtld_sym_zero;
    defobj = _rtld_objmain;
  }
}

// The answer after the search: an override, the definition, the section
// symbol itself, or nullptr with the message.
__attribute__((always_inline)) inline const Elf32_Sym* symdef_answer(
    unsigned long symnum, const Obj_Entry* refobj, const Elf32_Sym* ref, const char* name,
    const Elf32_Sym* def, const Obj_Entry* defobj, const Obj_Entry** defobj_out, bool in_plt) {
  if (const Elf32_Sym* o = find_override(refobj, name, def, defobj)) {
    *defobj_out = _rtld_objmain;
    return o;
  }
  if (def != nullptr) {
    *defobj_out = defobj;
    return def;
  }
  if (ELF32_ST_TYPE(ref->st_info) == STT_SECTION) {
    *defobj_out = refobj;
    return ref;
  }
  RTLD_RECORD("symbol", 350, "undefined symbol %s #%ld %s in %s", in_plt ? "PLT " : " ",
              static_cast<long>(symnum), name, refobj->path != nullptr ? refobj->path : "");
  return nullptr;
}

}  // namespace

extern "C" const Elf32_Sym* _rtld_find_symdef(unsigned long symnum, const Obj_Entry* refobj,
                                              const Obj_Entry** defobj_out, bool in_plt) {
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  return _rtld_find_symdef_held(symnum, refobj, defobj_out, in_plt);
}

extern "C" const Elf32_Sym* _rtld_find_symdef_held(unsigned long symnum, const Obj_Entry* refobj,
                                                   const Obj_Entry** defobj_out, bool in_plt) {
  const Elf32_Sym* ref = nullptr;
  const char* name = symdef_name(symnum, refobj, ref);
  if (name == nullptr) return nullptr;
  const unsigned long hash = elf_hash(name);
  const Elf32_Sym* def = nullptr;
  const Obj_Entry* defobj = nullptr;
  if (symnum == 0) {
    def = &_rtld_sym_zero;
    defobj = refobj;
  } else {
    symdef_search(name, hash, refobj, ref, in_plt, def, defobj);
  }
  return symdef_answer(symnum, refobj, ref, name, def, defobj, defobj_out, in_plt);
}

extern "C" const Elf32_Sym* _rtld_symlook_default(const char* name, unsigned long hash,
                                                  const Obj_Entry* refobj,
                                                  const Obj_Entry** defobj_out, bool in_plt) {
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Elf32_Sym* def = nullptr;
  const Obj_Entry* defobj = nullptr;

  if (refobj->symbolic) take_better(def, defobj, lookup_obj(name, hash, refobj, in_plt), refobj);
  if (still_searching(def)) {
    const Obj_Entry* found_obj = nullptr;
    const Elf32_Sym* found = lookup_list(name, hash, &_rtld_list_main, &found_obj, in_plt);
    take_better(def, defobj, found, found_obj);
  }
  if (still_searching(def)) search_dags_held(name, hash, refobj, in_plt, def, defobj);
  for (const Objlist_Entry* g = _rtld_list_global.sqh_first; g != nullptr && still_searching(def);
       g = g->link.sqe_next) {
    const Obj_Entry* found_obj = nullptr;
    const Elf32_Sym* found = lookup_list(name, hash, &g->obj->dagmembers, &found_obj, in_plt);
    take_better(def, defobj, found, found_obj);
  }

  if (def != nullptr) *defobj_out = defobj;
  return def;
}
