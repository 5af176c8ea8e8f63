// Finalisers: the run shared by a close and the end of the program, the end of the
// program (every object still loaded), and the call through which the loader runs
// an object's initialiser or finaliser.

#include "rtld.h"
#include "rtld_internal.h"

void rtld_call_object_code(void (*function)(void)) noexcept { function(); }

namespace {

// Initialised and not finalised: closed objects (finalised at their close) and
// objects whose initialiser never ran (a failed open, an open still mapping) are not.
bool due_at_end(const Obj_Entry* obj) REQUIRES_LOADER {
  return obj->init_called != 0 && !rtld_finalised(obj);
}

}  // namespace

void rtld_run_finalisers(bool (*due)(const Obj_Entry*), bool later_loaded_first) {
  size_t count = 0;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next) count += due(obj);
  // Filled in list order, or from the back; after the order by dependencies, run
  // backwards.
  WorkList<Obj_Entry*> objs(count);
  size_t next = 0;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    if (due(obj)) objs[later_loaded_first ? next++ : --count] = obj;
  rtld_dependency_order(objs);
  for (auto it = objs.rbegin(); it != objs.rend(); ++it) {
    Obj_Entry* obj = *it;
    // Marked first: an exit from this finaliser must not run it again, and an exit
    // from an earlier one has finalised the rest.
    if (rtld_finalised(obj)) continue;
    rtld_mark_finalised(obj);
    if (obj->fini != nullptr) rtld_call_object_code(obj->fini);
  }
}

extern "C" void rtld_finalise_loaded_objects(void) {
  if (!rtld_initialised) return;
  // Recursive for this thread: an exit from an initialiser or a finaliser, which
  // runs under the lock already, goes on from where that one stands.
  rtld_loader_lock.lock();
  rtld_run_finalisers(due_at_end, true);
  rtld_loader_lock.unlock();
}
