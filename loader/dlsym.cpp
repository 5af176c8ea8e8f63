// Symbol queries for code outside the loader: dlsym (open handles and the four
// special handles), brisco_dlsym (unchecked record) and dladdr.
#include "code_layout.h"
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

const uintptr_t kHandleSelf = 0;
const uintptr_t kHandleNext = static_cast<uintptr_t>(-1);
const uintptr_t kHandleDefault = static_cast<uintptr_t>(-2);
const uintptr_t kHandleSelfThenNext = static_cast<uintptr_t>(-3);

bool is_special(uintptr_t h) {
  return h == kHandleSelf || h == kHandleNext || h == kHandleDefault || h == kHandleSelfThenNext;
}

// The first direct dependency of `caller` that defines the name.
const Elf32_Sym* search_needed(const char* name, unsigned long hash, const Obj_Entry* caller,
                               const Obj_Entry** defobj) {
  for (const Needed_Entry* n = caller->needed; n != nullptr; n = n->next) {
    if (n->obj == nullptr) continue;  // builtin names and libraries not loaded
    if (const Elf32_Sym* sym = _rtld_symlook_obj(name, hash, n->obj, false)) {
      *defobj = n->obj;
      return sym;
    }
  }
  return nullptr;
}

const Elf32_Sym* search_special(uintptr_t h, const char* name, unsigned long hash,
                                const Obj_Entry* caller, const Obj_Entry** defobj) {
  if (h == kHandleSelf || h == kHandleSelfThenNext) {
    if (const Elf32_Sym* sym = _rtld_symlook_obj(name, hash, caller, false)) {
      *defobj = caller;
      return sym;
    }
    if (h == kHandleSelf) return nullptr;
  }
  if (h == kHandleDefault) return _rtld_symlook_default(name, hash, caller, defobj, false);
  return search_needed(name, hash, caller, defobj);
}

// The object itself, or for the main program the whole main list.
const Elf32_Sym* search_handle(const char* name, unsigned long hash, const Obj_Entry* obj,
                               const Obj_Entry** defobj) {
  if (obj->mainprog) return _rtld_symlook_list(name, hash, &_rtld_list_main, defobj, false);
  const Elf32_Sym* sym = _rtld_symlook_obj(name, hash, obj, false);
  if (sym != nullptr) *defobj = obj;
  return sym;
}

// Address of a found definition: the calling thread's instance for TLS.
void* definition_address(const Elf32_Sym* def, const Obj_Entry* defobj) {
  if (ELF32_ST_TYPE(def->st_info) == STT_TLS) {
    tlsinfo ti = {defobj->tlsindex, def->st_value};
    return __tls_get_addr(&ti);
  }
  return _rtld_elfva_to_sysva(defobj, def->st_value);
}

bool blocked(const char* name) {
  return _rtld_vtbl.sym_blacklist != nullptr && _rtld_vtbl.sym_blacklist(name) == 0;
}

// In an aligned block of its own: never across two pages of code.
__attribute__((noinline)) BROLT_HOT_ALIGNED(1024) void* dlsym_for(void* handle, const char* name, const void* caller_pc) {
  if (name == nullptr) {
    RTLD_RECORD("rtld", 874, "invalid name passed to dlsym");
    return nullptr;
  }
  const unsigned long hash = _rtld_elf_hash(name);
  if (blocked(name)) {
    RTLD_RECORD("rtld", 884, "symbol %s is blacklisted", name);
    return nullptr;
  }

  // Objects must stay listed while they are searched.
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const auto h = reinterpret_cast<uintptr_t>(handle);
  const Elf32_Sym* def = nullptr;
  const Obj_Entry* defobj = nullptr;
  if (is_special(h)) {
    const Obj_Entry* caller = _rtld_obj_from_addr(caller_pc);
    if (caller == nullptr) {
      RTLD_RECORD("rtld", 896, "cannot determine caller's shared object");
      return nullptr;
    }
    def = search_special(h, name, hash, caller, &defobj);
  } else {
    const Obj_Entry* obj = _rtld_dlcheck(handle);
    if (obj == nullptr) return nullptr;
    def = search_handle(name, hash, obj, &defobj);
  }
  if (def == nullptr) {
    RTLD_RECORD("rtld", 975, "Undefined symbol \"%s\"", name);
    return nullptr;
  }
  return definition_address(def, defobj);
}

}  // namespace

extern "C" void* __dlsym(void* handle, const char* name) {
  return dlsym_for(handle, name, __builtin_return_address(0));
}

// After the lookup's aligned block, not at its start: there the entry shared a slot of
// the simulator's jump cache with the read lock that the lookup takes.
extern "C" void* dlsym(void* handle, const char* name) {
  return dlsym_for(handle, name, __builtin_return_address(0));
}

extern "C" void* brisco_dlsym(void* handle, const char* name) {
  if (name == nullptr) {
    RTLD_RECORD("rtld", 988, "invalid name passed to dlsym");
    return nullptr;
  }
  const unsigned long hash = _rtld_elf_hash(name);
  if (blocked(name)) {
    RTLD_RECORD("rtld", 998, "symbol %s is blacklisted", name);
    return nullptr;
  }
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Obj_Entry* defobj = nullptr;
  const Elf32_Sym* def = search_handle(name, hash, static_cast<const Obj_Entry*>(handle), &defobj);
  if (def == nullptr) {
    RTLD_RECORD("rtld", 1027, "Undefined symbol \"%s\"", name);
    return nullptr;
  }
  return definition_address(def, defobj);
}

extern "C" int dladdr(const void* addr, Dl_info* info) {
  if (addr == nullptr || info == nullptr) {
    RTLD_RECORD("rtld", 1042, "NULL shared object address or info");
    return 0;
  }
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Obj_Entry* obj = _rtld_obj_from_addr(addr);
  if (obj == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 1048, "%s: _rtld_obj_from_addr failed 0x%x", "dladdr",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)));
    RTLD_RECORD("rtld", 1049, "no shared object contains address");
    return 0;
  }

  info->dli_fname = obj->path;
  info->dli_fbase = rtld_first_base(obj);
  info->dli_sname = nullptr;
  info->dli_saddr = nullptr;

  const auto target = reinterpret_cast<uintptr_t>(addr);
  for (uint32_t i = 0; obj->symtab != nullptr && obj->strtab != nullptr && i < obj->nchains; ++i) {
    const Elf32_Sym* sym = &obj->symtab[i];
    if (sym->st_shndx == SHN_UNDEF || sym->st_shndx == SHN_COMMON) continue;
    // A name offset past the string table names nothing that can be handed out.
    if (obj->strsize != 0 && sym->st_name >= obj->strsize) continue;
    // A symbol outside the object names nothing in it; asking records nothing.
    const auto where = reinterpret_cast<uintptr_t>(rtld_elfva_to_sysva_quiet(obj, sym->st_value));
    if (where == 0 || where > target) continue;
    if (where < reinterpret_cast<uintptr_t>(info->dli_saddr)) continue;
    info->dli_saddr = reinterpret_cast<void*>(where);
    info->dli_sname = obj->strtab + sym->st_name;
    if (where == target && sym->st_info > 15) break;
  }
  return 1;
}

extern "C" int __dladdr(const void* addr, Dl_info* info) { return dladdr(addr, info); }
