// Each thread's thread pointer in a descriptor of its own.
//
// Under the simulator every thread's thread-pointer selector names one descriptor of
// the global table, shared by all threads: each new thread writes its own base into
// it. A thread keeps its base only while the simulator does not reload the segment,
// and the return from a signal handler reloads it from the selector saved in the
// handler's context, which then yields the newest thread's pointer. So a thread that
// handles a signal gets a descriptor of the local table for itself, holding its own
// thread pointer, and the handler returns through that one (signal_handlers.cpp).
//
// Thread creation takes the new thread's entry number from the creator's selector and
// makes the new thread load the creator's selector, so a creator stands on the shared
// entry again, holding its own base, before the new thread is made. Every write of the
// shared entry (that switch, and every creation) happens under one lock.
//
// The local table has a fixed number of entries. So that no thread ever returns from a
// handler as another, each thread gets its entry when it is created (its creator too,
// if it has none yet), and a thread that cannot have one is not created: the creation
// fails with EAGAIN, as on a system out of threads.
#include "thread_descriptors.h"

#include <asm/ldt.h>
#include <errno.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

extern "C" int __real___clone_internal(struct clone_args* args, int (*entry)(void*), void* arg);

namespace thread_identity {
namespace {

constexpr int kLocalEntries = LDT_ENTRIES;  // 8192
constexpr uint16_t kLocalTableBit = 4;
constexpr uint16_t kUserPrivilege = 3;

// A system call without the C library: no errno, nothing the image filters.
long raw_call(long number, long first, long second = 0, long third = 0) {
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "0"(number), "b"(first), "c"(second), "d"(third)
                   : "memory");
  return result;
}

uint32_t thread_pointer() {
  uint32_t pointer;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(pointer));
  return pointer;
}

uint16_t current_selector() {
  uint16_t selector;
  __asm__ volatile("movw %%gs, %0" : "=r"(selector));
  return selector;
}

void load_selector(uint16_t selector) { __asm__ volatile("movw %0, %%gs" : : "r"(selector) : "memory"); }

// A flat 4 GiB data descriptor based at `base`, as the C library makes for threads.
user_desc thread_descriptor(int entry, uint32_t base) {
  user_desc desc{};
  desc.entry_number = static_cast<unsigned>(entry);
  desc.base_addr = base;
  desc.limit = 0xfffff;
  desc.seg_32bit = 1;
  desc.limit_in_pages = 1;
  desc.useable = 1;
  return desc;
}

constexpr long kWriteLocalEntry = 0x11;  // modify_ldt: write, current format

bool write_local_entry(const user_desc& desc) {
  return raw_call(SYS_modify_ldt, kWriteLocalEntry, reinterpret_cast<long>(&desc), sizeof desc) == 0;
}

// Owner (thread id) of each local entry, 0 when free; claimed and freed by exchange, no
// lock (claims happen in signal handlers). Entry 0 is never handed out: clearing it is
// how the table is made. An owner that has ended is found out when the table is full.
std::atomic<pid_t> g_entry_owner[kLocalEntries];
// Where the next search for a free entry starts (a hint, no lock).
std::atomic<uint32_t> g_next_entry{1};
// The calling thread's local selector, 0 until it handled a signal.
__thread uint16_t t_selector;

// The shared thread-pointer entry's selector, 0 until seen; set once, no lock. The
// first thread's selector is always the shared one, and every handler and creation
// notes the selector it finds before any thread stands on a local one.
std::atomic<uint16_t> g_shared_selector{0};

// Guards every write of the shared thread-pointer entry (thread creation, a creator's
// switch back to it) and g_local_table_made.
// A spin word, not a sleeping lock: the simulator runs the creator's code that follows
// the process's first thread creation from translations made while only one thread
// ran, in which an atomic exchange is a plain load and store. An unlock there would
// not see a waiter that had gone to sleep meanwhile, which then never woke (the new
// thread creating a thread of its own at once). A waiter that spins sees the store.
std::atomic<bool> g_shared_entry_lock{false};
// The simulator gives the local table only to the thread that first writes it and to
// threads created afterwards: it is made before the first thread is created.
bool g_local_table_made = false;

class SharedEntryGuard {
 public:
  SharedEntryGuard() {
    while (g_shared_entry_lock.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  ~SharedEntryGuard() { g_shared_entry_lock.store(false, std::memory_order_release); }
  SharedEntryGuard(const SharedEntryGuard&) = delete;
  SharedEntryGuard& operator=(const SharedEntryGuard&) = delete;
};

bool thread_alive(pid_t tid) {
  const long process = raw_call(SYS_getpid, 0);
  return raw_call(SYS_tgkill, process, tid, 0) != -ESRCH;
}

// Frees the entries of threads that have ended.
void reclaim_ended_owners() {
  for (int entry = 1; entry < kLocalEntries; ++entry) {
    pid_t owner = g_entry_owner[entry].load(std::memory_order_relaxed);
    if (owner != 0 && !thread_alive(owner)) g_entry_owner[entry].compare_exchange_strong(owner, 0);
  }
}

int claim_free_entry(pid_t tid) {
  const uint32_t start = g_next_entry.load(std::memory_order_relaxed);
  for (int step = 0; step < kLocalEntries - 1; ++step) {
    const int entry = 1 + static_cast<int>((start - 1 + step) % (kLocalEntries - 1));
    pid_t free_owner = 0;
    if (g_entry_owner[entry].compare_exchange_strong(free_owner, tid)) {
      g_next_entry.store(static_cast<uint32_t>(entry + 1), std::memory_order_relaxed);
      return entry;
    }
  }
  return 0;
}

int claim_entry(pid_t tid) {
  if (const int entry = claim_free_entry(tid)) return entry;
  reclaim_ended_owners();
  return claim_free_entry(tid);
}

uint16_t local_selector(int entry) {
  return static_cast<uint16_t>(entry << 3 | kLocalTableBit | kUserPrivilege);
}

// An entry for a thread about to be created, holding the thread pointer it will start
// with, and its selector put in the new thread's copy of t_selector (the image's static
// thread-local block is laid out alike in every thread, and the C library fills it in
// before the clone). Owned by the creator until the new thread's identifier is known.
// 0 when the table has no entry left.
int entry_for_new_thread(uint32_t new_thread_pointer, pid_t creator) {
  const int entry = claim_entry(creator);
  if (entry == 0) return 0;
  if (!write_local_entry(thread_descriptor(entry, new_thread_pointer))) {
    g_entry_owner[entry].store(0);
    return 0;
  }
  const uintptr_t offset = reinterpret_cast<uintptr_t>(&t_selector) - thread_pointer();
  const uint16_t selector = local_selector(entry);
  std::memcpy(reinterpret_cast<void*>(new_thread_pointer + offset), &selector, sizeof selector);
  return entry;
}

// The creator of a thread on its own local selector moves back to the shared entry,
// written with its own base. Under the shared-entry lock.
void stand_on_shared_entry() {
  const uint16_t selector = current_selector();
  if ((selector & kLocalTableBit) == 0) {
    note_shared_selector(selector);
    return;
  }
  const uint16_t shared = g_shared_selector.load(std::memory_order_relaxed);
  user_desc desc = thread_descriptor(shared >> 3, thread_pointer());
  if (raw_call(SYS_set_thread_area, reinterpret_cast<long>(&desc)) == 0) load_selector(shared);
}

}  // namespace

void note_shared_selector(uint16_t selector) {
  if (selector == 0 || (selector & kLocalTableBit) != 0) return;
  uint16_t unknown = 0;
  g_shared_selector.compare_exchange_strong(unknown, selector, std::memory_order_relaxed);
}

uint16_t own_selector() {
  if (t_selector != 0) return t_selector;
  const pid_t tid = static_cast<pid_t>(raw_call(SYS_gettid, 0));
  const int entry = claim_entry(tid);
  if (entry == 0) return 0;
  if (!write_local_entry(thread_descriptor(entry, thread_pointer()))) {
    g_entry_owner[entry].store(0);
    return 0;
  }
  t_selector = local_selector(entry);
  return t_selector;
}

}  // namespace thread_identity

// Every thread the image or a loaded object creates comes through here (the C
// library's thread creation, linked wrapped). Thread creation blocks every signal
// around it, so no handler runs on the creator between the switch and the clone.
extern "C" int __wrap___clone_internal(struct clone_args* args, int (*entry)(void*), void* arg) {
  using namespace thread_identity;
  if ((args->flags & CLONE_SETTLS) == 0) return __real___clone_internal(args, entry, arg);
  SharedEntryGuard guard;
  if (!g_local_table_made) {
    user_desc clear{};
    clear.entry_number = 0;
    clear.read_exec_only = 1;
    clear.seg_not_present = 1;
    g_local_table_made = write_local_entry(clear);
  }
  stand_on_shared_entry();
  auto* tls = reinterpret_cast<user_desc*>(static_cast<uintptr_t>(args->tls));
  // The C library took the entry number from the creator's selector.
  const uint16_t shared = g_shared_selector.load(std::memory_order_relaxed);
  if (shared != 0) tls->entry_number = shared >> 3;
  // Without a local table, handlers return through the shared entry as before.
  if (!g_local_table_made) return __real___clone_internal(args, entry, arg);
  // From now on the shared entry is no thread's alone: the creator needs its own too.
  const pid_t creator = static_cast<pid_t>(raw_call(SYS_gettid, 0));
  const int new_thread_entry = own_selector() != 0 ? entry_for_new_thread(tls->base_addr, creator) : 0;
  if (new_thread_entry == 0) {
    errno = EAGAIN;
    return -1;
  }
  const int thread_id = __real___clone_internal(args, entry, arg);
  g_entry_owner[new_thread_entry].store(thread_id > 0 ? thread_id : 0);
  return thread_id;
}
