// Streaming signature verification: one job per loadable segment hashes the
// segment's bytes as a reader job reads them in chunks, through the host's hash
// and worker-pool hooks; the mapper posts the jobs, collects them and checks
// their results here.
#include <string.h>

#include <atomic>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"
#include "rtld_map.h"

// Serialises the readers of all maps on their shared descriptors.
extern "C" {
sys_mtx_t mt_read_mutex;
std::atomic<int> mt_mtx_init_done{0};
}

namespace {

// Log lines keep the source name they were given with the mapper.
constexpr const char* kFile = "map_object";

// The streaming reader's lock, over mt_read_mutex.
PoolMutex stream_read_lock(&mt_read_mutex);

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
    if (!rtld_collect_work(t, item, done, 1, [&done](int) { return done[0] != 0; }, [] {}, [](int) {})) {
      RTLD_RECORD(kFile, 414, "Collecting read thread failed");
      // The reader still uses the record and its semaphore.
      wait_for_reader(rp);
      return false;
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

// ---------------------------------------------------------------- the mapper's side

void rtld_stream_prepare(StreamJobs& s, DL_vtbl* t, int32_t* fd, const char* path, void* verify) {
  init_read_mutex_once();
  s.vtbl = t;
  s.fd = fd;
  s.path = path;
  s.verify = verify;
  memset(s.items, 0, sizeof s.items);
  memset(s.dones, 0, sizeof s.dones);
}

bool rtld_stream_post(StreamJobs& s, int phindex, const Elf32_Phdr& ph, caddr_t x, caddr_t w) {
  DL_vtbl* t = s.vtbl;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 820, "--> Streaming mode");
  StreamJob& job = s.jobs[s.count];
  verify_seg_params& p = job.params;
  p.segnum = phindex;
  p.rp = {s.fd, s.path, x, w, ph.p_offset, ph.p_filesz, t, 0, nullptr};
  p.verify = s.verify;
  // Read by the mapper after collection: a job that never ran must not pass.
  p.verify_ret = -1;
  s.items[s.count] = &job;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 833, "Posting work at offset: %d", ph.p_offset);
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 834, "stream load 0x%X -> %p (0x%llX B)", ph.p_offset, x,
           static_cast<unsigned long long>(ph.p_filesz));
  t->work_block();
  ++s.blocks;
  if (rtld_post_work(t, &job) != 0) {
    RTLD_RECORD(kFile, 838, "par Post streaming request failed for %s", s.path);
    return false;
  }
  ++s.count;
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 842, "Par posted for segment: %d. nthreads:%d On to the next one", phindex,
           s.count);
  return true;
}

bool rtld_stream_collect(StreamJobs& s) {
  RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 912, "Collecting: nthreads:%d completed:%d", s.count, 0);
  const int n = s.count;
  const bool collected = rtld_collect_work(
      s.vtbl, s.items, s.dones, n, [n](int completed) { return completed >= n; }, [] {},
      [](int completed) { RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 917, "completed:%d", completed); });
  if (!collected) RTLD_RECORD(kFile, 916, "Error collecting mt_verify_seg threads");
  // The jobs write into the block and use the records, the descriptor and the
  // verification context: none of these is released while one still runs.
  rtld_wait_for_work(s.jobs, s.count);
  if (collected) RTLD_LOG(RTLD_LEVEL_PROGRESS, kFile, 919, "Collected");
  return collected;
}

bool rtld_stream_results(const StreamJobs& s) {
  for (int j = 0; j < s.count; ++j) {
    if (s.jobs[j].params.verify_ret != 0) {
      RTLD_RECORD(kFile, 923, "Segment [%d] failed streamed SigVerify for %s", j, s.path);
      return false;
    }
  }
  return true;
}
