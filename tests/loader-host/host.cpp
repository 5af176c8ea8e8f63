/*
 * Provides the host side of the loader's hook table for tests: file reads and seeks that can be
 * made to fail, a uimage mapper that tracks its blocks, a keyed-signature checker with streaming
 * hashes, counting semaphores, a worker pool, and symbol override and blacklist hooks. Hooks
 * record counters, violations and logs in shared records guarded by state_mutex, which the public
 * functions copy out. Faults are armed with inject and read back with fired. Map hooks record a
 * violation when no LoaderCall is alive, so a test must hold one around each loader call.
 * plain_table, table_without_streaming and full_table each build on the one before, over
 * recording_hooks.
 */
#include "host.h"

#include <elf.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "recording_hooks.h"

namespace host {

namespace {

// Guards every record below except the pool's and the semaphores' own. Messages,
// allocations, mappings and descriptors are kept by the recording table.
std::mutex state_mutex;
// Hooks read these under state_mutex; config() hands out a reference without taking the lock, so
// tests change it between loader calls.
Config settings;
std::vector<std::string> violation_lines;
// Base address to length of each block host_ummap returned and host_umunmap has not yet released.
std::map<void*, size_t> uimage_blocks;
Counters count;
Verification last_check;
// Bytes passed to host_stream per segment number, summed over every hash until
// clear_streamed_bytes.
std::map<uint32_t, uint64_t> streamed;
// The prot argument of each umprotect call, in call order.
std::vector<int> umprotects;
std::vector<OverrideCall> override_log;

// Count of live LoaderCall objects; atomic so that hooks on worker threads read it without
// state_mutex.
std::atomic<int> loader_calls{0};

// inject replaces the whole struct, so the per-kind call counters restart and the n-th call after
// each inject is the armed one.
struct Armed {
  Faults at;
  int lseeks = 0, reads = 0, posts = 0, collects = 0;
  Fired fired;
} armed;

void violation(const std::string& what) {
  std::lock_guard<std::mutex> g(state_mutex);
  violation_lines.push_back(what);
}

// Map hooks run only while the loader call that made the map is in progress.
void expect_in_loader_call(const char* hook) {
  // Any live LoaderCall on any thread satisfies this, not only the one that started the map.
  if (loader_calls.load() == 0) violation(std::string(hook) + " called after the loader call returned");
}

// True when this call of a kind is the armed failing one.
bool should_fail(int Armed::*calls, int Faults::*at, bool Fired::*fired) {
  std::lock_guard<std::mutex> g(state_mutex);
  // With at = 3, calls one and two pass, call three fails and sets its fired flag, and call four
  // on sees n = 4 and passes; an armed value of 0 disarms the kind.
  const int n = ++(armed.*calls);
  if (armed.at.*at == 0 || n != armed.at.*at) return false;
  armed.fired.*fired = true;
  return true;
}

// True when a read from the descriptor's position is armed to fail.
bool fails_here(int fd) {
  int64_t at;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    at = armed.at.read_at;
  }
  // A negative read_at disarms. The position comes from a direct sys_dl_lseek with whence 1, so it
  // neither counts as an lseek call nor trips lseek faults; every read starting at read_at fails,
  // not just the first.
  if (at < 0 || sys_dl_lseek(fd, 0, 1) != at) return false;
  std::lock_guard<std::mutex> g(state_mutex);
  armed.fired.read = true;
  return true;
}

// ---------------------------------------------------------------- files

size_t host_read(int fd, void* buffer, size_t count_wanted) {
  expect_in_loader_call("read");
  // should_fail counts the call first; fails_here runs only when the counted fault did not fire.
  if (should_fail(&Armed::reads, &Faults::read, &Fired::read) || fails_here(fd)) {
    // A short read: half of what was asked.
    if (count_wanted == 0) return static_cast<size_t>(-1);
    // Asking for 4096 bytes reads 2048 and moves the descriptor by that much.
    return sys_dl_read(fd, buffer, count_wanted / 2);
  }
  return sys_dl_read(fd, buffer, count_wanted);
}

off_t host_lseek(int fd, off_t offset, int whence) {
  expect_in_loader_call("lseek");
  // The counted fault wins; the positional one below only matches absolute seeks (whence 0) and
  // fires on every such seek to lseek_to.
  if (should_fail(&Armed::lseeks, &Faults::lseek, &Fired::lseek)) return -1;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    if (armed.at.lseek_to >= 0 && offset == armed.at.lseek_to && whence == 0) {
      armed.fired.lseek = true;
      return -1;
    }
  }
  return sys_dl_lseek(fd, offset, whence);
}

int host_mprotect(void* addr, size_t length, int prot, int ctx) { return sys_dl_mprotect(addr, length, prot, ctx); }

// ---------------------------------------------------------------- uimage mapper

void* host_ummap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx) {
  void* p = sys_dl_mmap(addr, length, prot, flags, fd, offset, ctx);
  std::lock_guard<std::mutex> g(state_mutex);
  ++count.ummaps;
  if (p != SYS_MAP_FAILED) {
    // The block starts filled with a non-zero byte, so its initial contents are not zeros.
    memset(p, 0xA5, length);
    // Recorded for host_umunmap, host_umprotect and in_uimage_block.
    uimage_blocks[p] = length;
  }
  return p;
}

int host_umunmap(void* addr, size_t length, int ctx) {
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.umunmaps;
    auto it = uimage_blocks.find(addr);
    // Base and length must both match a recorded block; anything else returns -1 and nothing is
    // unmapped.
    if (it == uimage_blocks.end() || it->second != length) {
      violation_lines.push_back("umunmap of something ummap never returned");
      return -1;
    }
    uimage_blocks.erase(it);
  }
  return sys_dl_munmap(addr, length, ctx);
}

int host_umprotect(void* addr, size_t length, int prot, int ctx) {
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.umprotects;
    umprotects.push_back(prot);
    bool inside = false;
    for (const auto& [base, size] : uimage_blocks) {
      const auto a = reinterpret_cast<uintptr_t>(addr), b = reinterpret_cast<uintptr_t>(base);
      // The range must fit inside one recorded block, end included: a + length must not pass b +
      // size.
      if (a >= b && a + length <= b + size) inside = true;
    }
    // The call is still passed to sys_dl_mprotect after the violation is recorded.
    if (!inside) violation_lines.push_back("umprotect outside every uimage block");
  }
  return sys_dl_mprotect(addr, length, prot, ctx);
}

// ---------------------------------------------------------------- signature check

struct VerifyContext {
  std::mutex m;
  std::string name;
  HashKey key;
  bool permissive = false;  // unsigned object accepted by configuration
  std::vector<SignatureEntry> entries;
  // Segment numbers whose digest matched; host_verify_stop compares them with the signed set.
  std::set<uint32_t> checked;
  bool stopped = false;
};

// One per streamed segment, holding the signed entry and a running keyed hash; permissive is
// copied from the context at init.
struct StreamHash {
  VerifyContext* ctx;
  SignatureEntry entry;
  KeyedHash hash;
  bool permissive;
  bool finalized = false;
};

// Contexts and hashes are never freed, so that a late use is seen, not suffered.
std::set<VerifyContext*> contexts;
std::set<StreamHash*> hashes;

// Returns null and records a violation for a context never registered or already stopped; callers
// then return 1.
VerifyContext* live_context(void* ctx, const char* hook) {
  auto* c = static_cast<VerifyContext*>(ctx);
  std::lock_guard<std::mutex> g(state_mutex);
  if (contexts.count(c) == 0) {
    violation_lines.push_back(std::string(hook) + " with an unknown verification context");
    return nullptr;
  }
  if (c->stopped) {
    violation_lines.push_back(std::string(hook) + " with a stopped verification context");
    return nullptr;
  }
  return c;
}

// Linear search; when a segment number appears twice, the first entry is used.
const SignatureEntry* entry_of(VerifyContext* c, uint32_t segnum) {
  for (const SignatureEntry& e : c->entries)
    if (e.segnum == segnum) return &e;
  return nullptr;
}

int host_verify_start(const char* name, const void* header, int header_len, const void* hash, int hash_len,
                      void** out_ctx) {
  expect_in_loader_call("verify_start");
  auto c = std::make_unique<VerifyContext>();
  c->name = name;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.verify_starts;
    c->key = settings.key;
    c->permissive = !settings.require_signature;
  }
  // Rejections here come before registration, so no context exists and out_ctx is left untouched.
  if (header == nullptr || header_len != 4096) return 1;
  // A missing or too short hash block is accepted only when permissive, with no entries, so every
  // later checkseg passes.
  if (hash == nullptr || hash_len < static_cast<int>(sizeof(SignatureHeader))) {
    if (!c->permissive) return 1;
  } else {
    SignatureHeader sh;
    memcpy(&sh, hash, sizeof sh);
    if (memcmp(sh.magic, kSignatureMagic, sizeof sh.magic) != 0) return 1;
    // sizeof makes this unsigned arithmetic, and hash_len was checked to hold the header, so it
    // cannot wrap; a block with room for three entries allows count up to 3.
    if (sh.count > (hash_len - sizeof sh) / sizeof(SignatureEntry)) return 1;
    // The digest covers only the Elf32_Ehdr at the start of the 4096-byte header, keyed with
    // kHeaderDomain.
    if (sh.header_digest != keyed_digest(c->key, kHeaderDomain, header, sizeof(Elf32_Ehdr))) return 1;
    c->entries.resize(sh.count);
    memcpy(c->entries.data(), static_cast<const char*>(hash) + sizeof sh, sh.count * sizeof(SignatureEntry));
    // A valid signature turns permissive mode off even when configuration accepts unsigned
    // objects.
    c->permissive = false;
  }
  std::lock_guard<std::mutex> g(state_mutex);
  contexts.insert(c.get());
  ++count.live_verify_contexts;
  *out_ctx = c.release();
  return 0;
}

int host_verify_checkseg(void* ctx, int segnum, const void* addr, size_t length) {
  expect_in_loader_call("verify_checkseg");
  VerifyContext* c = live_context(ctx, "verify_checkseg");
  if (c == nullptr) return 1;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.checksegs;
  }
  std::lock_guard<std::mutex> g(c->m);
  // Permissive contexts accept any bytes and add nothing to checked.
  if (c->permissive) return 0;
  const SignatureEntry* e = entry_of(c, static_cast<uint32_t>(segnum));
  // The length must equal the signed length exactly, and the digest is keyed with the segment
  // number.
  if (e == nullptr || e->length != length) return 1;
  if (keyed_digest(c->key, static_cast<uint32_t>(segnum), addr, length) != e->digest) return 1;
  c->checked.insert(static_cast<uint32_t>(segnum));
  return 0;
}

int host_verify_stop(void* ctx) {
  expect_in_loader_call("verify_stop");
  VerifyContext* c = live_context(ctx, "verify_stop");
  if (c == nullptr) return 1;
  Verification v;
  {
    std::lock_guard<std::mutex> g(c->m);
    // Later hooks with this context record a violation through live_context.
    c->stopped = true;
    v.name = c->name;
    v.checked = c->checked;
    for (const SignatureEntry& e : c->entries) v.signed_segments.insert(e.segnum);
  }
  std::lock_guard<std::mutex> g(state_mutex);
  --count.live_verify_contexts;
  last_check = v;
  // Passes only when the checked set equals the signed set; a permissive context has both empty
  // and so passes.
  return v.checked == v.signed_segments ? 0 : 1;
}

int host_stream_init(void* ctx, int segnum, void** out_hash) {
  expect_in_loader_call("streamverify_init");
  VerifyContext* c = live_context(ctx, "streamverify_init");
  if (c == nullptr) return 1;
  // Used unchanged, with zero length and digest, when a permissive context has no entry for the
  // segment; finalize then skips the comparison.
  SignatureEntry entry{static_cast<uint32_t>(segnum), 0, 0};
  {
    std::lock_guard<std::mutex> g(c->m);
    const SignatureEntry* e = entry_of(c, static_cast<uint32_t>(segnum));
    if (e == nullptr && !c->permissive) return 1;
    if (e != nullptr) entry = *e;
  }
  // Keyed with the segment number, as checkseg's digest is.
  auto* h = new StreamHash{c, entry, KeyedHash(c->key, static_cast<uint32_t>(segnum)), c->permissive};
  std::lock_guard<std::mutex> g(state_mutex);
  hashes.insert(h);
  ++count.live_hashes;
  ++count.stream_inits;
  *out_hash = h;
  return 0;
}

StreamHash* live_hash(void* hash, const char* hook) {
  auto* h = static_cast<StreamHash*>(hash);
  std::lock_guard<std::mutex> g(state_mutex);
  if (hashes.count(h) == 0) {
    violation_lines.push_back(std::string(hook) + " with an unknown hash");
    return nullptr;
  }
  // Catches streaming after finalize and finalizing twice.
  if (h->finalized) {
    violation_lines.push_back(std::string(hook) + " with a finalized hash");
    return nullptr;
  }
  return h;
}

int host_stream(void* hash, const void* bytes, size_t n) {
  expect_in_loader_call("streamverify_stream");
  StreamHash* h = live_hash(hash, "streamverify_stream");
  if (h == nullptr) return 1;
  h->hash.update(bytes, n);
  std::lock_guard<std::mutex> g(state_mutex);
  // Keyed by segment number, so two hashes of the same segment add up.
  streamed[h->entry.segnum] += n;
  return 0;
}

int host_stream_finalize(void* hash) {
  expect_in_loader_call("streamverify_finalize");
  StreamHash* h = live_hash(hash, "streamverify_finalize");
  if (h == nullptr) return 1;
  {
    std::lock_guard<std::mutex> g(state_mutex);
    // The hash is spent before the context is checked, so it counts as finalized even when
    // finalize then fails.
    h->finalized = true;
    --count.live_hashes;
  }
  VerifyContext* c = live_context(h->ctx, "streamverify_finalize");
  if (c == nullptr) return 1;
  if (h->permissive) return 0;
  // Both the streamed length and the digest must match the signed entry.
  if (h->hash.length() != h->entry.length || h->hash.digest() != h->entry.digest) return 1;
  std::lock_guard<std::mutex> g(c->m);
  c->checked.insert(h->entry.segnum);
  return 0;
}

// ---------------------------------------------------------------- semaphores

struct Semaphore {
  std::mutex m;
  std::condition_variable cv;
  // Ups not yet taken by a down; new semaphores start at 0, so the first down waits for an up.
  int value = 0;
  bool closed = false;
};

// Closed semaphores are kept, so that a late use is seen, not suffered.
std::set<Semaphore*> semaphores;

Semaphore* live_semaphore(void* sem, const char* hook) {
  auto* s = static_cast<Semaphore*>(sem);
  std::lock_guard<std::mutex> g(state_mutex);
  if (semaphores.count(s) == 0) {
    violation_lines.push_back(std::string(hook) + " on an unknown semaphore");
    return nullptr;
  }
  return s;
}

int host_sem_init(void** out) {
  expect_in_loader_call("sem_init");
  auto* s = new Semaphore;
  std::lock_guard<std::mutex> g(state_mutex);
  semaphores.insert(s);
  ++count.live_semaphores;
  *out = s;
  return 0;
}

int host_sem_close(void** sem) {
  expect_in_loader_call("sem_close");
  Semaphore* s = live_semaphore(*sem, "sem_close");
  if (s == nullptr) return -1;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (s->closed) {
      violation("sem_close of a closed semaphore");
      return -1;
    }
    s->closed = true;
    // Wakes every waiter, and each of them then records a violation and returns -1.
    s->cv.notify_all();
  }
  std::lock_guard<std::mutex> g(state_mutex);
  --count.live_semaphores;
  *sem = nullptr;
  return 0;
}

int host_sem_down(void* sem) {
  expect_in_loader_call("sem_down");
  Semaphore* s = live_semaphore(sem, "sem_down");
  if (s == nullptr) return -1;
  std::unique_lock<std::mutex> lock(s->m);
  // A close takes priority: a waiter woken with value > 0 and closed set still fails.
  s->cv.wait(lock, [s] { return s->value > 0 || s->closed; });
  if (s->closed) {
    lock.unlock();
    violation("sem_down on a closed semaphore");
    return -1;
  }
  --s->value;
  return 0;
}

int host_sem_up(void* sem) {
  expect_in_loader_call("sem_up");
  Semaphore* s = live_semaphore(sem, "sem_up");
  if (s == nullptr) return -1;
  std::lock_guard<std::mutex> lock(s->m);
  if (s->closed) {
    violation("sem_up on a closed semaphore");
    return -1;
  }
  ++s->value;
  s->cv.notify_one();
  return 0;
}

// ---------------------------------------------------------------- worker pool

// Workers take posted items in order. A collecting thread runs the items it
// waits for itself when no worker has taken them yet, so nested posts never
// wait on a queue; each work_block adds a worker for as long as it lasts,
// because the blocked poster waits on something other than collect.
class Pool {
 public:
  int post(dl_work_fn fn, void* arg) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = posted_.begin(); it != posted_.end();) {
      if ((*it)->arg != arg) {
        ++it;
      } else if ((*it)->state != kDone) {
        // The new item is still queued after the violation, so two items share the argument and
        // collect finds the earlier one.
        violation("work_post of an argument whose job still runs");
        ++it;
      } else {
        // A finished item for the same argument that was never collected is dropped, so the
        // argument can be posted again.
        it = posted_.erase(it);  // finished, never collected
      }
    }
    auto item = std::make_shared<Item>(Item{fn, arg, kQueued});
    posted_.push_back(item);
    queue_.push_back(item);
    spawn_if_needed();
    work_cv_.notify_one();
    return 0;
  }

  int collect(void** items, int* done, int n, int* completed) {
    std::vector<std::shared_ptr<Item>> mine(n);
    std::unique_lock<std::mutex> lock(m_);
    int newly = 0;
    for (int i = 0; i < n; ++i) {
      // Entries already done are not looked up again and stay unchanged.
      if (done[i] != 0) continue;
      for (auto& p : posted_)
        if (p->arg == items[i]) {
          mine[i] = p;
          break;
        }
      if (mine[i] == nullptr) {
        lock.unlock();
        violation("work_collect of an item never posted");
        // Nothing has been run or marked yet when this returns 2.
        return 2;
      }
    }
    // Run what no worker has taken yet.
    for (int i = 0; i < n; ++i) {
      if (mine[i] == nullptr || mine[i]->state != kQueued) continue;
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == mine[i]) {
          queue_.erase(it);
          break;
        }
      // run releases m_ while the job runs, so workers and nested posts and collects from the job
      // go on meanwhile.
      run(lock, mine[i]);
    }
    auto finished_count = [&] {
      int k = 0;
      for (int i = 0; i < n; ++i)
        if (mine[i] != nullptr && mine[i]->state == kDone) ++k;
      return k;
    };
    // With three items of which one is already done, two are looked up; one-at-a-time returns once
    // either of them finishes, otherwise both must.
    const int wanted = one_at_a_time() ? 1 : static_cast<int>(std::count_if(mine.begin(), mine.end(), [](auto& p) {
      return p != nullptr;
    }));
    done_cv_.wait(lock, [&] { return finished_count() >= wanted; });
    for (int i = 0; i < n; ++i) {
      if (mine[i] == nullptr || mine[i]->state != kDone) continue;
      done[i] = 1;
      ++newly;
      // Collected items leave posted_, so posting the same argument later is not a violation.
      for (auto it = posted_.begin(); it != posted_.end(); ++it)
        if (*it == mine[i]) {
          posted_.erase(it);
          break;
        }
    }
    int total = 0;
    // completed counts every done entry, including those done before this call.
    for (int i = 0; i < n; ++i) total += done[i] != 0;
    *completed = total;
    (void)newly;
    return 0;
  }

  void block() {
    std::lock_guard<std::mutex> g(m_);
    ++blocked_;
    spawn_if_needed();
  }

  void unblock() {
    std::lock_guard<std::mutex> g(m_);
    if (blocked_ == 0) {
      violation("work_unblock without work_block");
      return;
    }
    --blocked_;
    work_cv_.notify_all();  // an extra idle worker may retire
  }

  bool wait_idle(int seconds) {
    std::unique_lock<std::mutex> lock(m_);
    // running_ includes items a collecting thread runs itself, so those count as activity too.
    return done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  enum State { kQueued, kRunning, kDone };
  struct Item {
    dl_work_fn fn;
    void* arg;
    State state;
  };

  static bool one_at_a_time() {
    std::lock_guard<std::mutex> g(state_mutex);
    return settings.collect_one_at_a_time;
  }

  static int base_workers() {
    std::lock_guard<std::mutex> g(state_mutex);
    return settings.base_workers;
  }

  // Called with m_ held; releases it while the item runs.
  void run(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Item>& item) {
    item->state = kRunning;
    ++running_;
    lock.unlock();
    item->fn(item->arg);
    lock.lock();
    item->state = kDone;
    --running_;
    done_cv_.notify_all();
  }

  void spawn_if_needed() {
    // base_workers plus one per work_block still in effect.
    const int allowed = base_workers() + blocked_;
    // New workers start only while queued items outnumber idle workers: base 1, no blocks, three
    // queued and none idle gives one worker; with one block, two.
    while (idle_ < static_cast<int>(queue_.size()) && workers_ < allowed) {
      ++workers_;
      ++idle_;
      std::thread([this] { worker(); }).detach();
    }
  }

  void worker() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      // A worker over the limit wakes but leaves only once the queue is empty, so queued items are
      // never left behind by retiring workers.
      work_cv_.wait(lock, [this] { return !queue_.empty() || workers_ > base_workers() + blocked_; });
      if (queue_.empty()) break;
      auto item = queue_.front();
      queue_.pop_front();
      --idle_;
      run(lock, item);
      ++idle_;
    }
    // A worker counts as idle while waiting, so leaving lowers both counts.
    --idle_;
    --workers_;
  }

  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<Item>> queue_;
  std::vector<std::shared_ptr<Item>> posted_;  // not yet collected, in post order
  int workers_ = 0, idle_ = 0, blocked_ = 0, running_ = 0;
};

// Never destroyed: detached workers may still wait on it at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

int host_work_post(dl_work_fn fn, void* arg) {
  expect_in_loader_call("work_post");
  if (should_fail(&Armed::posts, &Faults::post, &Fired::post)) {
    // A refused reader post is flagged separately, letting tests tell it from other refused posts.
    if (fn == mt_read_seg) {
      std::lock_guard<std::mutex> g(state_mutex);
      armed.fired.post_was_reader = true;
    }
    // Refused posts are not counted in count.posts or count.reader_posts.
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.posts;
    if (fn == mt_read_seg) ++count.reader_posts;
  }
  return pool().post(fn, arg);
}

int host_work_collect(void** items, int* done, int n, int* completed) {
  expect_in_loader_call("work_collect");
  // A collect fault returns before the pool is touched, so the items stay posted and may still
  // run.
  if (should_fail(&Armed::collects, &Faults::collect, &Fired::collect)) return 1;
  return pool().collect(items, done, n, completed);
}

void host_work_block() {
  expect_in_loader_call("work_block");
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.blocks;
  }
  pool().block();
}

void host_work_unblock() {
  expect_in_loader_call("work_unblock");
  {
    std::lock_guard<std::mutex> g(state_mutex);
    ++count.unblocks;
  }
  pool().unblock();
}

// ---------------------------------------------------------------- symbol hooks

int host_sym_override(const char* refpath, const char* name, void* current, void** out_new) {
  std::lock_guard<std::mutex> g(state_mutex);
  // Every query is logged, including those without an override; a null refpath is logged as empty.
  override_log.push_back({refpath != nullptr ? refpath : "", name, current});
  auto it = settings.overrides.find(name);
  // 1 means no override, and out_new is left untouched.
  if (it == settings.overrides.end()) return 1;
  *out_new = it->second;
  return 0;
}

int host_sym_blacklist(const char* name) {
  std::lock_guard<std::mutex> g(state_mutex);
  // 0 marks a blocked name, 1 any other.
  return settings.blocked_names.count(name) != 0 ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------- public side

Config& config() { return settings; }

void inject(const Faults& faults) {
  std::lock_guard<std::mutex> g(state_mutex);
  // Clears call counters and fired flags along with the armed faults.
  armed = Armed{};
  armed.at = faults;
}

Fired fired() {
  std::lock_guard<std::mutex> g(state_mutex);
  return armed.fired;
}

Counters counters() {
  std::lock_guard<std::mutex> g(state_mutex);
  Counters c = count;
  // The recording table's counts supply the live allocations, mappings and descriptors.
  const HookCounts recorded = hook_counts();
  c.live_allocations = recorded.live_allocations;
  c.live_mappings = recorded.live_mappings;
  c.live_uimage_blocks = static_cast<int>(uimage_blocks.size());
  c.open_descriptors = recorded.open_descriptors;
  return c;
}

std::vector<std::string> violations() {
  // The recording table's violations come first, then this file's, in recorded order.
  std::vector<std::string> all = hook_violations();
  std::lock_guard<std::mutex> g(state_mutex);
  all.insert(all.end(), violation_lines.begin(), violation_lines.end());
  return all;
}

DL_vtbl plain_table() {
  // Recording hooks with this file's read, seek, mprotect and uimage hooks; no signature, pool or
  // semaphore hooks are set here.
  DL_vtbl t = recording_hooks();
  t.read = host_read;
  t.lseek = host_lseek;
  t.mprotect = host_mprotect;
  t.ummap = host_ummap;
  t.umunmap = host_umunmap;
  t.umprotect = host_umprotect;
  return t;
}

DL_vtbl table_without_streaming() {
  DL_vtbl t = plain_table();
  t.verify_start = host_verify_start;
  t.verify_checkseg = host_verify_checkseg;
  t.verify_stop = host_verify_stop;
  t.sym_override = host_sym_override;
  t.sym_blacklist = host_sym_blacklist;
  return t;
}

DL_vtbl full_table() {
  // Adds streaming hashes, the worker pool and semaphores to the signature and symbol hooks.
  DL_vtbl t = table_without_streaming();
  t.streamverify_init = host_stream_init;
  t.streamverify_stream = host_stream;
  t.streamverify_finalize = host_stream_finalize;
  t.work_post = host_work_post;
  t.work_collect = host_work_collect;
  t.work_block = host_work_block;
  t.work_unblock = host_work_unblock;
  t.sem_init = host_sem_init;
  t.sem_close = host_sem_close;
  t.sem_down = host_sem_down;
  t.sem_up = host_sem_up;
  return t;
}

map_object_fns file_functions() {
  // For direct maps: the faulting read and seek hooks, with recording mmap and munmap.
  return {host_read, host_lseek, recording_mmap, recording_munmap, host_mprotect};
}

std::vector<std::string> messages() { return hook_messages(); }

void clear_messages() { clear_hook_messages(); }

bool has_message(const std::string& text) { return has_hook_message(text); }

// Calls on several threads or nested in one another each add one while they last.
LoaderCall::LoaderCall() { ++loader_calls; }
LoaderCall::~LoaderCall() { --loader_calls; }

bool wait_idle(int seconds) { return pool().wait_idle(seconds); }

Verification last_verification() {
  std::lock_guard<std::mutex> g(state_mutex);
  return last_check;
}

std::map<uint32_t, uint64_t> streamed_bytes() {
  std::lock_guard<std::mutex> g(state_mutex);
  return streamed;
}

void clear_streamed_bytes() {
  std::lock_guard<std::mutex> g(state_mutex);
  streamed.clear();
}

// Unlike host_umprotect, this checks one address with the block end exclusive.
bool in_uimage_block(const void* address) {
  std::lock_guard<std::mutex> g(state_mutex);
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (const auto& [base, size] : uimage_blocks) {
    const auto b = reinterpret_cast<uintptr_t>(base);
    if (a >= b && a < b + size) return true;
  }
  return false;
}

std::vector<int> umprotect_calls() {
  std::lock_guard<std::mutex> g(state_mutex);
  return umprotects;
}

std::vector<OverrideCall> override_calls() {
  std::lock_guard<std::mutex> g(state_mutex);
  return override_log;
}

}  // namespace host
