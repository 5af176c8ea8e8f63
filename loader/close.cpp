// Closing: dlclose, the unload of an object and of what only it needed (finalisers
// first), the sweep that frees unreferenced objects, and the reference count of
// pending thread-exit destructors.

#include <atomic>

#include "code_layout.h"
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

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
  // What its bindings kept loaded goes with it, as what it needs does.
  for (const Binding_Ref* r = rtld_bindings_of(obj); r != nullptr; r = r->next)
    if (r->counted != 0) unref_dag(r->obj);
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
void collect_kept(Obj_Entry* obj, WorkList<const Obj_Entry*>& kept) {
  for (const Obj_Entry* k : kept)
    if (k == obj) return;
  kept.push_back(obj);
  for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) collect_kept(n->obj, kept);
  for (const Binding_Ref* r = rtld_bindings_of(obj); r != nullptr; r = r->next) collect_kept(r->obj, kept);
}

bool is_kept(const WorkList<const Obj_Entry*>& kept, const Obj_Entry* obj) {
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

// Once the program ends nothing is mapped out or freed; what a failed open left
// (unreferenced, never initialised) stays in place, out of reach of lookups and of
// later opens, which map the file afresh.
__attribute__((noinline, cold)) void set_aside_failed_objects() REQUIRES_LOADER {
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) {
    if (obj->refcount != 0 || obj->init_called != 0 || rtld_finalised(obj)) continue;
    delist(obj);
    rtld_mark_finalised(obj);  // never found by path or file again, never finalised
  }
}

// Frees every object that nothing references and no pending destructor needs.
// Objects kept for destructors do not stop the sweep: whatever lies behind
// them is freed as well, so no finalised or failed object stays findable.
BROLT_HOT_ALIGNED(1024) void sweep() REQUIRES_LOADER {
  // The end of the program still holds every object it may run.
  if (rtld_program_ending()) {
    set_aside_failed_objects();
    return;
  }
  // Destructors that ended meanwhile decide what stays retained, and bindings made
  // meanwhile what stays referenced.
  if (rtld_destructor_reports_waiting()) rtld_settle_destructor_reports(true);
  rtld_settle_bindings();
  WorkList<const Obj_Entry*> kept;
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
        rtld_forget_binding_target(obj);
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

void mark_reachable(Obj_Entry* obj) REQUIRES_LOADER {
  if (obj->reached) return;
  obj->reached = 1;
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) mark_reachable(n->obj);
  for (const Binding_Ref* r = rtld_bindings_of(obj); r != nullptr; r = r->next)
    if (r->counted != 0) mark_reachable(r->obj);
}

// Unreferenced, past its initial load, and not finalised yet.
bool fini_due(const Obj_Entry* obj) REQUIRES_LOADER {
  return obj->refcount == 0 && obj->so_initial_load == 0 && !rtld_finalised(obj);
}

// Objects still referenced only from objects that nothing outside references
// (dependency cycles, an object that needs itself) lose those references: a
// reference from such an object is dropped, and the object's own count goes to
// 0. Reachable is what an open handle, pending destructors, an open in progress
// or the image needs. True when some object was let go.
bool release_unreachable() REQUIRES_LOADER {
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next)
    if (obj == _rtld_objlist || obj->dl_refcount > 0 || obj->cxa_refcount > 0 || obj->so_initial_load != 0)
      mark_reachable(obj);
  bool released = false;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) {
    if (obj->refcount == 0 || obj->reached) continue;
    for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
      if (n->obj != nullptr && n->obj->refcount > 0 && n->obj->reached) --n->obj->refcount;
    for (const Binding_Ref* r = rtld_bindings_of(obj); r != nullptr; r = r->next)
      if (r->counted != 0 && r->obj->refcount > 0 && r->obj->reached) --r->obj->refcount;
    obj->refcount = 0;
    released = true;
  }
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next) obj->reached = 0;
  return released;
}

// After a failed open: objects of that open that a dependency cycle still
// references (their own references to each other) are let go as well, so that
// no half-loaded object stays listed and findable.
}  // namespace

void rtld_discard_failed_load() REQUIRES_LOADER {
  // Without the gate, objects in their initial load belong to another open.
  if (!rtld_load_gate.held()) return;
  rtld_settle_bindings();
  bool leftovers = false;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) {
    if (obj->so_initial_load == 0 || obj->refcount == 0) continue;
    obj->refcount = 1;
    unref_dag(obj);
    leftovers = true;
  }
  if (leftovers) sweep();
}


namespace {

// The closes that finalisers asked for, waiting for the end of their run. Guarded by
// the loader lock; never destroyed (a close may come late in the process's end).
[[clang::no_destroy]] WorkList<Obj_Entry*> g_deferred_closes;

// Everything of an unload but the sweep; false when nothing is let go (the object is
// still referenced).
bool unload_root(Obj_Entry* root, bool do_fini_funcs) REQUIRES_LOADER {
  // Bindings recorded since the last unload hold their references before any is dropped.
  rtld_settle_bindings();
  unref_dag(root);
  if (root->refcount > 0 && root->dl_refcount > 0) return false;
  // Without an open handle, the root or what it needed may be left in a cycle
  // of objects that only keep each other referenced.
  const bool released = release_unreachable();
  if (root->refcount > 0 && !released) return false;

  // At most once per object, and never for one whose initialiser has not run;
  // each before the libraries it needs (the reverse of the initialisers' order),
  // else in the order of first mapping.
  if (do_fini_funcs) rtld_run_finalisers(fini_due);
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
  return true;
}

}  // namespace

bool rtld_finish_deferred_closes() {
  if (g_deferred_closes.empty()) return false;
  // Finalisers of these closes may ask for further ones: taken from the front, in
  // the order asked, until none is left.
  for (size_t next = 0; next < g_deferred_closes.size(); ++next) unload_root(g_deferred_closes[next], true);
  g_deferred_closes.clear();
  return true;
}

extern "C" void _rtld_unload_object(Obj_Entry* root, bool do_fini_funcs) {
  if (root == nullptr) {
    RTLD_RECORD("rtld", 289, "invalid root passed to unload object");
    return;
  }
  const bool let_go = unload_root(root, do_fini_funcs);
  // Once the program ends, the sweep only sets aside what a failed open left.
  if (rtld_program_ending()) {
    if (!do_fini_funcs) sweep();
    return;
  }
  // Inside a finaliser run (a retained object let go from there) the run's owner sweeps.
  if (rtld_in_finalisers()) return;
  if (rtld_finish_deferred_closes() || let_go) sweep();
}

extern "C" int dlclose(void* handle) {
  if (!rtld_initialised) return -1;
  // Recursive: a thread that holds it already goes on at once.
  const bool nested = rtld_loader_lock.held();
  rtld_loader_lock.lock();
  // From a finaliser (or an exit handler a close runs): served once that run has ended;
  // while the program ends, only the handle is given back.
  const bool deferred = (nested && rtld_in_finalisers()) || rtld_program_ending();
  if (nested && !deferred && rtld_refuse_reentry("dlclose")) {
    rtld_loader_lock.unlock();
    return -1;
  }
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
  if (deferred) {
    g_deferred_closes.push_back(obj);
  } else {
    _rtld_unload_object(obj, true);
  }
  rtld_loader_lock.unlock();
  return 0;
}

extern "C" int __dlclose(void* handle) { return dlclose(handle); }

namespace {

// Applies one report, the loader lock held. `nested`: under a walk of the lists, where
// an unload would change them; the next sweep frees the object instead.
void count_destructor(void* addr, ssize_t delta, bool nested) REQUIRES_LOADER {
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
      if (--obj->refcount == 0 && !nested) _rtld_unload_object(obj, true);
    }
  }
}

struct DestructorReport {
  void* addr;
  DestructorReport* next;
};

// Reports of ended destructors waiting for the loader lock, newest first.
std::atomic<DestructorReport*> g_destructor_reports{nullptr};

// False without memory for the report (the caller waits for the lock instead).
bool queue_destructor_report(void* addr) {
  auto* report = static_cast<DestructorReport*>(__libc_malloc(sizeof(DestructorReport)));
  if (report == nullptr) return false;
  report->addr = addr;
  report->next = g_destructor_reports.load(std::memory_order_relaxed);
  while (!g_destructor_reports.compare_exchange_weak(report->next, report, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace

bool rtld_destructor_reports_waiting() {
  return g_destructor_reports.load(std::memory_order_acquire) != nullptr;
}

void rtld_settle_destructor_reports(bool in_walk) {
  DestructorReport* newest = g_destructor_reports.exchange(nullptr, std::memory_order_acq_rel);
  DestructorReport* oldest = nullptr;
  while (newest != nullptr) {
    DestructorReport* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    DestructorReport* next = oldest->next;
    count_destructor(oldest->addr, -1, in_walk);
    __libc_free(oldest);
    oldest = next;
  }
}

// The lock is taken conditionally (a report may be queued instead), which the analysis
// cannot follow.
extern "C" void __dl_cxa_refcount(void* addr, ssize_t delta) NO_THREAD_SAFETY_ANALYSIS {
  // The runtime reports every thread-exit destructor, also those the image registers
  // before dlinit; there is no loader lock yet and no loaded object to count.
  if (!rtld_initialised || delta == 0) return;
  if (delta != 1 && delta != -1) {
    _rtld_error("Reference count input error, delta out of range");
    return;
  }
  // An initialiser or finaliser that registers a thread-exit destructor runs
  // under this thread's own hold of the loader lock: count without waiting.
  const bool nested = rtld_loader_lock.held();
  // A destructor that ended on a thread that another thread may be waiting for while
  // it holds the lock (a finaliser joining its worker) must not wait for that lock.
  if (delta == -1 && !nested && !rtld_loader_lock.try_lock()) {
    if (queue_destructor_report(addr)) {
      // The holder may have let the lock go before the report was queued.
      if (rtld_loader_lock.try_lock()) rtld_loader_lock.unlock();
      return;
    }
    rtld_loader_lock.lock();
  } else if (delta == 1 || nested) {
    rtld_loader_lock.lock();
  }
  count_destructor(addr, delta, nested);
  rtld_loader_lock.unlock();
}
