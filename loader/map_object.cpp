// Object mapping: ELF32 files and memory images into one block per object, the
// memory-image file operations, streaming verification and object release.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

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

// ---------------------------------------------------------------- final rights

bool rtld_range_allows(const Obj_Entry* obj, const void* start, uint64_t length, int prot) {
  if (obj->segs == nullptr || obj->nsegs <= 0 || length == 0) return true;
  const uint64_t first = reinterpret_cast<uintptr_t>(start) & ~static_cast<uint64_t>(kPage - 1);
  const uint64_t end = reinterpret_cast<uintptr_t>(start) + length;
  for (uint64_t page = first; page < end; page += kPage) {
    // Segments get their protection in table order, page by page: the last
    // segment that covers a page decides. A page no segment covers keeps the
    // block's read-write mapping.
    int rights = RTLD_PROT_READ | RTLD_PROT_WRITE;
    for (int32_t i = 0; i < obj->nsegs; ++i) {
      const seg_info& s = obj->segs[i];
      const uint64_t from = reinterpret_cast<uintptr_t>(s.addr) & ~static_cast<uint64_t>(kPage - 1);
      const uint64_t to = reinterpret_cast<uintptr_t>(s.addr) + round_page(s.memsz);
      if (page >= from && page < to) rights = s.flags;
    }
    if ((rights & prot) != prot) return false;
  }
  return true;
}

// ---------------------------------------------------------------- records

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

namespace {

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

extern "C" void _rtld_obj_free(Obj_Entry* obj) {
  if (obj == nullptr) return;
  _rtld_filter_release(obj);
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

// ---------------------------------------------------------------- memory images

namespace {

buf_ctx* as_ctx(int handle) { return reinterpret_cast<buf_ctx*>(static_cast<uintptr_t>(handle)); }

int32_t image_len(const buf_ctx* c) { return c->len > 0 ? c->len : 0; }

bool inside_image(const buf_ctx* c, const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  const auto start = reinterpret_cast<uintptr_t>(c->addr);
  return a >= start && static_cast<uint64_t>(a) < static_cast<uint64_t>(start) + image_len(c);
}

}  // namespace

extern "C" size_t buf_read(int fd, void* addr, size_t size) {
  buf_ctx* c = as_ctx(fd);
  const int32_t len = image_len(c);
  if (c->pos < 0 || c->pos >= len) return 0;
  size_t n = static_cast<size_t>(len - c->pos);
  if (size < n) n = size;
  memcpy(addr, c->addr + c->pos, n);
  c->pos += static_cast<off_t>(n);
  return n;
}

extern "C" off_t buf_lseek(int fd, off_t off, int whence) {
  buf_ctx* c = as_ctx(fd);
  int64_t pos;
  switch (whence) {
    case 0: pos = off; break;
    case 1: pos = static_cast<int64_t>(c->pos) + off; break;
    case 2: pos = static_cast<int64_t>(c->len) + off; break;
    default: return -1;
  }
  if (pos < 0 || pos > c->len) return -1;
  c->pos = static_cast<off_t>(pos);
  return c->pos;
}

extern "C" void* buf_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx) {
  if (fd == -1 || (flags & SYS_MAP_ANONYMOUS) != 0)
    return _rtld_vtbl.mmap(addr, length, prot, flags, fd, offset, ctx);
  const buf_ctx* c = as_ctx(ctx);
  const int32_t len = image_len(c);
  if (offset >= 0 && static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(len))
    return const_cast<char*>(c->addr) + offset;
  // A request that runs past the image gets a private copy with a zero tail, as a
  // file mapping would; nothing past the caller's bytes is ever read.
  void* copy = _rtld_vtbl.mmap(nullptr, length, RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_ANONYMOUS, -1, 0, ctx);
  if (copy == SYS_MAP_FAILED) return copy;
  memset(copy, 0, length);
  if (offset >= 0 && offset < len) memcpy(copy, c->addr + offset, static_cast<size_t>(len - offset));
  return copy;
}

extern "C" int buf_mprotect(void* addr, size_t length, int prot, int ctx) {
  if (inside_image(as_ctx(ctx), addr)) return 0;
  return _rtld_vtbl.mprotect(addr, length, prot, ctx);
}

extern "C" int buf_munmap(void* addr, size_t length, int ctx) {
  if (inside_image(as_ctx(ctx), addr)) return 0;
  return _rtld_vtbl.munmap(addr, length, ctx);
}

extern "C" int buf_close(int) { return 0; }

extern "C" void buf_free(int ctx) {
  if (ctx == 0) return;
  RTLD_FREE(as_ctx(ctx), kFile, 1047);
}

// ---------------------------------------------------------------- streaming verification

extern "C" {
sys_mtx_t mt_read_mutex;
std::atomic<int> mt_mtx_init_done{0};
}

namespace {

// Completion marks of the work the mapper posts. The host's collect hook is its
// own bookkeeping; before a map releases what its jobs use, it also waits for
// these marks, so no job outlives the map (or the caller's buffer and path),
// whether or not the host could collect it.
std::mutex posted_work_mutex;
std::condition_variable posted_work_done;

void mark_finished(bool* finished) {
  std::lock_guard<std::mutex> lock(posted_work_mutex);
  *finished = true;
  posted_work_done.notify_all();
}

template <typename Pred>
void wait_until(Pred all_finished) {
  std::unique_lock<std::mutex> lock(posted_work_mutex);
  posted_work_done.wait(lock, all_finished);
}

// The streaming reader's lock, over mt_read_mutex.
PoolMutex stream_read_lock(&mt_read_mutex);

// A verification job as the mapper posts it.
struct StreamJob {
  verify_seg_params params;  // first: the posted argument is its address
  bool finished;             // guarded by posted_work_mutex
};

void stream_job(void* arg) {
  auto* job = static_cast<StreamJob*>(arg);
  mt_verify_seg(&job->params);
  mark_finished(&job->finished);
}

// The flag is 1 once the mutex is initialised; -1 while one thread initialises it.
void init_read_mutex_once() {
  int expected = 0;
  if (mt_mtx_init_done.compare_exchange_strong(expected, -1)) {
    sys_Mtxinit(&mt_read_mutex);
    mt_mtx_init_done.store(1);
    return;
  }
  while (mt_mtx_init_done.load() != 1) {
  }
}

int32_t load_total(const read_params* rp) { return __atomic_load_n(&rp->total_read, __ATOMIC_SEQ_CST); }

// The reader's last store: every byte read, or -1 after a failure.
bool reader_done_storing(const read_params* rp) {
  const int32_t t = load_total(rp);
  return t == -1 || (t >= 0 && static_cast<uint64_t>(t) >= rp->filesz);
}

// Waits for a posted reader that the host could not collect. Each store of
// total_read is followed by a sem_up, so the last one is seen; it is made under
// mt_read_mutex, which the reader releases as its very last step.
void wait_for_reader(read_params* rp) {
  while (!reader_done_storing(rp)) rp->vtbl->sem_down(rp->psem);
  stream_read_lock.lock();
  stream_read_lock.unlock();
}

}  // namespace

extern "C" void mt_read_seg(void* udata) {
  auto* rp = static_cast<read_params*>(udata);
  DL_vtbl* t = rp->vtbl;
  ScopedLock<PoolMutex> lock(stream_read_lock);
  bool failed = false;
  if (t->lseek(*rp->fd, static_cast<off_t>(rp->offset), 0) != static_cast<off_t>(rp->offset)) {
    RTLD_RECORD(kFile, 307, "lseek failed (0x%X B)", rp->offset);
    failed = true;
  } else {
    uint64_t done = 0;
    do {
      uint64_t left = rp->filesz - done;
      size_t chunk = static_cast<size_t>(left < RTLD_STREAM_CHUNK ? left : RTLD_STREAM_CHUNK);
      size_t got = t->read(*rp->fd, rp->addr_w + done, chunk);
      if (got != chunk) {
        RTLD_RECORD(kFile, 320, "read failed (0x%X of 0x%X B read)", static_cast<unsigned>(got),
                    static_cast<unsigned>(chunk));
        failed = true;
        break;
      }
      done += chunk;
      __atomic_store_n(&rp->total_read, static_cast<int32_t>(done), __ATOMIC_SEQ_CST);
      t->sem_up(rp->psem);
    } while (rp->filesz > done);
  }
  if (failed) {
    t->sem_up(rp->psem);
    __atomic_store_n(&rp->total_read, -1, __ATOMIC_SEQ_CST);
    RTLD_LOG(RTLD_LEVEL_ERROR, kFile, 331, "Error: seek or read failed  on fd: %d", *rp->fd);
  }
  t->sem_up(rp->psem);
}

namespace {

// Hashes a segment of at least one chunk while a posted reader fills it.
// Returns false when hashing or reading failed; the reader has ended either way.
bool stream_with_reader(read_params* rp, void* hash) {
  DL_vtbl* t = rp->vtbl;
  bool ok = true;
  __atomic_store_n(&rp->total_read, 0, __ATOMIC_SEQ_CST);
  bool reader_posted = true;
  if (t->work_post(mt_read_seg, rp) != 0) {
    // No reader will report progress: read on this thread instead.
    reader_posted = false;
    mt_read_seg(rp);
  }
  int32_t hashed = 0;
  do {
    t->sem_down(rp->psem);
    const int32_t seen = load_total(rp);
    if (seen - hashed > 0) {
      if (t->streamverify_stream(hash, rp->addr_w + hashed, static_cast<size_t>(seen - hashed)) != 0) {
        RTLD_RECORD(kFile, 403, "Error streaming to hash  %d bytes ", seen - hashed);
        ok = false;
        break;
      }
      hashed = seen;
    }
  } while (static_cast<uint64_t>(hashed) < rp->filesz && load_total(rp) != -1);
  if (reader_posted) {
    void* item[1] = {rp};
    int done[1] = {0};
    int completed = 0;
    while (done[0] == 0) {
      if (t->work_collect(item, done, 1, &completed) != 0) {
        RTLD_RECORD(kFile, 414, "Collecting read thread failed");
        // The reader still uses the record and its semaphore.
        wait_for_reader(rp);
        return false;
      }
    }
  }
  // Bytes that could not be read are no part of the object: the segment fails.
  return ok && load_total(rp) != -1;
}

}  // namespace

extern "C" void mt_verify_seg(void* udata) {
  auto* p = static_cast<verify_seg_params*>(udata);
  read_params* rp = &p->rp;
  DL_vtbl* t = rp->vtbl;
  p->verify_ret = -1;
  void* hash = nullptr;
  bool hash_open = false;
  bool blocked = false;
  bool ok = true;
  t->sem_init(&rp->psem);

  if (t->streamverify_init(p->verify, p->segnum, &hash) != 0) {
    RTLD_RECORD(kFile, 370, "segment: %d hash stream init failed", p->segnum);
    ok = false;
  } else {
    hash_open = true;
    if (rp->filesz < RTLD_STREAM_CHUNK) {
      __atomic_store_n(&rp->total_read, 0, __ATOMIC_SEQ_CST);
      mt_read_seg(rp);
      // Bytes that could not be read are no part of the object: the segment fails.
      if (load_total(rp) == -1) {
        ok = false;
      } else if (t->streamverify_stream(hash, rp->addr_w, static_cast<size_t>(rp->filesz)) != 0) {
        RTLD_RECORD(kFile, 381, "Error streaming to hash :%d bytes ", static_cast<int>(rp->filesz));
        ok = false;
      }
    } else {
      t->work_block();
      blocked = true;
      ok = stream_with_reader(rp, hash);
    }
  }
  if (ok) {
    t->sem_close(&rp->psem);
    hash_open = false;
    p->verify_ret = t->streamverify_finalize(hash);
    if (p->verify_ret != 0) {
      RTLD_RECORD(kFile, 423, "Streaming Hash Finalize error");
      ok = false;
    }
  } else {
    t->sem_close(&rp->psem);
    // Finalizing is the only way to hand the hash back; its verdict no longer counts.
    if (hash_open) t->streamverify_finalize(hash);
  }
  if (blocked && t->work_unblock != nullptr) t->work_unblock();
  if (!ok) RTLD_LOG(RTLD_LEVEL_ERROR, kFile, 428, "Error: pared thread failed: segnum %d", p->segnum);
}

// ---------------------------------------------------------------- the mapper

namespace {

// Working state of one map; released by finish() on every way out.
struct MapState {
  DL_vtbl* vtbl;
  const char* path;
  int32_t fd = 0;
  int32_t mctx = 0;
  Obj_Entry* obj = nullptr;
  uint8_t* page = nullptr;
  bool page_is_copy = false;  // page is the caller's buffer, not a mapping
  void* hash = nullptr;
  uint64_t hash_len = 0;
  void* note = nullptr;
  uint64_t note_len = 0;
  void* verify_ctx = nullptr;
  bool have_verify_ctx = false;
  int blocks = 0;
  // Streaming: the posted jobs' records, their arguments and completion flags.
  StreamJob stream_jobs[RTLD_MAX_PHDRS];
  void* stream_ctxs[RTLD_MAX_PHDRS];
  int stream_dones[RTLD_MAX_PHDRS];
  int jobs = 0;
};

bool buffer_backed(const DL_vtbl* t) { return t->mmap == buf_mmap; }

void release_note(MapState& st) {
  if (st.note != nullptr) st.vtbl->munmap(st.note, static_cast<size_t>(st.note_len), st.mctx);
  st.note = nullptr;
}

Obj_Entry* finish(MapState& st, bool ok) {
  DL_vtbl* t = st.vtbl;
  if (t->work_unblock != nullptr)
    for (int i = 0; i < st.blocks; ++i) t->work_unblock();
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
  if (buffer_backed(t) && inside_image(as_ctx(st.mctx), m)) {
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

// Reads every note and chooses the image mode.
bool scan_notes(MapState& st, const Elf32_Ehdr& eh, const Elf32_Phdr* ph) {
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

bool post_stream_job(MapState& st, int phindex, const Elf32_Phdr& ph, caddr_t x, caddr_t w) {
  DL_vtbl* t = st.vtbl;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 820, "--> Streaming mode");
  StreamJob& job = st.stream_jobs[st.jobs];
  job.finished = false;
  verify_seg_params& p = job.params;
  p.segnum = phindex;
  p.rp = {&st.fd, st.path, x, w, ph.p_offset, ph.p_filesz, t, 0, nullptr};
  p.verify = st.verify_ctx;
  // Read by the mapper after collection: a job that never ran must not pass.
  p.verify_ret = -1;
  st.stream_ctxs[st.jobs] = &job;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 833, "Posting work at offset: %d", ph.p_offset);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 834, "stream load 0x%X -> %p (0x%llX B)", ph.p_offset, x,
           static_cast<unsigned long long>(ph.p_filesz));
  t->work_block();
  ++st.blocks;
  if (t->work_post(stream_job, &job) != 0) {
    RTLD_RECORD(kFile, 838, "par Post streaming request failed for %s", st.path);
    return false;
  }
  ++st.jobs;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 842, "Par posted for segment: %d. nthreads:%d On to the next one", phindex,
           st.jobs);
  return true;
}

// Collects every posted job through the host and waits until each has ended;
// false when the host could not collect them.
bool collect_stream_jobs(MapState& st) {
  DL_vtbl* t = st.vtbl;
  int completed = 0;
  bool collected = true;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 912, "Collecting: nthreads:%d completed:%d", st.jobs, 0);
  do {
    if (t->work_collect(st.stream_ctxs, st.stream_dones, st.jobs, &completed) != 0) {
      RTLD_RECORD(kFile, 916, "Error collecting mt_verify_seg threads");
      collected = false;
      break;
    }
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 917, "completed:%d", completed);
  } while (completed < st.jobs);
  // The jobs write into the block and use the records, the descriptor and the
  // verification context: none of these is released while one still runs.
  wait_until([&st] {
    for (int j = 0; j < st.jobs; ++j)
      if (!st.stream_jobs[j].finished) return false;
    return true;
  });
  if (collected) RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 919, "Collected");
  return collected;
}

bool check_stream_results(MapState& st) {
  for (int j = 0; j < st.jobs; ++j) {
    if (st.stream_jobs[j].params.verify_ret != 0) {
      RTLD_RECORD(kFile, 923, "Segment [%d] failed streamed SigVerify for %s", j, st.path);
      return false;
    }
  }
  return true;
}

}  // namespace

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

}  // namespace

extern "C" Obj_Entry* _rtld_map_object_ex(const char* fullpath, DL_vtbl* vtbl, int mctx,
                                          void (*mctx_free)(int)) {
  MapState st;
  st.vtbl = vtbl;
  st.path = (fullpath[0] == '.' && fullpath[1] == '/') ? fullpath + 2 : fullpath;
  st.mctx = mctx;
  DL_vtbl* t = vtbl;

  if (mctx != 0) {
    st.fd = mctx;
  } else {
    st.fd = t->open(st.path, SYS_O_RDONLY_BINARY);
    if (st.fd == -1) {
      int err = errno;
      RTLD_RECORD(kFile, 528, "%s: cannot open %s, errno %d (%s)", "_rtld_map_object_ex", st.path, err,
                  strerror(err));
      st.fd = 0;
      return finish(st, false);
    }
  }

  st.obj = _rtld_obj_new(mctx, mctx_free);
  if (st.obj == nullptr) {
    RTLD_RECORD(kFile, 531, "_rtld_obj_new failed");
    // Without a record nothing else owns the context: release it here, after
    // the descriptor (the context itself) has been closed.
    finish(st, false);
    if (mctx_free != nullptr) mctx_free(mctx);
    return nullptr;
  }
  Obj_Entry* obj = st.obj;

  // With the default file functions the first page is read into a buffer here: a
  // mapping of it would cost a map and an unmap (and its flush) per open.
  alignas(8) uint8_t first_page[kPage];
  void* page = read_first_page(t, st.fd, first_page);
  st.page_is_copy = page != nullptr;
  if (page == nullptr) page = t->mmap(nullptr, kPage, RTLD_PROT_READ, SYS_MAP_PRIVATE_COPY, st.fd, 0, st.fd);
  if (page == SYS_MAP_FAILED) {
    RTLD_RECORD(kFile, 538, "mmap hdrs failed (0x%X B) at 0x%X", kPage, 0u);
    return finish(st, false);
  }
  st.page = static_cast<uint8_t*>(page);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 539, "read headers 0x%X -> %p (0x%X B)", 0u, page, kPage);

  if (_rtld_verify_headers(st.page, st.path) != 0) return finish(st, false);
  Elf32_Ehdr eh;
  Elf32_Phdr ph[RTLD_MAX_PHDRS];
  read_phdrs(st.page, &eh, ph);

  // Signature start.
  if (t->verify_start == nullptr) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 598, "%s: sigverify skipped for %s, no function specified!",
             "_rtld_map_object_ex", fullpath);
  } else {
    const Elf32_Phdr* hash_ph = nullptr;
    for (unsigned i = 0; i < eh.e_phnum && hash_ph == nullptr; ++i)
      if (is_hash_segment(ph[i])) hash_ph = &ph[i];
    if (hash_ph != nullptr) {
      if (hash_ph->p_filesz > hash_ph->p_memsz) {
        RTLD_RECORD(kFile, 579, "bad hash segment (0x%X of 0x%X B) in %s", hash_ph->p_filesz, hash_ph->p_memsz,
                    st.path);
        return finish(st, false);
      }
      if (!map_hash_segment(st, *hash_ph)) return finish(st, false);
    }
    if (t->verify_start(st.path, st.page, kPage, st.hash, hash_ph != nullptr ? static_cast<int>(hash_ph->p_memsz) : 0,
                        &st.verify_ctx) != 0) {
      RTLD_RECORD(kFile, 596, "signature verify start failed for %s", st.path);
      return finish(st, false);
    }
    st.have_verify_ctx = true;
  }

  if (!scan_notes(st, eh, ph)) return finish(st, false);

  // Tables.
  int nload = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD) ++nload;
  const int segs_bytes = nload * static_cast<int>(sizeof(seg_info));
  obj->segs = static_cast<seg_info*>(rtld_malloc(static_cast<size_t>(segs_bytes)));
  if (obj->segs == nullptr) {
    RTLD_RECORD(kFile, 654, "failed to alloc %d bytes for nsegs", segs_bytes);
    return finish(st, false);
  }
  memset(obj->segs, 0, static_cast<size_t>(segs_bytes));
  obj->nsegs = nload;
  obj->mapbases = static_cast<mmap_info*>(rtld_malloc(sizeof(mmap_info)));
  if (obj->mapbases == nullptr) {
    RTLD_RECORD(kFile, 663, "failed to alloc %d bytes for %d mapbases", static_cast<int>(sizeof(mmap_info)), 1);
    return finish(st, false);
  }
  memset(obj->mapbases, 0, sizeof(mmap_info));
  obj->mapbases[0].mapbase_x = RTLD_NO_MAPPING;
  obj->nmapbases = 1;

  // The one block for all loadable segments.
  uint64_t low = UINT64_MAX, high = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_filesz > ph[i].p_memsz) {
      RTLD_RECORD(kFile, 700, "segment %d file size 0x%X exceeds memory size 0x%X in %s", static_cast<int>(i),
                  ph[i].p_filesz, ph[i].p_memsz, st.path);
      return finish(st, false);
    }
    low = ph[i].p_vaddr < low ? ph[i].p_vaddr : low;
    const uint64_t end = static_cast<uint64_t>(ph[i].p_vaddr) + ph[i].p_memsz;
    high = end > high ? end : high;
  }
  if (nload == 0) low = high = 0;
  const uint64_t length = round_page(high - low);
  if (high > 0x100000000ull || length > kMaxMapLength) {
    RTLD_RECORD(kFile, 724, "segments of %s pass the 32-bit address space", st.path);
    return finish(st, false);
  }
  if (length > kMaxObjectLength) {
    RTLD_RECORD(kFile, 726, "Failed to map %ld Bytes, object too big, %s", static_cast<long>(length), st.path);
    return finish(st, false);
  }
  dl_mmap_fn map_fn = obj->uimg == 2 ? t->ummap : t->mmap;
  mmap_info& mi = obj->mapbases[0];
  mi.va = static_cast<Elf32_Addr>(low);
  mi.mapsize = static_cast<uint32_t>(length);
  mi.munmap = obj->uimg == 2 ? t->umunmap : t->munmap;
  mi.mprotect = obj->uimg == 2 ? t->umprotect : t->mprotect;
  const int64_t view = length == 0 ? -1 : file_view_offset(t, obj, st.fd, eh, ph, low);
  void* block = length == 0 ? SYS_MAP_FAILED
                : view >= 0 ? map_fn(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), static_cast<size_t>(length),
                                     RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_PRIVATE_COPY, st.fd,
                                     static_cast<off_t>(view), st.mctx)
                            : map_fn(reinterpret_cast<void*>(static_cast<uintptr_t>(low)), static_cast<size_t>(length),
                                     RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_ANONYMOUS, -1, 0, st.mctx);
  if (block == SYS_MAP_FAILED) {
    RTLD_RECORD(kFile, 726, "Failed to map %ld Bytes, object too big, %s", static_cast<long>(length), st.path);
    return finish(st, false);
  }
  mi.mapbase_x = mi.mapbase_w = static_cast<caddr_t>(block);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 729, "mapped  [%p - %p] (%ld Bytes)", block,
           static_cast<char*>(block) + length, static_cast<long>(length));

  const bool streaming = t->streamverify_init != nullptr && t->work_post != nullptr;
  if (t->streamverify_init != nullptr) {
    init_read_mutex_once();
    memset(st.stream_ctxs, 0, sizeof st.stream_ctxs);
    memset(st.stream_dones, 0, sizeof st.stream_dones);
  }

  if (view >= 0) {
    claim_writable_pages(mi.mapbase_w, mi.va, eh, ph);
    clear_gaps(mi.mapbase_w, length, mi.va, eh, ph);
  }

  // Program-header pass.
  bool ok = true;
  int segi = 0;
  for (unsigned i = 0; i < eh.e_phnum && ok; ++i) {
    const Elf32_Phdr& p = ph[i];
    const caddr_t x = mi.mapbase_x + (p.p_vaddr - mi.va);
    const caddr_t w = mi.mapbase_w + (p.p_vaddr - mi.va);
    switch (p.p_type) {
      case PT_LOAD: {
        seg_info& s = obj->segs[segi++];
        s.addr = x;
        s.memsz = p.p_memsz;
        s.flags = to_prot(p.p_flags);
        s.mprotect = mi.mprotect;
        s.mctx = st.mctx;
        if (p.p_memsz > p.p_filesz) {
          const uint64_t zeros = p.p_memsz - p.p_filesz;
          RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 815, "zero    [%p - %p] (0x%llX B)", x + p.p_filesz,
                   x + p.p_memsz - 1, static_cast<unsigned long long>(zeros));
          memset(w + p.p_filesz, 0, static_cast<size_t>(zeros));
        }
        if (streaming) {
          ok = post_stream_job(st, static_cast<int>(i), p, x, w);
          break;
        }
        RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 845, "load 0x%X -> %p (0x%llX B)", p.p_offset, x,
                 static_cast<unsigned long long>(p.p_filesz));
        if (view >= 0) break;  // the block holds the file's bytes already
        if (t->lseek(st.fd, static_cast<off_t>(p.p_offset), 0) != static_cast<off_t>(p.p_offset)) {
          RTLD_RECORD(kFile, 847, "lseek failed (0x%X B) %s", p.p_offset, st.path);
          ok = false;
          break;
        }
        const size_t got = t->read(st.fd, w, p.p_filesz);
        if (got != p.p_filesz) {
          RTLD_RECORD(kFile, 849, "read failed (0x%X of 0x%X B read)", static_cast<unsigned>(got), p.p_filesz);
          ok = false;
          break;
        }
        if (t->verify_checkseg != nullptr) {
          RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 853, "Verify segment %d [%p - %p] (0x%llX B)", static_cast<int>(i), x,
                   x + p.p_filesz - 1, static_cast<unsigned long long>(p.p_filesz));
          if (t->verify_checkseg(st.verify_ctx, static_cast<int>(i), w, p.p_filesz) != 0) {
            RTLD_RECORD(kFile, 858, "segment %d failed hash verification(0x%X B)", static_cast<int>(i), p.p_filesz);
            ok = false;
          }
        }
        break;
      }
      case PT_DYNAMIC:
        obj->dynamic = reinterpret_cast<Elf32_Dyn*>(_rtld_elfva_to_sysva(obj, p.p_vaddr));
        if (eh.e_type == ET_DYN) obj->isdynamic = 1;
        break;
      case PT_INTERP:
        obj->interp = _rtld_elfva_to_sysva(obj, p.p_vaddr);
        break;
      case PT_TLS: {
        raise_tls_counters(obj);
        obj->tlssize = p.p_memsz;
        obj->tlsalign = p.p_align;
        obj->tlsinitsize = p.p_filesz;
        obj->tlsinit = _rtld_elfva_to_sysva(obj, p.p_vaddr);
        // Every thread gets a block of p_memsz bytes, described by its start and
        // end addresses: the size is bounded and the end must not wrap.
        if (p.p_memsz > RTLD_MAX_TLS_SIZE ||
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj->tlsinit)) + p.p_memsz > 0xFFFFFFFFull) {
          RTLD_RECORD(kFile, 871, "TLS segment of %s is too large (0x%X B)", st.path, p.p_memsz);
          ok = false;
          break;
        }
        // Every thread's block is copied from here: the image must lie in the block.
        if (p.p_filesz > p.p_memsz || p.p_vaddr < mi.va ||
            static_cast<uint64_t>(p.p_vaddr) + p.p_filesz > static_cast<uint64_t>(mi.va) + mi.mapsize) {
          RTLD_RECORD(kFile, 870, "TLS segment of %s lies outside its mapping", st.path);
          ok = false;
        }
        break;
      }
      default:
        if (i == 0 && t->verify_checkseg != nullptr) {
          if (p.p_filesz > kPage || static_cast<uint64_t>(p.p_offset) + p.p_filesz > kPage) {
            RTLD_RECORD(kFile, 895, "non-load segment 0 too big (0x%X B) for %s", p.p_filesz, st.path);
            ok = false;
            break;
          }
          RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 897, "verify segment 0 [%p - %p] (0x%X B)", st.page,
                   st.page + p.p_filesz - 1, p.p_filesz);
          if (t->verify_checkseg(st.verify_ctx, 0, st.page + p.p_offset, p.p_filesz) != 0) {
            RTLD_RECORD(kFile, 902, "segment 0 failed signature verification (0x%X B) for %s", p.p_filesz, st.path);
            ok = false;
          }
        }
        break;
    }
  }

  // Posted jobs write into the block: wait for them whatever happened above.
  if (st.jobs > 0) {
    if (!collect_stream_jobs(st)) ok = false;
    else if (ok) ok = check_stream_results(st);
  }
  if (!ok) return finish(st, false);

  if (obj->dynamic == nullptr) {
    RTLD_RECORD(kFile, 927, "no dynamic segment found in %s", st.path);
    return finish(st, false);
  }
  const size_t path_bytes = strlen(fullpath) + 1;
  obj->path = static_cast<char*>(rtld_malloc(path_bytes));
  if (obj->path == nullptr) {
    RTLD_RECORD(kFile, 932, "failed to alloc %d bytes", static_cast<int>(path_bytes));
    return finish(st, false);
  }
  memcpy(obj->path, fullpath, path_bytes);
  obj->pathlen = static_cast<uint32_t>(path_bytes - 1);
  if (eh.e_entry != 0) obj->entry = _rtld_elfva_to_sysva(obj, eh.e_entry);
  return finish(st, true);
}

// ---------------------------------------------------------------- entries

extern "C" void call_map_object(void* ud) {
  auto* mp = static_cast<map_params_t*>(ud);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1063, "call_map_object in thread");
  mp->obj = _rtld_map_object_ex(mp->path, mp->vtbl, mp->mctx, mp->mctx_free);
}

namespace {

// A map as posted: the record the host sees, and the poster's completion mark.
struct PostedMap {
  map_params_t params;  // first: the posted argument is its address
  bool finished;        // guarded by posted_work_mutex
};

void posted_map_job(void* ud) {
  auto* pm = static_cast<PostedMap*>(ud);
  call_map_object(&pm->params);
  mark_finished(&pm->finished);
}

}  // namespace

extern "C" Obj_Entry* _rtld_map_object(const char* path, const char* buf, int len) {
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
    return _rtld_map_object_ex(path, &local, mctx, mctx_free);

  // The job uses this frame (table, record), the caller's path and buffer: the
  // map does not return before the job has ended.
  PostedMap pm = {{&local, path, mctx, mctx_free, nullptr}, false};
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1108, "posting map object");
  if (inst.work_post(posted_map_job, &pm) != 0) {
    RTLD_RECORD(kFile, 1113, "ERROR POSTING MAP OBJECT for %s", path);
    if (mctx_free != nullptr) mctx_free(mctx);
    return nullptr;
  }
  void* items[1] = {&pm};
  int done[1] = {0};
  int completed = 0;
  bool collected = true;
  do {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1115, "collecting");
    if (inst.work_collect(items, done, 1, &completed) != 0) {
      RTLD_RECORD(kFile, 1117, "Collecting call_map_object failed for %s", path);
      collected = false;
      break;
    }
    RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1118, "done:%d", done[0]);
  } while (done[0] == 0);
  wait_until([&pm] { return pm.finished; });
  if (!collected) {
    // The context went with the job's map: freed with its record, or on its failure.
    _rtld_obj_free(pm.params.obj);
    return nullptr;
  }
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 1120, ": collected");
  return pm.params.obj;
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
