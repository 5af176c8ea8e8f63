// Thread-local storage: finds a module's object and asks the operating system for
// the calling thread's block of that module.
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"
#include "velk.h"

namespace {

Obj_Entry* module_object(size_t idx) REQUIRES_SHARED(rtld_objlist_guard) {
  // Index 0 marks objects without a TLS segment: it names no module.
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr && idx != 0; obj = obj->next)
    if (obj->tlsindex == idx) return obj;
  RTLD_RECORD("tls", 53, "Module for TLS index %zu missing", idx);
  return nullptr;
}

}  // namespace

extern "C" void* _rtld_tls_find_module(size_t idx) {
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  return module_object(idx);
}

extern "C" void* _rtld_tls_get_addr(size_t idx, size_t offset) {
  // The module's record must not be freed while its image is described.
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Obj_Entry* obj = module_object(idx);
  if (obj == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "tls", 68, "Module not found %d", static_cast<int>(idx));
    return nullptr;
  }
  const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj->tlsinit));
  const velk_tls_info info = {obj->tlsindex, start, start + obj->tlsinitsize,
                              start + obj->tlssize};
  return static_cast<char*>(velk_thread_get_tls_base(&info)) + offset;
}

void rtld_tls_release_module(const Obj_Entry* obj) {
  // The image's own module (index 1) is never unloaded.
  if (obj->tlsindex > 1) velk_tls_module_release(obj->tlsindex);
}

extern "C" void* __tls_get_addr(void* arg) {
  const auto* ti = static_cast<const tlsinfo*>(arg);
  return _rtld_tls_get_addr(ti->index, ti->offset);
}
