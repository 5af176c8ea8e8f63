// Thread-local storage: a block the calling thread has already is found without a
// lock; otherwise finds the module's object and asks the operating system for the
// calling thread's block of that module. The image's own module is the runtime
// library's static block.
#include <elf.h>
#include <sys/auxv.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"
#include "velk.h"
#include "velk_standin.h"

namespace {

// Distance from the thread pointer down to the image's own thread-local block. The
// image's variables (the C++ runtime's, say) live in the runtime library's static
// block, below the thread pointer and rounded to the segment's alignment; a loaded
// object that names one must reach that live instance. -1 until computed; every
// thread computes the same value, so a race only repeats the work.
intptr_t image_block_distance = -1;

intptr_t image_tls_distance() {
  intptr_t distance = __atomic_load_n(&image_block_distance, __ATOMIC_RELAXED);
  if (distance >= 0) return distance;
  distance = 0;
  const auto* phdr = reinterpret_cast<const Elf32_Phdr*>(getauxval(AT_PHDR));
  const unsigned long count = getauxval(AT_PHNUM);
  for (unsigned long i = 0; phdr != nullptr && i < count; ++i) {
    if (phdr[i].p_type != PT_TLS) continue;
    const uint32_t align = phdr[i].p_align != 0 ? phdr[i].p_align : 1;
    distance = static_cast<intptr_t>((phdr[i].p_memsz + align - 1) / align * align);
  }
  __atomic_store_n(&image_block_distance, distance, __ATOMIC_RELAXED);
  return distance;
}

void* image_tls_address(size_t offset) {
  uintptr_t thread_pointer;
  __asm__("movl %%gs:0, %0" : "=r"(thread_pointer));
  return reinterpret_cast<char*>(thread_pointer - image_tls_distance()) + offset;
}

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
  // A block the thread has already, and the image's own: no lock and no walk, so a
  // signal handler reaches its variables whatever its thread holds.
  if (void* block = velk_standin_tls_block(static_cast<uint32_t>(idx)))
    return static_cast<char*>(block) + offset;
  if (idx == 1 && _rtld_objmain != nullptr) return image_tls_address(offset);
  // The module's record must not be freed while its image is described.
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  const Obj_Entry* obj = module_object(idx);
  if (obj == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "tls", 68, "Module not found %d", static_cast<int>(idx));
    return nullptr;
  }
  if (obj == _rtld_objmain) return image_tls_address(offset);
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
