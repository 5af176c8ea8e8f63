// The end of the program: the finalisers of every object still loaded, and the call
// through which the loader runs an object's initialiser or finaliser.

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

extern "C" void rtld_finalise_loaded_objects(void) {
  if (!rtld_initialised) return;
  // Recursive for this thread: an exit from an initialiser or a finaliser, which
  // runs under the lock already, goes on from where that one stands.
  rtld_loader_lock.lock();
  WorkList<Obj_Entry*> due;
  for (Obj_Entry* obj = _rtld_objlist->next; obj != nullptr; obj = obj->next)
    if (due_at_end(obj)) due.push_back(obj);
  // Each after what it needs, in the order of first mapping; run backwards, so each
  // comes before what it needs, and otherwise the later-loaded first.
  rtld_dependency_order(due);
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    Obj_Entry* obj = *it;
    // Marked first: an exit from this finaliser must not run it again.
    if (rtld_finalised(obj)) continue;
    rtld_mark_finalised(obj);
    if (obj->fini != nullptr) rtld_call_object_code(obj->fini);
  }
  rtld_loader_lock.unlock();
}
