// Relocation driver: checks each object's tables, runs the relocation passes,
// sets up the GOT for lazy binding and gives every segment its final protection.
#include "rtld.h"
#include "rtld_log.h"

namespace {

const char* path_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

int protect_segments(const Obj_Entry* obj) {
  const uint64_t page = _rtld_pagesz > 0 ? static_cast<uint64_t>(_rtld_pagesz) : 4096u;
  for (int32_t i = 0; obj->segs != nullptr && i < obj->nsegs; ++i) {
    const seg_info& seg = obj->segs[i];
    const uint64_t length = (seg.memsz + page - 1) / page * page;
    if (length == 0) continue;
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "reloc", 123, "protect [%p - %p] (0x%llX B) %c%c%c",
             static_cast<void*>(seg.addr), static_cast<void*>(seg.addr + (length - 1)),
             static_cast<unsigned long long>(length), (seg.flags & RTLD_PROT_READ) ? 'r' : '.',
             (seg.flags & RTLD_PROT_WRITE) ? 'w' : '.', (seg.flags & RTLD_PROT_EXEC) ? 'x' : '.');
    // A segment without its protect function cannot get its final protection.
    if (seg.mprotect == nullptr ||
        seg.mprotect(seg.addr, static_cast<size_t>(length), seg.flags, obj->mctx) != 0) {
      RTLD_LOG(RTLD_LEVEL_ERROR, "reloc", 126, "Cannot protect segment %d %s", i, path_of(obj));
      return -1;
    }
  }
  return 0;
}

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
  if (bind_now && _rtld_relocate_plt_objects(obj) < 0) return -1;
  if (obj->pltgot != nullptr) _rtld_setup_pltgot(obj);
  return protect_segments(obj);
}

}  // namespace

extern "C" int _rtld_relocate_objects(Obj_Entry* first, bool bind_now) {
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next)
    if (relocate_object(obj, bind_now) != 0) return -1;
  return 0;
}
