// The loader's locks: the loader lock, the initial-load gate, the object-list guard,
// the loading registry's and the link map's pool mutexes, the error text's spin lock.
// The lock order and what each one guards are stated in rtld_locks.h.
#include <shared_mutex>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_locks.h"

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

void rtld_unlock_loader(void) {
  if (loader_depth > 0 && --loader_depth == 0) sys_Mtxunlock(&dlmutex);
}

bool rtld_loader_held(void) { return loader_depth > 0; }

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
