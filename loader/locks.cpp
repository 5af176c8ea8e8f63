// The loader's locks: the loader lock, the initial-load gate, the object-list guard,
// the loading registry (per-name locks) and its pool mutex, the link map's pool
// mutex, the error text's spin lock.
// The lock order and what each one guards are stated in rtld_locks.h.
#include <string.h>

#include <shared_mutex>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_locks.h"
#include "rtld_log.h"

extern "C" {
sys_mtx_t dlmutex;
sys_mtx_t dlmtmutex;
sys_mtx_t dllinkmutex;
}

ObjlistGuard rtld_objlist_guard;
LoaderLock rtld_loader_lock;
LoadGate rtld_load_gate;
PoolMutex rtld_registry_lock(&dlmtmutex);
PoolMutex rtld_linkmap_lock(&dllinkmutex);
ErrorTextLock rtld_error_lock;

namespace {

// The initial-load gate's mutex.
sys_mtx_t dlloadmutex;

}  // namespace

void rtld_init_locks(void) {
  sys_Mtxinit(&dlmutex);
  sys_Mtxinit(&dlloadmutex);
  sys_Mtxinit(&dlmtmutex);
  sys_Mtxinit(&dllinkmutex);
}

void rtld_destroy_locks(void) {
  sys_Mtxdst(&dlmutex);
  sys_Mtxdst(&dlloadmutex);
  sys_Mtxdst(&dlmtmutex);
  sys_Mtxdst(&dllinkmutex);
}

// ---------------------------------------------------------------- object-list guard

namespace {

std::shared_mutex objlist_guard;
thread_local int guard_read_depth = 0;
thread_local int guard_write_depth = 0;

}  // namespace

extern "C" void rtld_objlist_read_lock(void) {
  // Nested holds and the writer's own lookups must not wait on themselves.
  if (guard_write_depth > 0 || guard_read_depth++ > 0) return;
  objlist_guard.lock_shared();
}

extern "C" void rtld_objlist_read_unlock(void) {
  if (guard_write_depth > 0 || --guard_read_depth > 0) return;
  objlist_guard.unlock_shared();
}

extern "C" void rtld_objlist_write_lock(void) {
  if (guard_write_depth++ > 0) return;
  objlist_guard.lock();
}

extern "C" void rtld_objlist_write_unlock(void) {
  if (--guard_write_depth > 0) return;
  objlist_guard.unlock();
}

// ---------------------------------------------------------------- loader lock and gate

namespace {

// Holds of the loader lock by this thread. Initialisers and finalisers run under
// it, and the pool mutex is not recursive: what they call must see the hold.
thread_local int loader_depth = 0;
// loader_lock calls of this thread that loader_unlock has not matched yet.
thread_local int exported_depth = 0;

// Whether this thread has the initial-load gate.
thread_local bool load_gate_mine = false;

}  // namespace

void rtld_lock_loader(void) {
  if (loader_depth++ == 0) sys_Mtxlock(&dlmutex);
}

bool rtld_try_lock_loader(void) {
  if (loader_depth > 0) {
    ++loader_depth;
    return true;
  }
  if (sys_Mtxtrylock(&dlmutex) == 0) return false;
  loader_depth = 1;
  return true;
}

// The primitive under the capability: the analysis cannot see that depth 1 is a hold.
void rtld_unlock_loader(void) NO_THREAD_SAFETY_ANALYSIS {
  if (loader_depth == 0) return;
  // The outermost hold settles the reports that threads queued while it held the lock.
  if (loader_depth == 1 && rtld_destructor_reports_waiting()) rtld_settle_destructor_reports(false);
  if (--loader_depth == 0) {
    sys_Mtxunlock(&dlmutex);
    // One queued after the settling, while this thread still held the lock: settled
    // here, or by whoever holds the lock now, at its release.
    if (rtld_destructor_reports_waiting() && rtld_try_lock_loader()) rtld_unlock_loader();
  }
}

bool rtld_loader_held(void) { return loader_depth > 0; }

extern "C" int rtld_loader_held_by_caller(void) { return rtld_loader_held(); }

void rtld_drop_loader(void) { sys_Mtxunlock(&dlmutex); }
void rtld_retake_loader(void) { sys_Mtxlock(&dlmutex); }

bool rtld_load_gate_held(void) { return load_gate_mine; }

void rtld_take_load_gate(void) {
  if (load_gate_mine) return;
  rtld_drop_loader();  // lock order: gate before the loader lock
  sys_Mtxlock(&dlloadmutex);
  load_gate_mine = true;
  rtld_retake_loader();
}

void rtld_release_load_gate(void) {
  if (!load_gate_mine) return;
  load_gate_mine = false;
  sys_Mtxunlock(&dlloadmutex);
}

extern "C" void loader_lock(void) {
  ++exported_depth;
  rtld_loader_lock.lock();
}

// Conditional through a counter, which the analysis cannot follow.
extern "C" void loader_unlock(void) NO_THREAD_SAFETY_ANALYSIS {
  // Only this thread's own loader_lock calls can be undone: an unmatched unlock
  // from an initialiser must not release the open that runs it.
  if (exported_depth == 0) return;
  --exported_depth;
  rtld_loader_lock.unlock();
}

// ---------------------------------------------------------------- loading registry

// One entry, and so one per-name lock, per name being opened.
extern "C" ObjLoading* _rtld_add_loading_lib(const char* name) {
  ScopedLock<PoolMutex> lock(rtld_registry_lock);
  for (ObjLoading* e = list_obj_loading; e != nullptr; e = e->next) {
    if (rtld_same_text(e->name, name)) {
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
    if (!rtld_same_text(e->name, name)) continue;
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
