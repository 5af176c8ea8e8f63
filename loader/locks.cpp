// The loader's locks: the loader lock, the initial-load gate, the object-list guard,
// the loading registry (per-name locks) and its pool mutex, the link map's pool
// mutex, the error text's spin lock.
// The lock order and what each one guards are stated in rtld_locks.h.
#include <string.h>

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_locks.h"
#include "rtld_log.h"

extern "C" {
sys_mtx_t dlmutex;
sys_mtx_t dlmtmutex;
sys_mtx_t dllinkmutex;
}

ObjlistGuard rtld_objlist_guard;
LoaderLock rtld_loader_lock;
LoadGate rtld_load_gate;
PoolMutex rtld_registry_lock(&dlmtmutex);
PoolMutex rtld_linkmap_lock(&dllinkmutex);
ErrorTextLock rtld_error_lock;

namespace {

// The initial-load gate's mutex.
sys_mtx_t dlloadmutex;

}  // namespace

void rtld_init_locks(void) {
  sys_Mtxinit(&dlmutex);
  sys_Mtxinit(&dlloadmutex);
  sys_Mtxinit(&dlmtmutex);
  sys_Mtxinit(&dllinkmutex);
}

void rtld_destroy_locks(void) {
  sys_Mtxdst(&dlmutex);
  sys_Mtxdst(&dlloadmutex);
  sys_Mtxdst(&dlmtmutex);
  sys_Mtxdst(&dllinkmutex);
}

// ---------------------------------------------------------------- object-list guard

// One word holds the whole state, so that whether this thread holds the guard is
// exact at every instruction, also for a signal handler that interrupts the thread
// while it takes or lets go of the guard:
//   0                        free
//   n (below kWriter)        held shared n times (by any threads, nesting included)
//   kWriter | tag            held exclusive by the thread whose tag that is
// Readers never wait for a writer that only waits (its own thread may hold a
// shared hold that a handler nests), and a reader whose own thread writes passes at
// once. Waiters sleep on the word; guard_sleepers counts them, so a release makes no
// system call while nobody waits.
namespace {

constexpr uint32_t kWriter = 1u << 31;
constexpr uint32_t kTagMask = kWriter - 1;

std::atomic<uint32_t> guard_word{0};
std::atomic<uint32_t> guard_sleepers{0};
// The calling thread's exclusive holds: only the holder itself reads it, and a
// handler never takes the guard exclusive, so a plain per-thread count is exact.
thread_local int guard_write_depth = 0;
// Its address tells the threads apart: 4-byte aligned, so the address shifted by two
// fits the tag bits and is never 0.
alignas(4) thread_local char guard_tag_anchor;

uint32_t own_tag() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&guard_tag_anchor) >> 2) & kTagMask;
}

bool written_by_me(uint32_t word) { return word == (kWriter | own_tag()); }

// Sleeps while the word still reads `seen`.
void guard_sleep(uint32_t seen) {
  guard_sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (guard_word.load(std::memory_order_seq_cst) == seen)
    syscall(SYS_futex, &guard_word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  guard_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void guard_wake() {
  if (guard_sleepers.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, &guard_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

extern "C" void rtld_objlist_read_lock(void) {
  uint32_t word = guard_word.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kWriter) == 0) {
      if (guard_word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return;
      continue;
    }
    // The writer's own lookups, and its signal handlers' (the lists are whole
    // between any two of its stores), read under its hold.
    if (written_by_me(word)) return;
    guard_sleep(word);
    word = guard_word.load(std::memory_order_relaxed);
  }
}

extern "C" void rtld_objlist_read_unlock(void) {
  // Held exclusive while this thread holds it shared: only this thread's own writer
  // hold can be it, and the shared request passed without counting.
  if ((guard_word.load(std::memory_order_relaxed) & kWriter) != 0) return;
  if (guard_word.fetch_sub(1, std::memory_order_seq_cst) == 1) guard_wake();
}

extern "C" void rtld_objlist_write_lock(void) {
  if (guard_write_depth > 0) {
    ++guard_write_depth;
    return;
  }
  const uint32_t mine = kWriter | own_tag();
  uint32_t word = 0;
  while (!guard_word.compare_exchange_weak(word, mine, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    if (word != 0) {
      guard_sleep(word);
      word = 0;
    }
  }
  guard_write_depth = 1;
}

extern "C" void rtld_objlist_write_unlock(void) {
  if (--guard_write_depth > 0) return;
  guard_word.store(0, std::memory_order_seq_cst);
  guard_wake();
}

// ---------------------------------------------------------------- error text lock

namespace {

// Holds of the error text's lock that this thread's signal handlers made while the
// thread itself held it; a handler ends its own before the thread goes on.
thread_local int error_lock_nested = 0;

}  // namespace

void rtld_error_lock_take(std::atomic<uint32_t>* word) {
  const uint32_t mine = own_tag();
  uint32_t seen = 0;
  while (!word->compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (seen == mine) {
      ++error_lock_nested;
      return;
    }
    seen = 0;
  }
}

void rtld_error_lock_give(std::atomic<uint32_t>* word) {
  if (error_lock_nested > 0) {
    --error_lock_nested;
    return;
  }
  word->store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- loader lock and gate

namespace {

// Holds of the loader lock by this thread. Initialisers and finalisers run under
// it, and the pool mutex is not recursive: what they call must see the hold.
thread_local int loader_depth = 0;
// loader_lock calls of this thread that loader_unlock has not matched yet.
thread_local int exported_depth = 0;

// Whether this thread has the initial-load gate.
thread_local bool load_gate_mine = false;

}  // namespace

void rtld_lock_loader(void) {
  if (loader_depth++ == 0) sys_Mtxlock(&dlmutex);
}

bool rtld_try_lock_loader(void) {
  if (loader_depth > 0) {
    ++loader_depth;
    return true;
  }
  if (sys_Mtxtrylock(&dlmutex) == 0) return false;
  loader_depth = 1;
  return true;
}

// The primitive under the capability: the analysis cannot see that depth 1 is a hold.
void rtld_unlock_loader(void) NO_THREAD_SAFETY_ANALYSIS {
  if (loader_depth == 0) return;
  // The outermost hold settles the reports that threads queued while it held the lock.
  if (loader_depth == 1 && rtld_destructor_reports_waiting()) rtld_settle_destructor_reports(false);
  if (--loader_depth == 0) {
    sys_Mtxunlock(&dlmutex);
    // One queued after the settling, while this thread still held the lock: settled
    // here, or by whoever holds the lock now, at its release.
    if (rtld_destructor_reports_waiting() && rtld_try_lock_loader()) rtld_unlock_loader();
  }
}

bool rtld_loader_held(void) { return loader_depth > 0; }

extern "C" int rtld_loader_held_by_caller(void) { return rtld_loader_held(); }

void rtld_drop_loader(void) { sys_Mtxunlock(&dlmutex); }
void rtld_retake_loader(void) { sys_Mtxlock(&dlmutex); }

bool rtld_load_gate_held(void) { return load_gate_mine; }

void rtld_take_load_gate(void) {
  if (load_gate_mine) return;
  rtld_drop_loader();  // lock order: gate before the loader lock
  sys_Mtxlock(&dlloadmutex);
  load_gate_mine = true;
  rtld_retake_loader();
}

void rtld_release_load_gate(void) {
  if (!load_gate_mine) return;
  load_gate_mine = false;
  sys_Mtxunlock(&dlloadmutex);
}

extern "C" void loader_lock(void) {
  ++exported_depth;
  rtld_loader_lock.lock();
}

// Conditional through a counter, which the analysis cannot follow.
extern "C" void loader_unlock(void) NO_THREAD_SAFETY_ANALYSIS {
  // Only this thread's own loader_lock calls can be undone: an unmatched unlock
  // from an initialiser must not release the open that runs it.
  if (exported_depth == 0) return;
  --exported_depth;
  rtld_loader_lock.unlock();
}

// ---------------------------------------------------------------- loading registry

// One entry, and so one per-name lock, per name being opened.
extern "C" ObjLoading* _rtld_add_loading_lib(const char* name) {
  ScopedLock<PoolMutex> lock(rtld_registry_lock);
  for (ObjLoading* e = list_obj_loading; e != nullptr; e = e->next) {
    if (rtld_same_text(e->name, name)) {
      ++e->refcount;
      return e;
    }
  }
  auto* entry = static_cast<ObjLoading*>(rtld_malloc(sizeof(ObjLoading)));
  if (entry == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 407, "load library addition failed %s", name);
    return nullptr;
  }
  memset(entry, 0, sizeof *entry);
  sys_Mtxinit(&entry->mutex);
  const size_t len = strlen(name);
  entry->name = static_cast<char*>(rtld_malloc(len + 1));
  if (entry->name == nullptr) {
    RTLD_LOG(RTLD_LEVEL_ERROR, "rtld", 404, "Objloading is invalid,load library addition failed %s ", name);
    sys_Mtxdst(&entry->mutex);
    RTLD_FREE(entry, "rtld", 363);
    return nullptr;
  }
  memset(entry->name, 0, len + 1);
  memcpy(entry->name, name, len);
  entry->refcount = 1;
  entry->next = list_obj_loading;
  list_obj_loading = entry;
  return entry;
}

extern "C" int _rtld_remove_loading_lib(const char* name) {
  ScopedLock<PoolMutex> lock(rtld_registry_lock);
  for (ObjLoading** link = &list_obj_loading; *link != nullptr; link = &(*link)->next) {
    ObjLoading* e = *link;
    if (!rtld_same_text(e->name, name)) continue;
    if (--e->refcount == 0) {
      *link = e->next;
      sys_Mtxdst(&e->mutex);
      RTLD_FREE(e->name, "rtld", 362);
      RTLD_FREE(e, "rtld", 363);
    }
    return 0;
  }
  return -1;
}
