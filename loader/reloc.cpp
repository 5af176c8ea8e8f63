// Relocation driver: checks each object's tables, runs the relocation passes,
// sets up the GOT for lazy binding and gives every segment its final protection.
#include "rtld.h"
#include "rtld_log.h"

namespace {

const char* path_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

// True when the segment's pages are read-write already and stay so: the default
// protect function, rights read-write as the block was mapped, and no page shared
// with another segment (whose change would have reached it). A call would change
// nothing and costs a system call under the simulator.
bool already_read_write(const Obj_Entry* obj, int32_t index, uint64_t page) {
  const seg_info& seg = obj->segs[index];
  if (obj->uimg == 2 || seg.mprotect != sys_dl_mprotect ||
      seg.flags != (RTLD_PROT_READ | RTLD_PROT_WRITE))
    return false;
  const uintptr_t mask = ~static_cast<uintptr_t>(page - 1);
  const uintptr_t first = reinterpret_cast<uintptr_t>(seg.addr) & mask;
  const uint64_t end = static_cast<uint64_t>(first) + (seg.memsz + page - 1) / page * page;
  for (int32_t j = 0; j < obj->nsegs; ++j) {
    if (j == index) continue;
    const seg_info& other = obj->segs[j];
    const uintptr_t other_first = reinterpret_cast<uintptr_t>(other.addr) & mask;
    const uint64_t other_end = static_cast<uint64_t>(other_first) + (other.memsz + page - 1) / page * page;
    if (other_first < end && first < other_end) return false;
  }
  return true;
}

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
    if (already_read_write(obj, i, page)) continue;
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

extern "C" int _rtld_relocate_objects(Obj_Entry* first, bool bind_now)
    REQUIRES_SHARED(rtld_objlist_guard) {
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next)
    if (relocate_object(obj, bind_now) != 0) return -1;
  return 0;
}
