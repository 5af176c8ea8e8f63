// Object records: a fresh Obj_Entry, and the release of one with everything it
// owns (lists, search path, mapping, memory-image context).
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

// Log lines keep the source name they were given with the mapper.
constexpr const char* kFile = "map_object";

// The object is off every list: no other thread reaches its lists any more.
void free_objlist(Objlist* list, int line) NO_THREAD_SAFETY_ANALYSIS {
  for (Objlist_Entry* e = list->sqh_first; e != nullptr;) {
    Objlist_Entry* next = e->link.sqe_next;
    RTLD_FREE(e, kFile, line);
    e = next;
  }
  list->sqh_first = nullptr;
  list->sqh_last = &list->sqh_first;
}

}  // namespace

extern "C" Obj_Entry* _rtld_obj_new(int mctx, void (*mctx_free)(int)) {
  auto* obj = static_cast<Obj_Entry*>(rtld_malloc(sizeof(Obj_Entry)));
  if (obj == nullptr) return nullptr;
  memset(obj, 0, sizeof *obj);
  obj->dldags = {nullptr, &obj->dldags.sqh_first};
  obj->dagmembers = {nullptr, &obj->dagmembers.sqh_first};
  obj->mctx = mctx;
  obj->mctx_free = mctx_free;
  return obj;
}

extern "C" void _rtld_obj_free(Obj_Entry* obj) {
  if (obj == nullptr) return;
  _rtld_filter_release(obj);
  rtld_bindings_release(obj);
  RTLD_FREE(obj->path, kFile, 101);
  obj->path = nullptr;

  for (Needed_Entry* n = obj->needed; n != nullptr;) {
    Needed_Entry* next = n->next;
    RTLD_FREE(n, kFile, 106);
    n = next;
  }
  obj->needed = nullptr;
  free_objlist(&obj->dldags, 111);
  free_objlist(&obj->dagmembers, 116);

  // The run-time search path belongs to the object as well.
  for (Search_Path* p = obj->rpaths; p != nullptr;) {
    Search_Path* next = p->sp_next;
    RTLD_FREE(p->sp_path, kFile, 120);
    RTLD_FREE(p, kFile, 120);
    p = next;
  }
  obj->rpaths = nullptr;

  for (int32_t i = obj->nmapbases - 1; obj->mapbases != nullptr && i >= 0; --i) {
    mmap_info& m = obj->mapbases[i];
    if (m.mapbase_x != RTLD_NO_MAPPING && m.munmap != nullptr) m.munmap(m.mapbase_x, m.mapsize, obj->mctx);
  }
  if (obj->mctx_free != nullptr) obj->mctx_free(obj->mctx);

  RTLD_FREE(obj->mapbases, kFile, 130);
  obj->mapbases = nullptr;
  RTLD_FREE(obj->segs, kFile, 131);
  obj->segs = nullptr;
  RTLD_FREE(obj, kFile, 133);
}
