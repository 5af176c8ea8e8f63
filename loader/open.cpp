// Opening: dlopen and its variants, from the per-name lock to the initialisers.
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

// An open or close on a thread that already holds the loader lock (from an
// initialiser, a finaliser or inside loader_lock) would wait for itself.
bool rtld_refuse_reentry(const char* what) {
  if (!rtld_loader_lock.held()) return false;
  RTLD_RECORD("rtld", 760, "%s called from an initialiser, a finaliser or under loader_lock", what);
  return true;
}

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
        rtld_mark_dependencies(obj);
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
  rtld_discard_failed_load();
  return nullptr;
}

}  // namespace

extern "C" void* dlopen_ex(const char* name, const char* buf, int len, int flags) {
  ObjLoading* entry = nullptr;

  if (!rtld_initialised) return nullptr;
  if (name == nullptr) {
    RTLD_RECORD("rtld", 766, "Must supply a name when loading a module");
  } else if (rtld_refuse_reentry("dlopen")) {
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
