// Loader state, error text, hook table, initialisation and address views.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

// The image's own dynamic section (absent in a program linked without one).
extern "C" Elf32_Dyn _DYNAMIC[] __attribute__((weak));

extern "C" {

Obj_Entry* _rtld_objlist = nullptr;
Obj_Entry** _rtld_objtail = &_rtld_objlist;
Obj_Entry _rtld_objself;
Obj_Entry* _rtld_objmain = nullptr;
Objlist _rtld_list_main = {nullptr, &_rtld_list_main.sqh_first};
Objlist _rtld_list_global = {nullptr, &_rtld_list_global.sqh_first};
Search_Path* _rtld_default_paths = nullptr;
int32_t _rtld_pagesz = 0;
bool _rtld_trust = false;
Elf32_Sym _rtld_sym_zero;
uint32_t _rtld_tls_max_index = 1;
uint32_t _rtld_tls_dtv_generation = 1;
struct r_debug _rtld_debug;
mmap_info dl_mmap_info;
const char default_message[] = "unknown error";
char* error_message = nullptr;

DL_vtbl _rtld_vtbl;
ObjLoading* list_obj_loading = nullptr;

}  // extern "C"

// Not exported: the recorded error text.
static char root_msg[128] GUARDED_BY(rtld_error_lock);

// The one-time flag of dlinitex_pie, and whether that first call succeeded.
static uint8_t init_once = 0;
bool rtld_initialised = false;

// ---------------------------------------------------------------- error text

extern "C" void _rtld_verror(const char* fmt, va_list ap) {
  char text[sizeof root_msg];
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);

  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  if (error_message != default_message) return;  // the first error stays; none before init
  rtld_memscpy(root_msg, sizeof root_msg - 1, text, static_cast<int32_t>(strnlen(text, 127)));
  root_msg[strnlen(text, 127)] = '\0';
  error_message = root_msg;
}

extern "C" void _rtld_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  _rtld_verror(fmt, ap);
  va_end(ap);
}

extern "C" void _rtld_error_clear(void) {
  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  error_message = const_cast<char*>(default_message);
}

extern "C" char* dlerror(void) {
  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  return error_message;
}
extern "C" char* __dlerror(void) { return dlerror(); }

// ---------------------------------------------------------------- hook table

namespace {

void set_file_defaults(DL_vtbl* t) {
  t->open = sys_dl_open;
  t->close = sys_dl_close;
  t->read = sys_dl_read;
  t->lseek = sys_dl_lseek;
  t->malloc = sys_dl_malloc;
  t->free = sys_dl_free;
  t->mmap = sys_dl_mmap;
  t->munmap = sys_dl_munmap;
  t->mprotect = sys_dl_mprotect;
}

template <typename... Slots>
bool all_set(Slots... slots) {
  return (... && (slots != nullptr));
}
template <typename... Slots>
bool all_null(Slots... slots) {
  return (... && (slots == nullptr));
}

}  // namespace

extern "C" int _rtld_set_vtbl(DL_vtbl* vtbl) {
  DL_vtbl next{};
  if (vtbl == nullptr) {
    set_file_defaults(&next);
    next.size = DL_VTBL_SIZE;
    _rtld_vtbl = next;
    return 1;
  }

  // size and msg are always present; every other slot is read only when the
  // declared size covers the last slot of its group.
  const int32_t size = vtbl->size;
  next.msg = vtbl->msg;
  if (size > 16) {
    if (!all_set(vtbl->verify_start, vtbl->verify_checkseg, vtbl->verify_stop) &&
        !all_null(vtbl->verify_start, vtbl->verify_checkseg, vtbl->verify_stop)) {
      RTLD_RECORD("rtld", 612, "If one verify fn ptr specified, all must be");
      return 0;
    }
    next.verify_start = vtbl->verify_start;
    next.verify_checkseg = vtbl->verify_checkseg;
    next.verify_stop = vtbl->verify_stop;
  }
  if (size > 124) next.sym_override = vtbl->sym_override;
  if (size > 128) next.sym_blacklist = vtbl->sym_blacklist;
  if (size > 76) {
    if (!all_set(vtbl->uimg_x_malloc, vtbl->uimg_x_free, vtbl->uimg_x_mprotect,
                 vtbl->uimg_w_malloc, vtbl->uimg_w_free, vtbl->uimg_w_mprotect) &&
        !all_null(vtbl->uimg_x_malloc, vtbl->uimg_x_free, vtbl->uimg_x_mprotect,
                  vtbl->uimg_w_malloc, vtbl->uimg_w_free, vtbl->uimg_w_mprotect)) {
      RTLD_RECORD("rtld", 638, "If one uimg fn ptr specified, all must be");
      return 0;
    }
    next.uimg_x_malloc = vtbl->uimg_x_malloc;
    next.uimg_x_free = vtbl->uimg_x_free;
    next.uimg_x_mprotect = vtbl->uimg_x_mprotect;
    next.uimg_w_malloc = vtbl->uimg_w_malloc;
    next.uimg_w_free = vtbl->uimg_w_free;
    next.uimg_w_mprotect = vtbl->uimg_w_mprotect;
  }
  if (size > 120 && vtbl->streamverify_init != nullptr) {
    if (!all_set(vtbl->streamverify_stream, vtbl->streamverify_finalize, vtbl->work_post,
                 vtbl->work_collect, vtbl->work_block, vtbl->work_unblock, vtbl->sem_init,
                 vtbl->sem_close, vtbl->sem_down, vtbl->sem_up)) {
      RTLD_RECORD("rtld", 665, "If one streaming hash fn ptr specified, all must be");
      return 0;
    }
    next.streamverify_init = vtbl->streamverify_init;
    next.streamverify_stream = vtbl->streamverify_stream;
    next.streamverify_finalize = vtbl->streamverify_finalize;
    next.work_post = vtbl->work_post;
    next.work_collect = vtbl->work_collect;
    next.work_block = vtbl->work_block;
    next.work_unblock = vtbl->work_unblock;
    next.sem_init = vtbl->sem_init;
    next.sem_close = vtbl->sem_close;
    next.sem_down = vtbl->sem_down;
    next.sem_up = vtbl->sem_up;
  }
  if (size > 140 && vtbl->ummap != nullptr) {
    if (!all_set(vtbl->umunmap, vtbl->umprotect)) {
      RTLD_RECORD("rtld", 688, "If one uimage map fn ptr specified, all must be");
      return 0;
    }
    next.ummap = vtbl->ummap;
    next.umunmap = vtbl->umunmap;
    next.umprotect = vtbl->umprotect;
  }
  set_file_defaults(&next);
  if (size > 52) {
    if (vtbl->open) next.open = vtbl->open;
    if (vtbl->close) next.close = vtbl->close;
    if (vtbl->read) next.read = vtbl->read;
    if (vtbl->lseek) next.lseek = vtbl->lseek;
    if (vtbl->malloc) next.malloc = vtbl->malloc;
    if (vtbl->free) next.free = vtbl->free;
    if (vtbl->mmap) next.mmap = vtbl->mmap;
    if (vtbl->munmap) next.munmap = vtbl->munmap;
    if (vtbl->mprotect) next.mprotect = vtbl->mprotect;
  }
  next.size = DL_VTBL_SIZE;
  _rtld_vtbl = next;
  return 1;
}

// ---------------------------------------------------------------- initialisation

namespace {

// Start-up: no other thread reaches the loader yet.
void build_self_record(void* base) NO_THREAD_SAFETY_ANALYSIS {
  Obj_Entry* self = &_rtld_objself;
  caddr_t b = static_cast<caddr_t>(base);
  self->path = const_cast<char*>("_rtld_anonymous");
  self->pathlen = 15;

  dl_mmap_info.va = 0;
  dl_mmap_info.mapbase_x = b;
  dl_mmap_info.mapbase_w = b;
  dl_mmap_info.mapsize = 0xFFFFFFFFu - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b));
  dl_mmap_info.munmap = nullptr;
  dl_mmap_info.mprotect = nullptr;
  self->mapbases = &dl_mmap_info;
  self->nmapbases = 1;
  self->segs = nullptr;
  self->nsegs = 0;
  self->dynamic = _DYNAMIC;
  self->dldags = {nullptr, &self->dldags.sqh_first};
  self->dagmembers = {nullptr, &self->dagmembers.sqh_first};
  self->tlsindex = 1;
  self->mainprog = 1;
  self->rtld = 1;
  _rtld_objmain = self;

  const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_START_));
  self->tlssize = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_END_)) - start;
  self->tlsinitsize = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_DATA_END_)) - start;
  self->tlsalign = 8;
  self->tlsinit = _rtld_elfva_to_sysva(self, start);
}

}  // namespace

// Runs once, before any other thread can reach the loader: it takes no locks.
extern "C" int dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base) NO_THREAD_SAFETY_ANALYSIS {
  if (init_once) return 1;
  init_once = 1;

  list_obj_loading = nullptr;
  rtld_init_locks();
  _rtld_error_clear();

  if (!_rtld_set_vtbl(vtbl)) return 0;
  if (_rtld_init_builtin(libc, libv) != 1) return 0;

  build_self_record(base);
  Obj_Entry* self = &_rtld_objself;
  (void)_rtld_digest_dynamic(self);
  (void)_rtld_relocate_plt_objects(self);
  int tls = _rtld_relocate_tls(self);
  if (tls != 0) RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 162, "ERROR: _rtld_relocate_tls returns: %d", tls);

  _rtld_add_paths(&_rtld_default_paths, ".");
  _rtld_debug.r_brk = _rtld_debug_state;
  _rtld_debug.r_state = RT_CONSISTENT;
  _rtld_pagesz = 4096;

  _rtld_objlist = self;
  _rtld_objtail = &self->next;
  _rtld_linkmap_add(self);

  self->refcount = 1;
  self->mainref = 1;
  (void)_rtld_objlist_add(&_rtld_list_main, self);

  _rtld_sym_zero.st_info = 0x10;
  _rtld_sym_zero.st_shndx = 0xFFF1;
  _rtld_sym_zero.st_value = 0u - static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(self->mapbases[0].mapbase_x));

  rtld_initialised = true;
  _rtld_debug_state();
  return 1;
}

extern "C" int dlinit(int libc, char** libv) { return dlinitex_pie(libc, libv, nullptr, nullptr); }
extern "C" int dlinitex(int libc, char** libv, DL_vtbl* vtbl) {
  return dlinitex_pie(libc, libv, vtbl, nullptr);
}
extern "C" int __dlinit(int libc, char** libv) { return dlinit(libc, libv); }
extern "C" int __dlinitex(int libc, char** libv, DL_vtbl* vtbl) { return dlinitex(libc, libv, vtbl); }
extern "C" int __dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base) {
  return dlinitex_pie(libc, libv, vtbl, base);
}

// Runs after every other thread has left the loader: it takes no locks.
extern "C" void dldeinit(void) NO_THREAD_SAFETY_ANALYSIS {
  _rtld_deinit_builtin();
  for (ObjLoading* e = list_obj_loading; e != nullptr;) {
    ObjLoading* next = e->next;
    RTLD_FREE(e->name, "rtld", 576);
    RTLD_FREE(e, "rtld", 577);
    e = next;
  }
  list_obj_loading = nullptr;
  rtld_destroy_locks();
  rtld_initialised = false;
}

extern "C" void __dldeinit(void) { dldeinit(); }

// ---------------------------------------------------------------- address views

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

// ---------------------------------------------------------------- loading registry

extern "C" ObjLoading* _rtld_add_loading_lib(const char* name) {
  ScopedLock<PoolMutex> lock(rtld_registry_lock);
  for (ObjLoading* e = list_obj_loading; e != nullptr; e = e->next) {
    if (strcmp(e->name, name) == 0) {
      ++e->refcount;
      return e;
    }
  }
  auto* entry = static_cast<ObjLoading*>(rtld_malloc(sizeof(ObjLoading)));
  if (entry == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 407, "load library addition failed %s", name);
    return nullptr;
  }
  memset(entry, 0, sizeof *entry);
  sys_Mtxinit(&entry->mutex);
  const size_t len = strlen(name);
  entry->name = static_cast<char*>(rtld_malloc(len + 1));
  if (entry->name == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 404, "Objloading is invalid,load library addition failed %s ", name);
    sys_Mtxdst(&entry->mutex);
    RTLD_FREE(entry, "rtld", 363);
    return nullptr;
  }
  memset(entry->name, 0, len + 1);
  memcpy(entry->name, name, len);
  entry->refcount = 1;
  entry->next = list_obj_loading;
  list_obj_loading = entry;
  return entry;
}

extern "C" int _rtld_remove_loading_lib(const char* name) {
  ScopedLock<PoolMutex> lock(rtld_registry_lock);
  for (ObjLoading** link = &list_obj_loading; *link != nullptr; link = &(*link)->next) {
    ObjLoading* e = *link;
    if (strcmp(e->name, name) != 0) continue;
    if (--e->refcount == 0) {
      *link = e->next;
      sys_Mtxdst(&e->mutex);
      RTLD_FREE(e->name, "rtld", 362);
      RTLD_FREE(e, "rtld", 363);
    }
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------- opening

namespace {

// An open or close on a thread that already holds the loader lock (from an
// initialiser, a finaliser or inside loader_lock) would wait for itself.
bool refuse_reentry(const char* what) {
  if (!rtld_loader_lock.held()) return false;
  RTLD_RECORD("rtld", 760, "%s called from an initialiser, a finaliser or under loader_lock", what);
  return true;
}

void discard_failed_load() REQUIRES_LOADER;

}  // namespace

namespace {

// The open itself, under the caller's per-name lock and loader lock. On failure
// whatever this open mapped is let go again.
Obj_Entry* open_locked(const char* name, const char* buf, int len, int flags) REQUIRES_LOADER {
  _rtld_error_clear();
  Obj_Entry* obj = _rtld_load_library(name, _rtld_objmain, buf, len, flags);
  bool ok = false;
  if (obj != nullptr) {
    ok = true;
    // Set only on objects this open mapped (it holds the gate), so every
    // object from here to the end of the list is this open's own.
    if (obj->so_initial_load != 0) {
      ok = _rtld_load_needed_objects(obj, flags) == 0;
      if (ok) {
        _rtld_init_dag1(obj, obj);
        ok = _rtld_relocate_objects(obj, (flags & 3) == RTLD_NOW) == 0;
      }
      if (ok) {
        _rtld_call_init_functions(obj);
        for (Obj_Entry* o = obj; o != nullptr; o = o->next) o->so_initial_load = 0;
      }
    } else if (!obj->mainref && _rtld_objlist_find(&obj->dldags, obj) == nullptr) {
      // Loaded earlier as a dependency: the object gets a graph of its own, so
      // that closing whatever loaded it leaves its references bindable.
      _rtld_init_dag1(obj, obj);
    }
  }
  if (ok) {
    // dlsym and dlinfo read the count under the list guard alone.
    ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
    ++obj->dl_refcount;
    return obj;
  }
  RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 796, "Error: %s failed for %s (flags %d)", "dlopen_ex", name, flags);
  if (obj != nullptr) _rtld_unload_object(obj, false);
  discard_failed_load();
  return nullptr;
}

}  // namespace

extern "C" void* dlopen_ex(const char* name, const char* buf, int len, int flags) {
  ObjLoading* entry = nullptr;

  if (!rtld_initialised) return nullptr;
  if (name == nullptr) {
    RTLD_RECORD("rtld", 766, "Must supply a name when loading a module");
  } else if (refuse_reentry("dlopen")) {
  } else if ((entry = _rtld_add_loading_lib(name)) == nullptr) {
    RTLD_RECORD("rtld", 769, "Failed to add loading library to list %s", name);
  } else {
    Obj_Entry* obj;
    {
      PoolMutex name_lock(&entry->mutex);
      ScopedLock<PoolMutex> one_open(name_lock);
      rtld_loader_lock.lock();
      obj = open_locked(name, buf, len, flags);
      rtld_loader_lock.unlock();
      rtld_load_gate.release();
    }
    _rtld_remove_loading_lib(name);
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 815, "dlopen %s return obj %x", name,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj)));
    return obj;
  }

  RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 796, "Error: %s failed for %s (flags %d)", "dlopen_ex", name ? name : "", flags);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 815, "dlopen %s return obj %x", name ? name : "", 0u);
  return nullptr;
}

extern "C" void* dlopen(const char* name, int flags) { return dlopen_ex(name, nullptr, 0, flags); }
extern "C" void* dlopenbuf(const char* name, const char* buf, int len, int flags) {
  return dlopen_ex(name, buf, len, flags);
}
extern "C" void* __dlopen(const char* name, int flags) { return dlopen(name, flags); }
extern "C" void* __dlopenbuf(const char* name, const char* buf, int len, int flags) {
  return dlopenbuf(name, buf, len, flags);
}

// ---------------------------------------------------------------- closing

extern "C" Obj_Entry* _rtld_dlcheck(void* handle) {
  {
    // dlsym and dlinfo check without the loader lock while dlclose may unlink.
    ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
    for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next)
      if (obj == handle && obj->dl_refcount != 0) return obj;
  }
  RTLD_RECORD("rtld", 206, "invalid shared object handle %p", handle);
  return nullptr;
}

namespace {

void unref_dag(Obj_Entry* obj) REQUIRES(rtld_loader_lock) {
  if (obj->refcount == 0) return;
  if (--obj->refcount != 0) return;
  for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) unref_dag(n->obj);
}

// The reference that pending thread-exit destructors took on an object that
// nothing else referenced (kept in the otherwise unused tls_done bit).
bool holds_dtor_reference(const Obj_Entry* obj) REQUIRES(rtld_loader_lock) { return obj->tls_done != 0; }

// Only destructors keep it: nothing has it open or needs it.
bool kept_only_by_destructors(const Obj_Entry* obj) REQUIRES(rtld_loader_lock) {
  return obj->cxa_refcount > 0 &&
         (obj->refcount == 0 || (obj->refcount == 1 && holds_dtor_reference(obj)));
}

// Objects with pending destructors, and everything they need: their
// destructors may still call into those libraries.
void collect_kept(Obj_Entry* obj, std::vector<const Obj_Entry*>& kept) {
  for (const Obj_Entry* k : kept)
    if (k == obj) return;
  kept.push_back(obj);
  for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) collect_kept(n->obj, kept);
}

bool is_kept(const std::vector<const Obj_Entry*>& kept, const Obj_Entry* obj) {
  for (const Obj_Entry* k : kept)
    if (k == obj) return true;
  return false;
}

// Takes an object that nobody may find or search any more off every list that
// lookups walk.
void delist(Obj_Entry* obj) REQUIRES_LOADER {
  ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
  if (obj->globalref) {
    obj->globalref = 0;
    _rtld_objlist_remove(&_rtld_list_global, obj);
  }
  if (obj->mainref) {
    obj->mainref = 0;
    _rtld_objlist_remove(&_rtld_list_main, obj);
  }
}

// Frees every object that nothing references and no pending destructor needs.
// Objects kept for destructors do not stop the sweep: whatever lies behind
// them is freed as well, so no finalised or failed object stays findable.
void sweep() REQUIRES_LOADER {
  std::vector<const Obj_Entry*> kept;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    if (obj->cxa_refcount > 0) collect_kept(obj, kept);

  Obj_Entry** link = &_rtld_objlist->next;
  while (*link != nullptr) {
    Obj_Entry* obj = *link;
    if (obj->refcount == 0 && !is_kept(kept, obj)) {
      RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 325, "unloading %s", obj->path);
      {
        ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
        _rtld_objlist_remove(&_rtld_list_global, obj);
        _rtld_objlist_remove(&_rtld_list_main, obj);
        // Graph lists of other objects may still name this one, as member or root.
        for (Obj_Entry* other = _rtld_objlist; other != nullptr; other = other->next) {
          if (other == obj) continue;
          _rtld_objlist_remove(&other->dagmembers, obj);
          _rtld_objlist_remove(&other->dldags, obj);
        }
        *link = obj->next;
        if (_rtld_objtail == &obj->next) _rtld_objtail = link;
      }
      _rtld_linkmap_delete(obj);
      rtld_tls_release_module(obj);
      _rtld_obj_free(obj);
      continue;
    }
    if (kept_only_by_destructors(obj)) {
      _rtld_error("TLS dtor reference, library is retained\n");
      RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 334, "TLS_DTOR: requires retaining %s", obj->path);
    }
    // Closed but kept for destructors: no new lookup may bind to it.
    if (obj->refcount == 0 || kept_only_by_destructors(obj)) delist(obj);
    link = &obj->next;
  }
  // A retained object binds through a graph of its own (its libraries are off
  // the global and main lists now): recorded after every kept object is delisted,
  // so that former main-list members join it.
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    if (kept_only_by_destructors(obj) && _rtld_objlist_find(&obj->dldags, obj) == nullptr)
      _rtld_init_dag1(obj, obj);
  ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
  Obj_Entry** tail = &_rtld_objlist->next;
  while (*tail != nullptr) tail = &(*tail)->next;
  _rtld_objtail = tail;
}

bool on(const std::vector<const Obj_Entry*>& objs, const Obj_Entry* obj) {
  for (const Obj_Entry* o : objs)
    if (o == obj) return true;
  return false;
}

void mark_reachable(const Obj_Entry* obj, std::vector<const Obj_Entry*>& reached) {
  if (on(reached, obj)) return;
  reached.push_back(obj);
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) mark_reachable(n->obj, reached);
}

// Objects still referenced only from objects that nothing outside references
// (dependency cycles, an object that needs itself) lose those references: a
// reference from such an object is dropped, and the object's own count goes to
// 0. Reachable is what an open handle, pending destructors, an open in progress
// or the image needs. True when some object was let go.
bool release_unreachable() REQUIRES_LOADER {
  std::vector<const Obj_Entry*> reached;
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next)
    if (obj == _rtld_objlist || obj->dl_refcount > 0 || obj->cxa_refcount > 0 || obj->so_initial_load != 0)
      mark_reachable(obj, reached);
  bool released = false;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) {
    if (obj->refcount == 0 || on(reached, obj)) continue;
    for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
      if (n->obj != nullptr && n->obj->refcount > 0 && on(reached, n->obj)) --n->obj->refcount;
    obj->refcount = 0;
    released = true;
  }
  return released;
}

// After a failed open: objects of that open that a dependency cycle still
// references (their own references to each other) are let go as well, so that
// no half-loaded object stays listed and findable.
void discard_failed_load() REQUIRES_LOADER {
  // Without the gate, objects in their initial load belong to another open.
  if (!rtld_load_gate.held()) return;
  bool leftovers = false;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) {
    if (obj->so_initial_load == 0 || obj->refcount == 0) continue;
    obj->refcount = 1;
    unref_dag(obj);
    leftovers = true;
  }
  if (leftovers) sweep();
}

}  // namespace

extern "C" void _rtld_unload_object(Obj_Entry* root, bool do_fini_funcs) {
  if (root == nullptr) {
    RTLD_RECORD("rtld", 289, "invalid root passed to unload object");
    return;
  }
  unref_dag(root);
  if (root->refcount > 0 && root->dl_refcount > 0) return;
  // Without an open handle, the root or what it needed may be left in a cycle
  // of objects that only keep each other referenced.
  const bool released = release_unreachable();
  if (root->refcount > 0 && !released) return;

  if (do_fini_funcs) {
    // At most once per object, and never for one whose initialiser has not run;
    // each before the libraries it needs (the reverse of the initialisers'
    // order), else in the order of first mapping.
    std::vector<Obj_Entry*> due;
    for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
      if (obj->refcount == 0 && obj->so_initial_load == 0 && !rtld_finalised(obj))
        due.insert(due.begin(), obj);
    rtld_dependency_order(due);
    for (auto it = due.rbegin(); it != due.rend(); ++it) {
      Obj_Entry* obj = *it;
      rtld_mark_finalised(obj);
      if (obj->fini != nullptr) obj->fini();
    }
  }
  if (root->refcount == 0) {
    ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
    // A root kept for pending destructors keeps its graph to bind through; it
    // goes when the object is freed.
    if (root->cxa_refcount == 0)
      for (Objlist_Entry* e = root->dagmembers.sqh_first; e != nullptr; e = e->link.sqe_next)
        _rtld_objlist_remove(&e->obj->dldags, root);
    if (root->globalref) {
      root->globalref = 0;
      _rtld_objlist_remove(&_rtld_list_global, root);
    }
  }
  sweep();
}

extern "C" int dlclose(void* handle) {
  if (!rtld_initialised) return -1;
  if (refuse_reentry("dlclose")) return -1;
  rtld_loader_lock.lock();
  Obj_Entry* obj = _rtld_dlcheck(handle);
  if (obj == nullptr) {
    rtld_loader_lock.unlock();
    RTLD_RECORD("rtld", 426, "dlclose passed bad handle %p", handle);
    return -1;
  }
  {
    // dlsym and dlinfo read the count under the list guard alone.
    ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
    --obj->dl_refcount;
  }
  _rtld_unload_object(obj, true);
  rtld_loader_lock.unlock();
  return 0;
}

extern "C" int __dlclose(void* handle) { return dlclose(handle); }

extern "C" void __dl_cxa_refcount(void* addr, ssize_t delta) {
  // The runtime reports every thread-exit destructor, also those the image registers
  // before dlinit; there is no loader lock yet and no loaded object to count.
  if (!rtld_initialised || delta == 0) return;
  if (delta != 1 && delta != -1) {
    _rtld_error("Reference count input error, delta out of range");
    return;
  }
  // An initialiser or finaliser that registers a thread-exit destructor runs
  // under this thread's own hold of the loader lock: count without locking.
  const bool nested = rtld_loader_lock.held();
  rtld_loader_lock.lock();
  Obj_Entry* obj = _rtld_obj_from_addr(addr);
  if (obj == nullptr) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 1277, "TLS_DTOR: %s No object", "__dl_cxa_refcount");
  } else if (delta == 1 && static_cast<uint32_t>(obj->cxa_refcount) == 0xFFFFFFFFu) {
    _rtld_error("Reference count overflow");
  } else if (delta == -1 && obj->cxa_refcount == 0) {
    _rtld_error("Reference count underflow");
  } else {
    obj->cxa_refcount = static_cast<int32_t>(static_cast<uint32_t>(obj->cxa_refcount) + static_cast<uint32_t>(delta));
    if (obj->refcount == 0) {
      obj->refcount = 1;
      obj->tls_done = 1;  // this reference belongs to the pending destructors
    }
    if (obj->cxa_refcount == 0 && holds_dtor_reference(obj)) {
      obj->tls_done = 0;
      // Nested, an unload would change the lists under the walk that holds the
      // lock; the next sweep frees the object instead.
      if (--obj->refcount == 0 && !nested) _rtld_unload_object(obj, true);
    }
  }
  rtld_loader_lock.unlock();
}

// ---------------------------------------------------------------- object information

namespace {
bool special_handle(const void* h) {
  const auto v = reinterpret_cast<intptr_t>(h);
  return v == 0 || v == -1 || v == -2 || v == -3;
}
}  // namespace

extern "C" void visit_dag(const Objlist* objlist, int (*pfn)(const Obj_Entry*, void*), void* ctx) {
  for (const Objlist_Entry* e = objlist->sqh_first; e != nullptr; e = e->link.sqe_next)
    if (pfn(e->obj, ctx) != 0) return;
}

extern "C" void* get_module_load_address(void* handle) {
  for (const struct link_map* l = _rtld_debug.r_map; l != nullptr; l = l->l_next) {
    if (l->l_obj != handle) continue;
    if (l->l_obj->nmapbases == 1) return l->l_addr;
    RTLD_RECORD("rtld", 485, "can't calc load address, elf split into multiple blocks");
    return nullptr;
  }
  return nullptr;
}

extern "C" int get_module_load_size(void* handle) {
  uint32_t total = 0;
  for (const struct link_map* l = _rtld_debug.r_map; l != nullptr; l = l->l_next)
    if (l->l_obj == handle)
      for (int32_t i = 0; i < l->l_obj->nmapbases; ++i) total += l->l_obj->mapbases[i].mapsize;
  return static_cast<int>(total);
}

extern "C" int dlinfo(void* handle, int request, void* p) {
  if (p == nullptr) {
    RTLD_RECORD("rtld", 505, "NULL output pointer in dlinfo");
    return -1;
  }
  // Before initialisation there is no object and no link-map lock to take.
  if (!rtld_initialised) return -1;
  int* out = static_cast<int*>(p);
  switch (request) {
    case 1:
    case 2: {
      if (special_handle(handle)) {
        *out = 0;
        return 0;
      }
      // The object and its graph list must not be unlinked or freed while read.
      ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
      Obj_Entry* obj = _rtld_dlcheck(handle);
      if (obj == nullptr) return -1;
      if (request == 1) {
        *out = obj->uimg;
        return 0;
      }
      visit_dag(
          &obj->dagmembers,
          [](const Obj_Entry* member, void* ctx) {
            if (member->uimg == 0) return 0;
            *static_cast<int*>(ctx) = member->uimg;
            return 1;
          },
          out);
      return 0;
    }
    case 3:
    case 4: {
      // The link map and the records it names stay put while they are walked.
      ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
      ScopedLock<PoolMutex> link_lock(rtld_linkmap_lock);
      *out = request == 3 ? static_cast<int>(reinterpret_cast<uintptr_t>(get_module_load_address(handle)))
                          : get_module_load_size(handle);
      return *out == 0 ? -1 : 0;
    }
    default:
      RTLD_RECORD("rtld", 560, "unrecognized request");
      return -1;
  }
}

extern "C" int __dlinfo(void* handle, int request, void* p) { return dlinfo(handle, request, p); }
