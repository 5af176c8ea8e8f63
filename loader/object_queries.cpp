// Object queries: dlinfo, the load address and size of a module, the walk over a
// dependency graph.
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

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
    if (l->l_obj == handle) total += rtld_mapped_size(l->l_obj);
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
