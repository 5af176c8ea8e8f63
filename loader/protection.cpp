// The final protection of an object's segments, and the rights it leaves each
// page. Both come from one description of what the protection does to a segment
// (segment_protection below): the checks made at the open ask what a page will
// keep, and that must be exactly what the protection gives it.
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

namespace {

uint64_t page_size() { return _rtld_pagesz > 0 ? static_cast<uint64_t>(_rtld_pagesz) : 4096u; }

const char* path_of(const Obj_Entry* obj) { return obj->path != nullptr ? obj->path : ""; }

// What the protection does to one segment: one call over [start, start + length)
// with `rights` (length 0: no call), reaching the pages [first_page, end_page).
struct SegmentProtection {
  caddr_t start;
  uint64_t length;
  int rights;
  uint64_t first_page;
  uint64_t end_page;
};

// One protect call per segment, in table order: [addr, addr + memsz rounded up to
// pages) gets the segment's rights, and every page the range touches with them. A
// segment of memory size 0 gets no call and reaches no page, wherever it lies. A
// call whose start is off a page boundary is refused by the default protect
// function and the open fails, unless the segment needs no call at all
// (already_read_write), when its pages keep the read-write it asks for anyway.
inline SegmentProtection segment_protection(const seg_info& seg, uint64_t page) {
  const auto start = reinterpret_cast<uintptr_t>(seg.addr);
  // Pages are a power of two: a mask, not a 64-bit division (a library call here).
  const uint64_t length = (static_cast<uint64_t>(seg.memsz) + page - 1) & ~(page - 1);
  SegmentProtection p;
  p.start = seg.addr;
  p.length = length;
  p.rights = seg.flags;
  p.first_page = start & ~(page - 1);
  p.end_page = length == 0 ? p.first_page : (start + length + page - 1) & ~(page - 1);
  return p;
}

// The rights of the page at `page_addr` once every segment has its protection:
// the last call in table order that reaches it decides; a page no call reaches
// keeps the block's read-write mapping.
inline int page_rights(const Obj_Entry* obj, uint64_t page_addr, uint64_t page) {
  int rights = RTLD_PROT_READ | RTLD_PROT_WRITE;
  for (int32_t i = 0; i < obj->nsegs; ++i) {
    const SegmentProtection p = segment_protection(obj->segs[i], page);
    if (page_addr >= p.first_page && page_addr < p.end_page) rights = p.rights;
  }
  return rights;
}

// True when the call for segment `index` would change nothing: the default protect
// function, rights read-write as the block was mapped, and no page that another
// segment's call reaches (whose change would have reached it). A call costs a
// system call under the simulator.
bool already_read_write(const Obj_Entry* obj, int32_t index, uint64_t page) {
  const seg_info& seg = obj->segs[index];
  if (obj->uimg == 2 || seg.mprotect != sys_dl_mprotect ||
      seg.flags != (RTLD_PROT_READ | RTLD_PROT_WRITE))
    return false;
  const SegmentProtection mine = segment_protection(seg, page);
  for (int32_t j = 0; j < obj->nsegs; ++j) {
    if (j == index) continue;
    const SegmentProtection other = segment_protection(obj->segs[j], page);
    if (other.length != 0 && other.first_page < mine.end_page && mine.first_page < other.end_page) return false;
  }
  return true;
}

}  // namespace

bool rtld_range_allows(const Obj_Entry* obj, const void* start, uint64_t length, int prot) {
  if (obj->segs == nullptr || obj->nsegs <= 0 || length == 0) return true;
  const uint64_t page = page_size();
  const uint64_t end = reinterpret_cast<uintptr_t>(start) + length;
  for (uint64_t at = reinterpret_cast<uintptr_t>(start) & ~(page - 1); at < end; at += page)
    if ((page_rights(obj, at, page) & prot) != prot) return false;
  return true;
}

int rtld_protect_segments(const Obj_Entry* obj) {
  const uint64_t page = page_size();
  for (int32_t i = 0; obj->segs != nullptr && i < obj->nsegs; ++i) {
    const seg_info& seg = obj->segs[i];
    const SegmentProtection p = segment_protection(seg, page);
    if (p.length == 0) continue;
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "reloc", 123, "protect [%p - %p] (0x%llX B) %c%c%c",
             static_cast<void*>(p.start), static_cast<void*>(p.start + (p.length - 1)),
             static_cast<unsigned long long>(p.length), (p.rights & RTLD_PROT_READ) ? 'r' : '.',
             (p.rights & RTLD_PROT_WRITE) ? 'w' : '.', (p.rights & RTLD_PROT_EXEC) ? 'x' : '.');
    if (already_read_write(obj, i, page)) continue;
    // A segment without its protect function cannot get its final protection.
    if (seg.mprotect == nullptr ||
        seg.mprotect(p.start, static_cast<size_t>(p.length), p.rights, obj->mctx) != 0) {
      RTLD_LOG(RTLD_LEVEL_ERROR, "reloc", 126, "Cannot protect segment %d %s", i, path_of(obj));
      return -1;
    }
  }
  return 0;
}
