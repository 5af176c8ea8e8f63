// Finalisers: the run shared by a close and the end of the program, the end of the
// program (every object still loaded), and the call through which the loader runs
// an object's initialiser or finaliser.

#include <algorithm>

#include "rtld.h"
#include "rtld_internal.h"

// The runtime's registry of loaded objects' exit handlers; images built without it
// leave those handlers to the C library.
extern "C" void sys_run_exit_handlers(sys_exit_handler_owner owned, const void* context) __attribute__((weak));

void rtld_call_object_code(void (*function)(void)) noexcept { function(); }

namespace {

// Finaliser runs in progress on the loader lock's holder (nested when a finaliser
// ends the program). Guarded by the loader lock.
int g_finaliser_runs = 0;

// Set from the first step of the end of the program on, for good: a close then only
// gives back its handle, and nothing is freed or mapped out, so no exit handler,
// finaliser, thread, signal handler or stream of the C library's own exit work meets
// an object that is gone. Guarded by the loader lock.
bool g_program_ending = false;

int registered_by(const void* dso_handle, const void* obj) {
  return rtld_object_holds(static_cast<const Obj_Entry*>(obj), dso_handle) ? 1 : 0;
}

// The object's exit handlers and static destructors still registered, right after its
// finaliser (its destructor functions), as a close orders them elsewhere; none
// outlives the object.
void run_exit_handlers_of(const Obj_Entry* obj) {
  if (sys_run_exit_handlers != nullptr) sys_run_exit_handlers(registered_by, obj);
}

// Every loaded object's, newest first across objects.
void run_every_exit_handler() {
  if (sys_run_exit_handlers != nullptr) sys_run_exit_handlers(nullptr, nullptr);
}

// Initialised and not finalised: closed objects (finalised at their close) and
// objects whose initialiser never ran (a failed open, an open still mapping) are not.
bool due_at_end(const Obj_Entry* obj) REQUIRES_LOADER {
  return obj->init_called != 0 && !rtld_finalised(obj);
}

// The objects `due` picks, in the order their finalisers run: each before the
// libraries it needs, otherwise in the order of first mapping.
WorkList<Obj_Entry*> finalisation_order(bool (*due)(const Obj_Entry*)) REQUIRES_LOADER {
  size_t count = 0;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) count += due(obj);
  // Filled from the back: after the order by dependencies, reversed.
  WorkList<Obj_Entry*> objs(count);
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    if (due(obj)) objs[--count] = obj;
  rtld_dependency_order(objs);
  std::reverse(objs.begin(), objs.end());
  return objs;
}

// Marked before its finaliser runs: an exit from that finaliser must not run it again,
// and an exit from an earlier one has finalised the rest. True when the caller is to
// run it.
bool take_for_finalising(Obj_Entry* obj) REQUIRES_LOADER {
  if (rtld_finalised(obj)) return false;
  rtld_mark_finalised(obj);
  return true;
}

// Each object's finaliser, then its exit handlers still registered, once each (one
// copy of the loop for both callers: under the simulator each copy is translated). With
// `unlocked` (the end of the program) the loader lock is let go around each; that
// conditional release is more than the analysis follows.
__attribute__((noinline)) void finalise_each(const WorkList<Obj_Entry*>& objs, bool unlocked) NO_THREAD_SAFETY_ANALYSIS {
  for (Obj_Entry* obj : objs) {
    if (!take_for_finalising(obj)) continue;
    if (unlocked) rtld_loader_lock.unlock();
    if (obj->fini != nullptr) rtld_call_object_code(obj->fini);
    run_exit_handlers_of(obj);
    if (unlocked) rtld_loader_lock.lock();
  }
}

}  // namespace

void rtld_run_finalisers(bool (*due)(const Obj_Entry*)) {
  const WorkList<Obj_Entry*> objs = finalisation_order(due);
  ++g_finaliser_runs;
  finalise_each(objs, false);
  --g_finaliser_runs;
}

bool rtld_in_finalisers() { return g_finaliser_runs > 0; }

bool rtld_program_ending() { return g_program_ending; }

extern "C" void rtld_finalise_loaded_objects(void) {
  if (!rtld_initialised) return;
  rtld_loader_lock.lock();
  g_program_ending = true;
  // Rounds of every exit handler, newest first whichever object registered it, then
  // the finalisers of every object due. Neither runs under the loader lock (an exit
  // from an initialiser or a finaliser, which holds it already, goes on under it): as
  // in any program, a handler may still use a plug-in the program opened, and may
  // close it; a destructor function may open or close objects, or wait for a thread
  // whose end reports its thread_local destructors to the loader. An object opened
  // meanwhile is due in the next round, with the handlers it registered; the end is
  // done when a round finds none.
  for (;;) {
    rtld_loader_lock.unlock();
    run_every_exit_handler();
    rtld_loader_lock.lock();
    const WorkList<Obj_Entry*> objs = finalisation_order(due_at_end);
    if (objs.empty()) break;
    finalise_each(objs, true);
  }
  rtld_loader_lock.unlock();
}
