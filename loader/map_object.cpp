// The mapper: turns one ELF32 file, or a caller's memory image of one, into a
// fresh object record with all its loadable segments in one block. Each step of
// a map is a function of its own below, called in the order of the steps, so the
// first failure (the error text that stays) is the same whatever comes after.
// Memory images are read through memory_image.cpp, segments verified as they
// stream in through stream_verify.cpp, records made and released in
// object_record.cpp.
#include <errno.h>
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"
#include "rtld_map.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr const char* kFile = "map_object";

uint64_t round_page(uint64_t n) { return (n + kPage - 1) & ~static_cast<uint64_t>(kPage - 1); }

// A rounded length above this does not fit the 32-bit length of a mapping hook.
constexpr uint64_t kMaxMapLength = 0xFFFFF000u;
// The most one object may map (its block, or a hash or note segment).
constexpr uint64_t kMaxObjectLength = RTLD_MAX_OBJECT_SIZE;

int to_prot(Elf32_Word p_flags) {
  int prot = 0;
  if (p_flags & PF_R) prot |= RTLD_PROT_READ;
  if (p_flags & PF_W) prot |= RTLD_PROT_WRITE;
  if (p_flags & PF_X) prot |= RTLD_PROT_EXEC;
  if (prot & RTLD_PROT_EXEC) prot &= ~RTLD_PROT_WRITE;
  return prot;
}

bool is_hash_segment(const Elf32_Phdr& ph) { return (ph.p_flags & 0x07000000u) == 0x02000000u; }

// Copies the header and the program-header table out of a first page whose
// program-header table was checked to lie inside it.
void read_phdrs(const uint8_t* page, Elf32_Ehdr* eh, Elf32_Phdr* ph) {
  memcpy(eh, page, sizeof *eh);
  for (unsigned i = 0; i < eh->e_phnum && i < RTLD_MAX_PHDRS; ++i)
    memcpy(&ph[i], page + eh->e_phoff + i * sizeof(Elf32_Phdr), sizeof(Elf32_Phdr));
}

// The program-header table of a first page, when it lies inside that page.
bool phdrs_in_page(const uint8_t* page, Elf32_Ehdr* eh) {
  memcpy(eh, page, sizeof *eh);
  return eh->e_phoff + static_cast<uint64_t>(eh->e_phnum) * sizeof(Elf32_Phdr) <= kPage;
}

void raise_tls_counters(Obj_Entry* obj) {
  __atomic_add_fetch(&_rtld_tls_dtv_generation, 1, __ATOMIC_SEQ_CST);
  obj->tlsindex = __atomic_add_fetch(&_rtld_tls_max_index, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

// ---------------------------------------------------------------- header checks

extern "C" int _rtld_verify_headers(const uint8_t* hdrs, const char* path) {
  Elf32_Ehdr eh;
  memcpy(&eh, hdrs, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    RTLD_RECORD(kFile, 159, "bad elf magic in %s", path);
    return -1;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS32) {
    RTLD_RECORD(kFile, 161, "wrong ELF class %d expected %d in %s", eh.e_ident[EI_CLASS], ELFCLASS32, path);
    return -1;
  }
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB && eh.e_ident[EI_DATA] != ELFDATA2MSB) {
    RTLD_RECORD(kFile, 164, "Invalid file encoding %d in %s", eh.e_ident[EI_DATA], path);
    return -1;
  }
  if (eh.e_ident[EI_VERSION] != EV_CURRENT) {
    RTLD_RECORD(kFile, 166, "unsupported file version %d in %s", eh.e_ident[EI_VERSION], path);
    return -1;
  }
  if (eh.e_version != EV_CURRENT) {
    RTLD_RECORD(kFile, 168, "unsupported file version %d in %s", static_cast<int>(eh.e_version), path);
    return -1;
  }
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
    RTLD_RECORD(kFile, 170, "unsupported file type %d in %s", eh.e_type, path);
    return -1;
  }
  if (eh.e_phoff == 0) {
    RTLD_RECORD(kFile, 172, "Bad program header offset %d in %s", 0, path);
    return -1;
  }
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
    RTLD_RECORD(kFile, 174, "Bad program header size %d in %s", eh.e_phentsize, path);
    return -1;
  }
  if (eh.e_phnum == 0) {
    RTLD_RECORD(kFile, 176, "No program headers found in %s", path);
    return -1;
  }
  if (static_cast<uint64_t>(eh.e_phoff) + sizeof(Elf32_Phdr) * static_cast<uint64_t>(eh.e_phnum) > kPage) {
    RTLD_RECORD(kFile, 178, "Elf_Phdr header not found in first page in %s", path);
    return -1;
  }
  if (eh.e_phnum > RTLD_MAX_PHDRS) {
    RTLD_RECORD(kFile, 180, "too many segments %d in %s", eh.e_phnum, path);
    return -1;
  }
  return 0;
}

extern "C" int _rtld_gethashsegment(uint8_t* pHdrs, int* hashoffset, int* cbHashFile, int* cbHashMem) {
  Elf32_Ehdr eh;
  if (!phdrs_in_page(pHdrs, &eh)) return 1;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    memcpy(&ph, pHdrs + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (is_hash_segment(ph)) {
      *hashoffset = static_cast<int>(ph.p_offset);
      *cbHashFile = static_cast<int>(ph.p_filesz);
      *cbHashMem = static_cast<int>(ph.p_memsz);
      return 0;
    }
  }
  return 1;
}

extern "C" int _rtld_getnotesegment(uint8_t* pHdrs, int nNote, int* noteoffset, int* cbNoteFile,
                                    int* cbNoteMem) {
  Elf32_Ehdr eh;
  if (!phdrs_in_page(pHdrs, &eh)) return 1;
  if (nNote < 0 || nNote >= eh.e_phnum) return 1;
  int seen = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    memcpy(&ph, pHdrs + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    if (seen++ == nNote) {
      *noteoffset = static_cast<int>(ph.p_offset);
      *cbNoteFile = static_cast<int>(ph.p_filesz);
      *cbNoteMem = static_cast<int>(ph.p_memsz);
      return 0;
    }
  }
  return 1;
}

extern "C" void* _rtld_obj_entry_point(Obj_Entry* pobj) { return pobj->entry; }

// ---------------------------------------------------------------- the mapper

namespace {

// The file offset whose bytes sit at the start of the block when every loadable
// segment lies in the file at its memory layout (the usual link: ascending, apart,
// one page-aligned distance between file and memory, wholly inside the file), or
// -1. Only with the default file functions and no verification: the block is then
// a private copy of the file, so pages are shared with the file until written
// instead of read into fresh memory.
int64_t file_view_offset(const DL_vtbl* t, const Obj_Entry* obj, int fd, const Elf32_Ehdr& eh,
                         const Elf32_Phdr* ph, uint64_t low) {
  if (obj->uimg == 2 || t->mmap != sys_dl_mmap || t->read != sys_dl_read ||
      t->lseek != sys_dl_lseek || t->verify_start != nullptr || t->verify_checkseg != nullptr ||
      t->streamverify_init != nullptr)
    return -1;
  int64_t base = -1;
  uint64_t prev_end = 0;
  uint64_t file_end = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const Elf32_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD) continue;
    if (p.p_vaddr < prev_end) return -1;
    prev_end = static_cast<uint64_t>(p.p_vaddr) + p.p_memsz;
    if (p.p_filesz == 0) continue;
    const int64_t b = static_cast<int64_t>(p.p_offset) - static_cast<int64_t>(p.p_vaddr - low);
    if (b < 0 || b % kPage != 0 || (base >= 0 && b != base)) return -1;
    base = b;
    const uint64_t end = static_cast<uint64_t>(p.p_offset) + p.p_filesz;
    file_end = end > file_end ? end : file_end;
  }
  if (base < 0) return -1;
  const off_t size = t->lseek(fd, 0, 2);
  if (size < 0 || static_cast<uint64_t>(size) < file_end) return -1;
  return base;
}

// The file's first page read into `buffer` (zero past the end of the file), or null
// when other file functions are installed or the read fails.
void* read_first_page(const DL_vtbl* t, int fd, uint8_t* buffer) {
  if (t->mmap != sys_dl_mmap || t->read != sys_dl_read || t->lseek != sys_dl_lseek) return nullptr;
  if (t->lseek(fd, 0, 0) != 0) return nullptr;
  const size_t got = t->read(fd, buffer, kPage);
  if (got > kPage) return nullptr;  // (size_t)-1: the read failed
  memset(buffer + got, 0, kPage - got);
  return buffer;
}

// Zeroes [from, to) unless it is zero already: a page only read stays shared. Looks
// at eight words a step, as a byte loop costs a block of emulated code per byte.
void clear_nonzero(char* from, char* to) {
  char* p = from;
  while (p < to && (reinterpret_cast<uintptr_t>(p) & 3u) != 0)
    if (*p++ != 0) return static_cast<void>(memset(from, 0, static_cast<size_t>(to - from)));
  for (; to - p >= 32; p += 32) {
    typedef uint32_t __attribute__((may_alias)) word;
    const auto* w = reinterpret_cast<const word*>(p);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0)
      return static_cast<void>(memset(from, 0, static_cast<size_t>(to - from)));
  }
  for (; p < to; ++p)
    if (*p != 0) return static_cast<void>(memset(from, 0, static_cast<size_t>(to - from)));
}

// Writes each page of the writable segments once, before anything reads them: a
// page first read and then written is copied and its read mapping flushed again,
// a page first written is copied at once. Relocation writes these pages anyway.
void claim_writable_pages(caddr_t block, Elf32_Addr low, const Elf32_Ehdr& eh,
                          const Elf32_Phdr* ph) {
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const Elf32_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_W) == 0 || p.p_filesz == 0) continue;
    const uint64_t first = (p.p_vaddr - low) & ~static_cast<uint64_t>(kPage - 1);
    const uint64_t end = static_cast<uint64_t>(p.p_vaddr - low) + p.p_filesz;
    for (uint64_t at = first; at < end; at += kPage)
      __atomic_fetch_add(reinterpret_cast<volatile char*>(block + at), 0, __ATOMIC_RELAXED);
  }
}

// The block's bytes outside every segment are zero, as in fresh memory.
void clear_gaps(caddr_t block, uint64_t length, Elf32_Addr low, const Elf32_Ehdr& eh,
                const Elf32_Phdr* ph) {
  uint64_t at = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    const uint64_t start = ph[i].p_vaddr - low;
    if (start > at) clear_nonzero(block + at, block + start);
    at = start + ph[i].p_memsz;
  }
  if (length > at) clear_nonzero(block + at, block + length);
}


// Working state of one map; released by finish() on every way out.
struct MapState {
  DL_vtbl* vtbl;
  const char* fullpath;  // the name as the caller gave it: the record keeps it
  const char* path;      // the name opened, verified and shown in messages
  int32_t fd = 0;
  int32_t mctx = 0;
  Obj_Entry* obj = nullptr;
  alignas(8) uint8_t first_page[kPage];  // the first page, when read rather than mapped
  uint8_t* page = nullptr;
  bool page_is_copy = false;  // page is first_page, not a mapping
  Elf32_Ehdr eh;
  Elf32_Phdr ph[RTLD_MAX_PHDRS];
  void* hash = nullptr;
  uint64_t hash_len = 0;
  void* note = nullptr;
  uint64_t note_len = 0;
  void* verify_ctx = nullptr;
  bool have_verify_ctx = false;
  int64_t view = -1;  // file offset the block maps, or -1: the segments are read in
  StreamJobs stream;
  FileIdentity file;                // of the file opened by name; none for a caller's descriptor
  FileIdentity* listed = nullptr;   // when set: stop at a file some listed object was mapped from
};

void release_note(MapState& st) {
  if (st.note != nullptr) st.vtbl->munmap(st.note, static_cast<size_t>(st.note_len), st.mctx);
  st.note = nullptr;
}

// The exit of every map.
Obj_Entry* finish(MapState& st, bool ok) {
  DL_vtbl* t = st.vtbl;
  if (t->work_unblock != nullptr)
    for (int i = 0; i < st.stream.blocks; ++i) t->work_unblock();
  if (st.have_verify_ctx) t->verify_stop(st.verify_ctx);
  if (st.page != nullptr && !st.page_is_copy) t->munmap(st.page, kPage, st.mctx);
  if (st.hash != nullptr) t->munmap(st.hash, static_cast<size_t>(st.hash_len), st.mctx);
  release_note(st);
  if (st.fd > 0) t->close(st.fd);
  if (ok) return st.obj;
  _rtld_obj_free(st.obj);
  return nullptr;
}

// Maps the hash segment: a private, writable copy whose tail past p_filesz is zero.
bool map_hash_segment(MapState& st, const Elf32_Phdr& ph) {
  DL_vtbl* t = st.vtbl;
  st.hash_len = round_page(ph.p_memsz);
  void* m = st.hash_len > kMaxObjectLength
                ? SYS_MAP_FAILED
                : t->mmap(nullptr, static_cast<size_t>(st.hash_len), RTLD_PROT_READ, SYS_MAP_PRIVATE_COPY, st.fd,
                          static_cast<off_t>(ph.p_offset), st.mctx);
  if (m == SYS_MAP_FAILED) {
    RTLD_RECORD(kFile, 581, "read hash failed (0x%X B) at 0x%X", ph.p_memsz, ph.p_offset);
    return false;
  }
  if (rtld_image_holds(t, st.mctx, m)) {
    // A view into the caller's bytes must not receive the zero tail: copy it.
    void* copy = _rtld_vtbl.mmap(nullptr, static_cast<size_t>(st.hash_len), RTLD_PROT_READ | RTLD_PROT_WRITE,
                                 SYS_MAP_ANONYMOUS, -1, 0, st.mctx);
    if (copy == SYS_MAP_FAILED) {
      RTLD_RECORD(kFile, 581, "read hash failed (0x%X B) at 0x%X", ph.p_memsz, ph.p_offset);
      return false;
    }
    memcpy(copy, m, ph.p_filesz);
    m = copy;
  }
  st.hash = m;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 583, "read hash segment 0x%X -> %p (0x%X B)", ph.p_offset, m, ph.p_filesz);
  memset(static_cast<char*>(m) + ph.p_filesz, 0, static_cast<size_t>(st.hash_len - ph.p_filesz));
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 586, "protect [%p - %p] (0x%X B) R..", m,
           static_cast<char*>(m) + st.hash_len - 1, static_cast<unsigned>(st.hash_len));
  if (t->mprotect(m, static_cast<size_t>(st.hash_len), RTLD_PROT_READ, st.mctx) != 0) {
    RTLD_RECORD(kFile, 588, "Cannot protect hash segment");
    return false;
  }
  return true;
}

// Image mode: reads every note and chooses the mode.
bool scan_notes(MapState& st) {
  const Elf32_Ehdr& eh = st.eh;
  const Elf32_Phdr* ph = st.ph;
  DL_vtbl* t = st.vtbl;
  st.obj->uimg = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    const Elf32_Phdr& n = ph[i];
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 613, "found note segment");
    if (n.p_filesz > n.p_memsz) {
      RTLD_RECORD(kFile, 617, "bad note segment (0x%X B) in %s", n.p_filesz, st.path);
      return false;
    }
    const uint8_t* bytes = nullptr;
    uint64_t avail = 0;
    if (n.p_filesz == 0) {
      // Nothing to read: an empty note names nothing.
    } else if (static_cast<uint64_t>(n.p_offset) + n.p_filesz < kPage) {
      RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 615, "note resides in first page");
      bytes = st.page + n.p_offset;
      avail = n.p_filesz;
    } else {
      release_note(st);
      // Only the file's bytes of a note are read: the rest is not mapped (a
      // large memory size would only cost its zero fill).
      st.note_len = round_page(n.p_filesz);
      void* m = round_page(n.p_memsz) > kMaxObjectLength
                    ? SYS_MAP_FAILED
                    : t->mmap(nullptr, static_cast<size_t>(st.note_len), RTLD_PROT_READ, SYS_MAP_PRIVATE_COPY,
                              st.fd, static_cast<off_t>(n.p_offset), st.mctx);
      if (m == SYS_MAP_FAILED) {
        RTLD_RECORD(kFile, 622, "mmap note failed (0x%X B) at 0x%X", n.p_memsz, n.p_offset);
        return false;
      }
      st.note = m;
      RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 624, "read note segment 0x%X -> %p (0x%X B)", n.p_offset, m, n.p_filesz);
      bytes = static_cast<const uint8_t*>(m);
      avail = n.p_filesz;
    }
    const size_t name_off = offsetof(note_type, name);
    char name[sizeof(note_type::name) + 1] = {};
    const uint64_t name_avail = avail > name_off ? avail - name_off : 0;
    if (name_avail > 0)
      memcpy(name, bytes + name_off, name_avail < sizeof(note_type::name) ? name_avail : sizeof(note_type::name));
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 626, "note name: %s", name);
    // A note too short to hold the 17-byte name (a GNU property note, say) is
    // simply not an image note; nothing past its bytes is read.
    const bool names_image = name_avail >= 17 && (memcmp(bytes + name_off, "uimg.dl.ver.1.0.0", 17) == 0 ||
                                                  memcmp(bytes + name_off, "uimg.dl.ver.2.0.0", 17) == 0);
    if (names_image) {
      if (t->ummap == nullptr) {
        RTLD_RECORD(kFile, 629, "uimage v2 not supported");
        return false;
      }
      st.obj->uimg = 2;
      RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 631, "loading into uimage v2: %s", st.path);
    } else {
      RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 633, "loading into bimage: %s", st.path);
    }
  }
  return true;
}

// Descriptor: the caller's context, or the file opened by name.
bool open_object(MapState& st) {
  if (st.mctx != 0) {
    st.fd = st.mctx;
    return true;
  }
  st.fd = st.vtbl->open(st.path, SYS_O_RDONLY_BINARY);
  if (st.fd == -1) {
    int err = errno;
    RTLD_RECORD(kFile, 528, "%s: cannot open %s, errno %d (%s)", "_rtld_map_object_ex", st.path, err,
                strerror(err));
    st.fd = 0;
    return false;
  }
  return true;
}

// The identity of the file opened by name: the descriptor is the runtime library's,
// asked once (a caller's descriptor or memory image has none: its object is known
// by name). False, with nothing recorded, when the caller wants no second copy of
// a file that a listed object was mapped from.
bool identify_file(MapState& st) {
  if (st.mctx != 0) return true;
  if (sys_dl_file_identity(st.fd, &st.file.dev, &st.file.ino) != 0) st.file = {};
  if (st.listed == nullptr || st.file.ino == 0 || !rtld_file_listed(st.file)) return true;
  *st.listed = st.file;
  return false;
}

// First page. With the default file functions it is read into a buffer: a
// mapping of it would cost a map and an unmap (and its flush) per open.
bool fetch_first_page(MapState& st) {
  DL_vtbl* t = st.vtbl;
  void* page = read_first_page(t, st.fd, st.first_page);
  st.page_is_copy = page != nullptr;
  if (page == nullptr) page = t->mmap(nullptr, kPage, RTLD_PROT_READ, SYS_MAP_PRIVATE_COPY, st.fd, 0, st.fd);
  if (page == SYS_MAP_FAILED) {
    RTLD_RECORD(kFile, 538, "mmap hdrs failed (0x%X B) at 0x%X", kPage, 0u);
    return false;
  }
  st.page = static_cast<uint8_t*>(page);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 539, "read headers 0x%X -> %p (0x%X B)", 0u, page, kPage);
  return true;
}

// Header checks, then the header and the program headers taken out of the page.
bool check_headers(MapState& st) {
  if (_rtld_verify_headers(st.page, st.path) != 0) return false;
  read_phdrs(st.page, &st.eh, st.ph);
  return true;
}

// Signature start: the hash segment mapped and handed to the host's verify_start.
bool start_signature(MapState& st) {
  DL_vtbl* t = st.vtbl;
  if (t->verify_start == nullptr) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 598, "%s: sigverify skipped for %s, no function specified!",
             "_rtld_map_object_ex", st.fullpath);
    return true;
  }
  const Elf32_Phdr* hash_ph = nullptr;
  for (unsigned i = 0; i < st.eh.e_phnum && hash_ph == nullptr; ++i)
    if (is_hash_segment(st.ph[i])) hash_ph = &st.ph[i];
  if (hash_ph != nullptr) {
    if (hash_ph->p_filesz > hash_ph->p_memsz) {
      RTLD_RECORD(kFile, 579, "bad hash segment (0x%X of 0x%X B) in %s", hash_ph->p_filesz, hash_ph->p_memsz,
                  st.path);
      return false;
    }
    if (!map_hash_segment(st, *hash_ph)) return false;
  }
  if (t->verify_start(st.path, st.page, kPage, st.hash, hash_ph != nullptr ? static_cast<int>(hash_ph->p_memsz) : 0,
                      &st.verify_ctx) != 0) {
    RTLD_RECORD(kFile, 596, "signature verify start failed for %s", st.path);
    return false;
  }
  st.have_verify_ctx = true;
  return true;
}

// Tables: one segment entry per loadable segment, one mapping entry.
bool make_tables(MapState& st) {
  Obj_Entry* obj = st.obj;
  int nload = 0;
  for (unsigned i = 0; i < st.eh.e_phnum; ++i)
    if (st.ph[i].p_type == PT_LOAD) ++nload;
  const int segs_bytes = nload * static_cast<int>(sizeof(seg_info));
  obj->segs = static_cast<seg_info*>(rtld_malloc(static_cast<size_t>(segs_bytes)));
  if (obj->segs == nullptr) {
    RTLD_RECORD(kFile, 654, "failed to alloc %d bytes for nsegs", segs_bytes);
    return false;
  }
  memset(obj->segs, 0, static_cast<size_t>(segs_bytes));
  obj->nsegs = nload;
  obj->mapbases = static_cast<mmap_info*>(rtld_malloc(sizeof(mmap_info)));
  if (obj->mapbases == nullptr) {
    RTLD_RECORD(kFile, 663, "failed to alloc %d bytes for %d mapbases", static_cast<int>(sizeof(mmap_info)), 1);
    return false;
  }
  memset(obj->mapbases, 0, sizeof(mmap_info));
  obj->mapbases[0].mapbase_x = RTLD_NO_MAPPING;
  obj->nmapbases = 1;
  return true;
}

// The block: one mapping for all loadable segments, a view of the file where the
// segments lie in it at their memory layout, else fresh memory they are read into.
bool map_block(MapState& st) {
  DL_vtbl* t = st.vtbl;
  Obj_Entry* obj = st.obj;
  const Elf32_Ehdr& eh = st.eh;
  const Elf32_Phdr* ph = st.ph;
  uint64_t low = UINT64_MAX, high = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_filesz > ph[i].p_memsz) {
      RTLD_RECORD(kFile, 700, "segment %d file size 0x%X exceeds memory size 0x%X in %s", static_cast<int>(i),
                  ph[i].p_filesz, ph[i].p_memsz, st.path);
      return false;
    }
    low = ph[i].p_vaddr < low ? ph[i].p_vaddr : low;
    const uint64_t end = static_cast<uint64_t>(ph[i].p_vaddr) + ph[i].p_memsz;
    high = end > high ? end : high;
  }
  if (obj->nsegs == 0) low = high = 0;
  const uint64_t length = round_page(high - low);
  if (high > 0x100000000ull || length > kMaxMapLength) {
    RTLD_RECORD(kFile, 724, "segments of %s pass the 32-bit address space", st.path);
    return false;
  }
  if (length > kMaxObjectLength) {
    RTLD_RECORD(kFile, 726, "Failed to map %ld Bytes, object too big, %s", static_cast<long>(length), st.path);
    return false;
  }
  dl_mmap_fn map_fn = obj->uimg == 2 ? t->ummap : t->mmap;
  mmap_info& mi = obj->mapbases[0];
  mi.va = static_cast<Elf32_Addr>(low);
  mi.mapsize = static_cast<uint32_t>(length);
  mi.munmap = obj->uimg == 2 ? t->umunmap : t->munmap;
  mi.mprotect = obj->uimg == 2 ? t->umprotect : t->mprotect;
  st.view = length == 0 ? -1 : file_view_offset(t, obj, st.fd, eh, ph, low);
  void* block = length == 0 ? SYS_MAP_FAILED
                : st.view >= 0
                    ? map_fn(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), static_cast<size_t>(length),
                             RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_PRIVATE_COPY, st.fd,
                             static_cast<off_t>(st.view), st.mctx)
                    : map_fn(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), static_cast<size_t>(length),
                             RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_ANONYMOUS, -1, 0, st.mctx);
  if (block == SYS_MAP_FAILED) {
    RTLD_RECORD(kFile, 726, "Failed to map %ld Bytes, object too big, %s", static_cast<long>(length), st.path);
    return false;
  }
  mi.mapbase_x = mi.mapbase_w = static_cast<caddr_t>(block);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 729, "mapped  [%p - %p] (%ld Bytes)", block,
           static_cast<char*>(block) + length, static_cast<long>(length));
  if (st.view >= 0) {
    claim_writable_pages(mi.mapbase_w, mi.va, eh, ph);
    clear_gaps(mi.mapbase_w, length, mi.va, eh, ph);
  }
  return true;
}

// A loadable segment: its table entry and zero fill, then its bytes, streamed
// through a posted job or read here and checked.
bool load_segment(MapState& st, unsigned i, seg_info& s, bool streaming) {
  DL_vtbl* t = st.vtbl;
  const Elf32_Phdr& p = st.ph[i];
  const mmap_info& mi = st.obj->mapbases[0];
  const caddr_t x = mi.mapbase_x + (p.p_vaddr - mi.va);
  const caddr_t w = mi.mapbase_w + (p.p_vaddr - mi.va);
  s.addr = x;
  s.memsz = p.p_memsz;
  s.flags = to_prot(p.p_flags);
  s.mprotect = mi.mprotect;
  s.mctx = st.mctx;
  if (p.p_memsz > p.p_filesz) {
    const uint64_t zeros = p.p_memsz - p.p_filesz;
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 815, "zero    [%p - %p] (0x%llX B)", x + p.p_filesz, x + p.p_memsz - 1,
             static_cast<unsigned long long>(zeros));
    memset(w + p.p_filesz, 0, static_cast<size_t>(zeros));
  }
  if (streaming) return rtld_stream_post(st.stream, static_cast<int>(i), p, x, w);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 845, "load 0x%X -> %p (0x%llX B)", p.p_offset, x,
           static_cast<unsigned long long>(p.p_filesz));
  if (st.view >= 0) return true;  // the block holds the file's bytes already
  if (t->lseek(st.fd, static_cast<off_t>(p.p_offset), 0) != static_cast<off_t>(p.p_offset)) {
    RTLD_RECORD(kFile, 847, "lseek failed (0x%X B) %s", p.p_offset, st.path);
    return false;
  }
  const size_t got = t->read(st.fd, w, p.p_filesz);
  if (got != p.p_filesz) {
    RTLD_RECORD(kFile, 849, "read failed (0x%X of 0x%X B read)", static_cast<unsigned>(got), p.p_filesz);
    return false;
  }
  if (t->verify_checkseg != nullptr) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 853, "Verify segment %d [%p - %p] (0x%llX B)", static_cast<int>(i), x,
             x + p.p_filesz - 1, static_cast<unsigned long long>(p.p_filesz));
    if (t->verify_checkseg(st.verify_ctx, static_cast<int>(i), w, p.p_filesz) != 0) {
      RTLD_RECORD(kFile, 858, "segment %d failed hash verification(0x%X B)", static_cast<int>(i), p.p_filesz);
      return false;
    }
  }
  return true;
}

// The thread-local segment: a module index and the description of its block.
bool take_tls(MapState& st, const Elf32_Phdr& p) {
  Obj_Entry* obj = st.obj;
  const mmap_info& mi = obj->mapbases[0];
  raise_tls_counters(obj);
  obj->tlssize = p.p_memsz;
  obj->tlsalign = p.p_align;
  obj->tlsinitsize = p.p_filesz;
  // An image outside the block is refused below, with that reason.
  obj->tlsinit = rtld_elfva_to_sysva_quiet(obj, p.p_vaddr);
  // Every thread gets a block of p_memsz bytes, described by its start and
  // end addresses: the size is bounded and the end must not wrap.
  if (p.p_memsz > RTLD_MAX_TLS_SIZE ||
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj->tlsinit)) + p.p_memsz > 0xFFFFFFFFull) {
    RTLD_RECORD(kFile, 871, "TLS segment of %s is too large (0x%X B)", st.path, p.p_memsz);
    return false;
  }
  // Every thread's block is copied from here: the image must lie in the block.
  if (p.p_filesz > p.p_memsz || p.p_vaddr < mi.va ||
      static_cast<uint64_t>(p.p_vaddr) + p.p_filesz > static_cast<uint64_t>(mi.va) + mi.mapsize) {
    RTLD_RECORD(kFile, 870, "TLS segment of %s lies outside its mapping", st.path);
    return false;
  }
  return true;
}

// Program header 0 of an ignored type is checked from the first page.
bool verify_first_segment(MapState& st, const Elf32_Phdr& p) {
  if (p.p_filesz > kPage || static_cast<uint64_t>(p.p_offset) + p.p_filesz > kPage) {
    RTLD_RECORD(kFile, 895, "non-load segment 0 too big (0x%X B) for %s", p.p_filesz, st.path);
    return false;
  }
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 897, "verify segment 0 [%p - %p] (0x%X B)", st.page, st.page + p.p_filesz - 1,
           p.p_filesz);
  if (st.vtbl->verify_checkseg(st.verify_ctx, 0, st.page + p.p_offset, p.p_filesz) != 0) {
    RTLD_RECORD(kFile, 902, "segment 0 failed signature verification (0x%X B) for %s", p.p_filesz, st.path);
    return false;
  }
  return true;
}

// Program-header pass, in table order; it stops at the first failure.
bool place_segments(MapState& st) {
  DL_vtbl* t = st.vtbl;
  Obj_Entry* obj = st.obj;
  const bool streaming = t->streamverify_init != nullptr && t->work_post != nullptr;
  int segi = 0;
  for (unsigned i = 0; i < st.eh.e_phnum; ++i) {
    const Elf32_Phdr& p = st.ph[i];
    bool ok = true;
    switch (p.p_type) {
      case PT_LOAD:
        ok = load_segment(st, i, obj->segs[segi++], streaming);
        break;
      case PT_DYNAMIC:
        // Outside the block it is refused here, with the translation's reason,
        // rather than left recorded while the pass goes on.
        obj->dynamic = reinterpret_cast<Elf32_Dyn*>(_rtld_elfva_to_sysva(obj, p.p_vaddr));
        ok = obj->dynamic != nullptr;
        if (st.eh.e_type == ET_DYN) obj->isdynamic = 1;
        break;
      case PT_INTERP:
        // Kept for the record only: outside the block it is none.
        obj->interp = rtld_elfva_to_sysva_quiet(obj, p.p_vaddr);
        break;
      case PT_TLS:
        ok = take_tls(st, p);
        break;
      default:
        if (i == 0 && t->verify_checkseg != nullptr) ok = verify_first_segment(st, p);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Posted jobs write into the block: they are collected whatever the pass found,
// and their results count only when the pass succeeded.
bool collect_streams(MapState& st, bool placed) {
  if (st.stream.count == 0) return placed;
  if (!rtld_stream_collect(st.stream)) return false;
  return placed && rtld_stream_results(st.stream);
}

// Finish: the dynamic section found, the name copied, the entry point.
bool complete_record(MapState& st) {
  Obj_Entry* obj = st.obj;
  if (obj->dynamic == nullptr) {
    RTLD_RECORD(kFile, 927, "no dynamic segment found in %s", st.path);
    return false;
  }
  const size_t path_bytes = strlen(st.fullpath) + 1;
  obj->path = static_cast<char*>(rtld_malloc(path_bytes));
  if (obj->path == nullptr) {
    RTLD_RECORD(kFile, 932, "failed to alloc %d bytes", static_cast<int>(path_bytes));
    return false;
  }
  memcpy(obj->path, st.fullpath, path_bytes);
  obj->pathlen = static_cast<uint32_t>(path_bytes - 1);
  // A shared object's entry is a hint; one outside the block is none.
  if (st.eh.e_entry != 0) obj->entry = rtld_elfva_to_sysva_quiet(obj, st.eh.e_entry);
  return true;
}

// The map: every step in order, each ending it on failure.
Obj_Entry* map_object(const char* fullpath, DL_vtbl* vtbl, int mctx, void (*mctx_free)(int),
                      FileIdentity* listed) {
  MapState st;
  st.vtbl = vtbl;
  st.fullpath = fullpath;
  st.path = (fullpath[0] == '.' && fullpath[1] == '/') ? fullpath + 2 : fullpath;
  st.mctx = mctx;
  st.listed = listed;

  if (!open_object(st) || !identify_file(st)) return finish(st, false);
  st.obj = _rtld_obj_new(mctx, mctx_free);
  if (st.obj == nullptr) {
    RTLD_RECORD(kFile, 531, "_rtld_obj_new failed");
    // Without a record nothing else owns the context: release it here, after
    // the descriptor (the context itself) has been closed.
    finish(st, false);
    if (mctx_free != nullptr) mctx_free(mctx);
    return nullptr;
  }
  st.obj->dev = st.file.dev;
  st.obj->ino = st.file.ino;
  if (!fetch_first_page(st) || !check_headers(st) || !start_signature(st) || !scan_notes(st) ||
      !make_tables(st) || !map_block(st))
    return finish(st, false);
  if (vtbl->streamverify_init != nullptr) rtld_stream_prepare(st.stream, vtbl, &st.fd, st.path, st.verify_ctx);
  const bool placed = place_segments(st);
  if (!collect_streams(st, placed)) return finish(st, false);
  return finish(st, complete_record(st));
}

// A map posted to the host's pool: the record the host is given, first, and where
// the job reports a file that is listed already.
struct MapJob {
  map_params_t params;
  FileIdentity* listed;
};

void run_map(map_params_t& mp, FileIdentity* listed) {
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1063, "call_map_object in thread");
  mp.obj = map_object(mp.path, mp.vtbl, mp.mctx, mp.mctx_free, listed);
}

void run_map_job(void* ud) {
  auto* job = static_cast<MapJob*>(ud);
  run_map(job->params, job->listed);
}

}  // namespace

extern "C" Obj_Entry* _rtld_map_object_ex(const char* fullpath, DL_vtbl* vtbl, int mctx,
                                          void (*mctx_free)(int)) {
  return map_object(fullpath, vtbl, mctx, mctx_free, nullptr);
}

// ---------------------------------------------------------------- entries

extern "C" void call_map_object(void* ud) { run_map(*static_cast<map_params_t*>(ud), nullptr); }

extern "C" Obj_Entry* _rtld_map_object(const char* path, const char* buf, int len) {
  return rtld_map_unless_listed(path, buf, len, nullptr);
}

Obj_Entry* rtld_map_unless_listed(const char* path, const char* buf, int len, FileIdentity* listed) {
  DL_vtbl local = _rtld_vtbl;
  int32_t mctx = 0;
  void (*mctx_free)(int) = nullptr;
  if (buf != nullptr) {
    auto* ctx = static_cast<buf_ctx*>(rtld_malloc(sizeof(buf_ctx)));
    if (ctx == nullptr) return nullptr;
    *ctx = {buf, len, 0};
    local.read = buf_read;
    local.lseek = buf_lseek;
    local.mmap = buf_mmap;
    local.mprotect = buf_mprotect;
    local.munmap = buf_munmap;
    local.close = buf_close;
    mctx = static_cast<int32_t>(reinterpret_cast<uintptr_t>(ctx));
    mctx_free = buf_free;
  }

  const DL_vtbl& inst = _rtld_vtbl;
  if (inst.verify_start == nullptr || inst.streamverify_init == nullptr || inst.work_post == nullptr ||
      inst.work_collect == nullptr)
    return map_object(path, &local, mctx, mctx_free, listed);

  // The job uses this frame (table, record), the caller's path and buffer: the
  // map does not return before the job has ended.
  PostedWork<MapJob, run_map_job> pm = {{{&local, path, mctx, mctx_free, nullptr}, listed}, false};
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1108, "posting map object");
  if (rtld_post_work(&inst, &pm) != 0) {
    RTLD_RECORD(kFile, 1113, "ERROR POSTING MAP OBJECT for %s", path);
    if (mctx_free != nullptr) mctx_free(mctx);
    return nullptr;
  }
  void* items[1] = {&pm};
  int done[1] = {0};
  const bool collected = rtld_collect_work(
      &inst, items, done, 1, [&done](int) { return done[0] != 0; },
      [] { RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1115, "collecting"); },
      [&done](int) { RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1118, "done:%d", done[0]); });
  if (!collected) RTLD_RECORD(kFile, 1117, "Collecting call_map_object failed for %s", path);
  rtld_wait_for_work(&pm, 1);
  if (!collected) {
    // The context went with the job's map: freed with its record, or on its failure.
    // A file the job found listed is not reported: the failure stands.
    if (listed != nullptr) *listed = {};
    _rtld_obj_free(pm.params.params.obj);
    return nullptr;
  }
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1120, ": collected");
  return pm.params.params.obj;
}

// The object it maps is never listed: its list link is its own (null), which the
// analysis cannot tell from a listed object's.
extern "C" int _rtld_load_object_ex(const char* name, struct map_object_fns* fns, int ctx, int nosig,
                                    Obj_Entry** pobj, Elf32_Addr* addr) NO_THREAD_SAFETY_ANALYSIS {
  DL_vtbl local = _rtld_vtbl;
  local.read = fns->read;
  local.lseek = fns->lseek;
  local.mmap = fns->mmap;
  local.munmap = fns->munmap;
  local.mprotect = fns->mprotect;
  if (nosig) {
    local.verify_start = nullptr;
    local.verify_checkseg = nullptr;
    local.verify_stop = nullptr;
    local.streamverify_init = nullptr;
    local.streamverify_stream = nullptr;
    local.streamverify_finalize = nullptr;
  }
  Obj_Entry* obj = _rtld_map_object_ex(name, &local, ctx, nullptr);
  if (obj == nullptr) return -1;
  if (_rtld_digest_dynamic(obj) != 0 || _rtld_relocate_objects(obj, true) != 0) {
    _rtld_obj_free(obj);
    return -1;
  }
  *addr = static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(obj->entry));
  *pobj = obj;
  return 0;
}
