// Relocation driver: checks each object's tables, runs the relocation passes,
// sets up the GOT for lazy binding and gives every segment its final protection.
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

const char* path_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

// Fails (-1) before any pass when the hash table or either table is missing; otherwise runs the
// passes in order and ends with the segments' final protection, so it comes after every write the
// passes and the GOT setup make.
int relocate_object(Obj_Entry* obj, bool bind_now) {
  if (obj->nbuckets == 0 || obj->nchains == 0 || obj->buckets == nullptr) {
    RTLD_RECORD("reloc", 74, "bad hash table %d %d %p %s", static_cast<int>(obj->nbuckets),
                static_cast<int>(obj->nchains), static_cast<const void*>(obj->buckets),
                path_of(obj));
    return -1;
  }
  if (obj->symtab == nullptr) {
    RTLD_RECORD("reloc", 78, "no run-time string table %s", path_of(obj));
    return -1;
  }
  if (obj->strtab == nullptr) {
    RTLD_RECORD("reloc", 82, "no run-time string table %s", path_of(obj));
    return -1;
  }
  if (_rtld_relocate_nonplt_objects(obj) < 0) return -1;
  if (_rtld_relocate_plt_lazy(obj) < 0) return -1;
  // With bind_now (an open with RTLD_NOW) every PLT entry is resolved here rather than left to the
  // lazy entries just set up.
  if (bind_now && _rtld_relocate_plt_objects(obj) < 0) return -1;
  if (obj->pltgot != nullptr) _rtld_setup_pltgot(obj);
  return rtld_protect_segments(obj);
}

}  // namespace

// Relocates `first` and each object after it to the end of the list, stopping at the first
// failure; objects before it stay relocated and protected.
extern "C" int _rtld_relocate_objects(Obj_Entry* first, bool bind_now)
    REQUIRES_SHARED(rtld_objlist_guard) {
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next)
    if (relocate_object(obj, bind_now) != 0) return -1;
  return 0;
}
