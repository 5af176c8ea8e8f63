// Threads over pthreads: identities, attributes, join and exit, thread-local blocks.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "signal_context.h"
#include "velk.h"
#include "velk_internal.h"
#include "velk_standin.h"

namespace velk {
namespace {

struct ThreadState;

struct ThreadRecord {
  velk_thread_t id = 0;
  pthread_t handle{};
  bool handle_valid = false;  // set once pthread_create has answered
  bool created_by_velk = false;
  bool join_claimed = false;
  // As the creator gave it, name cut to 15 characters, except that the stack is the
  // block the thread runs on (a replaced stack reports the stand-in's block).
  velk_thread_attr_t attr{};
  bool stack_known = false;  // false: a foreign thread whose stack the host did not tell
  // A foreign thread's stack is asked of the host on the first query, not at adoption:
  // for the main thread the host reads and parses its map of the process, which a start
  // that never asks should not pay for. Guarded by the registry lock.
  bool stack_pending = false;
  void* own_stack = nullptr;  // mapping of a stand-in stack (guard page included), or null
  size_t own_stack_length = 0;
  velk_thread_entry_t entry = nullptr;
  void* arg = nullptr;
  // The new thread's state, made by its creator so that the start needs no memory;
  // taken over by the thread when it starts.
  ThreadState* start_state = nullptr;
  // A Velk thread's state after the thread ended, freed with the record by the join:
  // freed on the ending thread, it would make the C library set up that thread's
  // allocator (a heap mapping of its own) only to give one block back.
  ThreadState* ended_state = nullptr;
  ThreadRecord* next = nullptr;
  ThreadRecord* prev = nullptr;
};

// One thread-local block of a thread.
struct TlsBlock {
  uint32_t module_id;
  void* block;
  uint32_t mapped;  // bytes of the block's own mapping (made in a signal handler); 0: heap
};

// A thread's blocks. Only the thread and its signal handlers change its table, and
// never in a way that a handler could find half done or undo:
//   - a handler copies the table with its block added and puts the copy in place of the
//     table it read by compare-and-swap (starting over if that failed);
//   - the thread, outside a handler, appends in place (the entry first, then the count)
//     and starts over if a handler's copy has taken the table's place meanwhile (the
//     copy may hold its entry already); it grows a full table, and drops blocks, by
//     putting a copy in place the same way.
// So a handler never waits for its own thread. Other threads read tables under
// g_tls_lock, so a replaced table is freed under that lock, by its thread outside any
// handler (one replaced in a handler waits on the retired list).
struct TlsTable {
  uint32_t count;  // entries in use; atomic
  uint32_t capacity;
  uint32_t mapped;  // bytes of the table's own mapping (made in a handler); 0: heap
  TlsTable* retired_next;
  TlsBlock entries[1];  // `capacity` of them
};

// What one host thread keeps, reached through t_state; the pthread key frees it when
// the thread ends.
// Records, states, tables and blocks all come from the stand-in's own memory, or, in a
// signal handler (which must not enter the allocator its thread may be inside), from
// mappings of their own.
struct ThreadState {
  ThreadRecord* record;
  TlsTable* tls;          // atomic; see TlsTable (null: no block yet)
  TlsTable* retired;      // atomic; tables replaced in a handler, freed by the thread later
  uint32_t seen_release;  // g_tls_releases when the thread last dropped released blocks
  uint32_t mapped;        // bytes of the state's own mapping (made in a handler); 0: heap
  bool unlisted;          // made in a handler: not yet in g_states nor given to the key
  ThreadState* next;      // every thread's state, under g_tls_lock
  ThreadState* prev;
};

// A released module whose blocks some threads still hold: each frees its own at its
// next thread-local request or at its end. Gone when the last one has.
struct ReleasedModule {
  uint32_t module_id;
  uint32_t holders;
  ReleasedModule* next;
};

// Guards g_states, g_released, every state's list links, other threads' reads of a
// state's block table and the freeing of replaced tables. Never taken in a signal
// handler.
pthread_mutex_t g_tls_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadState* g_states = nullptr;
ReleasedModule* g_released = nullptr;
// Counts releases that left blocks behind; threads compare it without the lock.
std::atomic<uint32_t> g_tls_releases{0};

pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord* g_registry_head = nullptr;
std::atomic<uint32_t> g_next_id{1};
std::atomic<uint32_t> g_tls_live_blocks{0};

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_state_key;  // its destructor frees a thread's state when the thread ends
std::atomic<bool> g_state_key_made{false};
// Keys below this have their slots in the host's thread descriptor: setting one takes
// no memory and no lock, so a signal handler may.
constexpr pthread_key_t kKeysInDescriptor = 32;
// The calling thread's state, found without a call (and without memory).
__thread ThreadState* t_state;

class RegistryGuard {
 public:
  RegistryGuard() { pthread_mutex_lock(&g_registry_lock); }
  ~RegistryGuard() { pthread_mutex_unlock(&g_registry_lock); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
};

// Identifiers only grow; 0 and the "no thread" value are never handed out.
velk_thread_t allocate_thread_id() {
  uint32_t id = g_next_id.load(std::memory_order_relaxed);
  for (;;) {
    if (id == 0) return 0;  // exhausted: never wrap into used identifiers
    uint32_t next = id + 1;
    if (next == VELK_NO_THREAD_ID) ++next;
    if (g_next_id.compare_exchange_weak(id, next, std::memory_order_relaxed)) {
      return id == VELK_NO_THREAD_ID ? 0 : id;
    }
  }
}

ThreadRecord* new_record() {
  void* memory = kernel_alloc(sizeof(ThreadRecord));
  return memory ? new (memory) ThreadRecord : nullptr;
}

void free_record(ThreadRecord* record) {
  if (!record) return;
  if (record->own_stack) munmap(record->own_stack, record->own_stack_length);
  kernel_free(record->ended_state);
  record->~ThreadRecord();
  kernel_free(record);
}

void registry_insert(ThreadRecord* record) {
  record->prev = nullptr;
  record->next = g_registry_head;
  if (g_registry_head) g_registry_head->prev = record;
  g_registry_head = record;
}

void registry_remove(ThreadRecord* record) {
  if (record->prev) record->prev->next = record->next;
  else g_registry_head = record->next;
  if (record->next) record->next->prev = record->prev;
  record->next = record->prev = nullptr;
}

ThreadRecord* registry_find(velk_thread_t id) {
  if (id == 0) return nullptr;
  for (ThreadRecord* record = g_registry_head; record; record = record->next) {
    if (record->id == id) return record;
  }
  return nullptr;
}

class TlsGuard {
 public:
  TlsGuard() { pthread_mutex_lock(&g_tls_lock); }
  ~TlsGuard() { pthread_mutex_unlock(&g_tls_lock); }
  TlsGuard(const TlsGuard&) = delete;
  TlsGuard& operator=(const TlsGuard&) = delete;
};

// With g_tls_lock held: one holder of a released module is done with it.
void drop_holder(uint32_t module_id) {
  for (ReleasedModule** link = &g_released; *link; link = &(*link)->next) {
    ReleasedModule* module = *link;
    if (module->module_id != module_id) continue;
    if (--module->holders == 0) {
      *link = module->next;
      kernel_free(module);
    }
    return;
  }
}

// Memory for a signal handler: a mapping of its own, never the allocator (whose lock
// the interrupted thread may hold). `mapped` receives its length.
void* map_memory(std::size_t bytes, uint32_t* mapped) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t length = (bytes + page - 1) / page * page;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fatal("out of memory for a thread-local block");
  *mapped = static_cast<uint32_t>(length);
  return memory;
}

// Gives back what map_memory or the stand-in's allocator gave (a mapping also in a
// handler).
void give_back(void* memory, uint32_t mapped) {
  if (mapped != 0) munmap(memory, mapped);
  else kernel_free(memory);
}

// A table of `count` entries (to be filled) and room for `capacity`; from a mapping in
// a handler.
TlsTable* new_table(uint32_t count, uint32_t capacity) {
  if (capacity < count || capacity == 0) capacity = count ? count : 1;
  const std::size_t bytes = offsetof(TlsTable, entries) + capacity * sizeof(TlsBlock);
  uint32_t mapped = 0;
  auto* table = static_cast<TlsTable*>(brolt::in_signal_handler() ? map_memory(bytes, &mapped)
                                                                   : kernel_alloc(bytes));
  if (!table) fatal("out of memory for a thread-local block");
  table->count = count;
  table->capacity = capacity;
  table->mapped = mapped;
  table->retired_next = nullptr;
  return table;
}

TlsTable* load_table(const ThreadState* state) { return __atomic_load_n(&state->tls, __ATOMIC_ACQUIRE); }

uint32_t count_of(const TlsTable* table) { return table ? __atomic_load_n(&table->count, __ATOMIC_ACQUIRE) : 0; }

// The module's block in the table, or null.
void* find_in(const TlsTable* table, uint32_t module_id) {
  const uint32_t count = count_of(table);
  for (uint32_t i = 0; i < count; ++i) {
    if (table->entries[i].module_id == module_id) return table->entries[i].block;
  }
  return nullptr;
}

// Puts `next` in place of `current`; false (and `next` given back) when a handler
// replaced the table meanwhile.
bool swap_table(ThreadState* state, TlsTable* current, TlsTable* next) {
  TlsTable* expected = current;
  if (__atomic_compare_exchange_n(&state->tls, &expected, next, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_RELAXED))
    return true;
  if (next) give_back(next, next->mapped);
  return false;
}

// With g_tls_lock held, outside any handler: frees the tables replaced in handlers.
void free_retired(ThreadState* state) {
  TlsTable* table = __atomic_exchange_n(&state->retired, nullptr, __ATOMIC_ACQ_REL);
  while (table) {
    TlsTable* next = table->retired_next;
    give_back(table, table->mapped);
    table = next;
  }
}

// With g_tls_lock held, outside any handler: takes the blocks of the modules that
// `dropped` picks out of the calling thread's table and frees them, with `done` told
// each one's module first.
template <class Picks, class Done>
void drop_blocks(ThreadState* state, Picks dropped, Done done) {
  for (;;) {
    TlsTable* table = load_table(state);
    // Only this thread appends in place, and it is here: the count holds still.
    const uint32_t count = count_of(table);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) kept += !dropped(table->entries[i].module_id);
    if (kept == count) return;
    TlsTable* next = kept ? new_table(kept, kept < 2 ? 4 : kept * 2) : nullptr;
    for (uint32_t i = 0, j = 0; i < count; ++i)
      if (!dropped(table->entries[i].module_id)) next->entries[j++] = table->entries[i];
    if (!swap_table(state, table, next)) continue;  // a handler added a block: again
    for (uint32_t i = 0; i < count; ++i) {
      const TlsBlock& entry = table->entries[i];
      if (!dropped(entry.module_id)) continue;
      done(entry.module_id);
      give_back(entry.block, entry.mapped);
      g_tls_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    give_back(table, table->mapped);
    free_retired(state);
    return;
  }
}

void list_state(ThreadState* state);

// Outside any handler: frees the calling thread's blocks of modules released since it
// last looked, lists a state made in a handler, frees tables replaced in handlers.
void settle_state(ThreadState* state) {
  if (state->unlisted) list_state(state);
  TlsGuard guard;
  state->seen_release = g_tls_releases.load(std::memory_order_relaxed);
  free_retired(state);
  auto released = [](uint32_t module_id) {
    for (ReleasedModule* module = g_released; module; module = module->next)
      if (module->module_id == module_id) return true;
    return false;
  };
  drop_blocks(state, released, drop_holder);
}

void release_state(void* value) {
  auto* state = static_cast<ThreadState*>(value);
  t_state = nullptr;
  {
    TlsGuard guard;
    drop_blocks(state, [](uint32_t) { return true; }, drop_holder);
    free_retired(state);
    if (!state->unlisted) {
      if (state->prev) state->prev->next = state->next;
      else g_states = state->next;
      if (state->next) state->next->prev = state->prev;
    }
  }
  ThreadRecord* record = state->record;
  if (record && !record->created_by_velk) {
    // A foreign thread's identity ends with it; Velk threads keep theirs until joined.
    {
      RegistryGuard guard;
      registry_remove(record);
    }
    free_record(record);
  } else if (record) {
    // The record lives until the join, which comes after this thread has ended.
    record->ended_state = state;
    return;
  }
  give_back(state, state->mapped);
}

void make_state_key() {
  if (pthread_key_create(&g_state_key, release_state) != 0) fatal("cannot create the thread key");
  g_state_key_made.store(true, std::memory_order_release);
}

// Gives the state to the key (freed at the thread's end) and lists it among every
// thread's states. Outside any handler.
void list_state(ThreadState* state) {
  pthread_once(&g_key_once, make_state_key);
  // The key's first slots live in the host's thread descriptor, so this needs no
  // memory; should it fail all the same, the state outlives the thread.
  pthread_setspecific(g_state_key, state);
  TlsGuard guard;
  state->unlisted = false;
  state->next = g_states;
  if (g_states) g_states->prev = state;
  g_states = state;
}

// Makes `state` the calling thread's: found through t_state, freed through the key at
// the thread's end, listed among every thread's states.
void take_state(ThreadState* state) {
  t_state = state;
  // A new thread holds no block of a module released before.
  state->seen_release = g_tls_releases.load(std::memory_order_relaxed);
  list_state(state);
}

// The calling thread's state, made on first use; null when no memory is left for it
// (a later call tries again).
ThreadState* current_state() {
  if (ThreadState* state = t_state) {
    if (state->unlisted) settle_state(state);
    return state;
  }
  auto* state = static_cast<ThreadState*>(kernel_calloc(1, sizeof(ThreadState)));
  if (!state) return nullptr;
  take_state(state);
  return state;
}

// The calling thread's state for a thread-local request, also in a signal handler:
// there a new state is a mapping of its own, listed at the thread's next request
// outside a handler.
ThreadState* tls_state() {
  if (ThreadState* state = t_state) return state;
  if (!brolt::in_signal_handler()) return current_state();
  uint32_t mapped = 0;
  auto* state = static_cast<ThreadState*>(map_memory(sizeof(ThreadState), &mapped));
  state->mapped = mapped;
  state->unlisted = true;
  // Unequal to the counter: the next request outside a handler settles the state.
  state->seen_release = g_tls_releases.load(std::memory_order_relaxed) - 1;
  t_state = state;
  // Freed at the thread's end even if it never asks again outside a handler.
  if (g_state_key_made.load(std::memory_order_acquire) && g_state_key < kKeysInDescriptor)
    pthread_setspecific(g_state_key, state);
  return state;
}

// With g_tls_lock not held: a table that the calling thread replaced goes, freed now
// or, in a handler, put on the retired list.
void retire_table(ThreadState* state, TlsTable* table) {
  if (!table) return;
  if (brolt::in_signal_handler()) {
    table->retired_next = __atomic_load_n(&state->retired, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&state->retired, &table->retired_next, table, true,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return;
  }
  TlsGuard guard;  // another thread may be counting holders in it
  give_back(table, table->mapped);
  free_retired(state);
}

// Adds the calling thread's block of a module (see TlsTable for why without a lock).
// Returns the block in the table: one that a handler made meanwhile wins.
void* add_block(ThreadState* state, TlsBlock added) {
  const bool in_handler = brolt::in_signal_handler();
  for (;;) {
    TlsTable* table = load_table(state);
    if (void* found = find_in(table, added.module_id)) {
      // The thread's own entry, copied by a handler that replaced the table after the
      // append below; else a handler's block, which the handler may have used.
      if (found == added.block) break;
      give_back(added.block, added.mapped);
      return found;
    }
    const uint32_t count = count_of(table);
    if (!in_handler && table && count < table->capacity) {
      table->entries[count] = added;
      __atomic_store_n(&table->count, count + 1, __ATOMIC_RELEASE);
      if (load_table(state) != table) continue;  // a handler's copy took its place
      break;
    }
    TlsTable* next = new_table(count + 1, in_handler ? count + 1 : (count < 2 ? 4 : count * 2));
    for (uint32_t i = 0; i < count; ++i) next->entries[i] = table->entries[i];
    next->entries[count] = added;
    if (!swap_table(state, table, next)) continue;
    retire_table(state, table);
    break;
  }
  g_tls_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return added.block;
}

// The host's view of the calling thread's stack. The C library allocates while it
// answers, so it can fail when memory is short and be asked again.
bool host_stack(pthread_t thread, void** low, uint32_t* size) {
  UnchargedHeap uncharged;  // every block the query takes it gives back
  pthread_attr_t host_attr;
  if (pthread_getattr_np(thread, &host_attr) != 0) return false;
  void* stack_low = nullptr;
  size_t stack_size = 0;
  bool known = pthread_attr_getstack(&host_attr, &stack_low, &stack_size) == 0;
  pthread_attr_destroy(&host_attr);
  if (!known) return false;
  *low = stack_low;
  *size = static_cast<uint32_t>(stack_size);
  return true;
}

void copy_name(char (&to)[16], const char* from) {
  // A plain loop: the C library's vector routine costs more to bring in (under the
  // simulator every routine first run is translated) than these few bytes.
  std::size_t length = 0;
  for (; length < sizeof(to) - 1 && from[length] != '\0'; ++length) to[length] = from[length];
  std::memset(to + length, 0, sizeof(to) - length);
}

// Identity of a thread that was not created through Velk: described from the host.
ThreadRecord* adopt_foreign_thread(ThreadState* state) {
  ThreadRecord* record = new_record();
  if (!record) return nullptr;
  record->id = allocate_thread_id();
  if (record->id == 0) {
    free_record(record);
    return nullptr;
  }
  record->handle = pthread_self();
  record->handle_valid = true;
  char host_name[16] = {};
  if (pthread_getname_np(pthread_self(), host_name, sizeof(host_name)) != 0) host_name[0] = '\0';
  copy_name(record->attr.name, host_name);
  record->attr.priority = VELK_STANDIN_DEFAULT_PRIORITY;
  record->attr.bus_priority = 255;
  record->attr.timetest_id = 0xFFFE;
  record->stack_pending = true;
  {
    RegistryGuard guard;
    registry_insert(record);
  }
  state->record = record;
  return record;
}

void* thread_trampoline(void* argument) {
  auto* record = static_cast<ThreadRecord*>(argument);
  ThreadState* state = record->start_state;
  record->start_state = nullptr;
  take_state(state);
  pthread_setname_np(pthread_self(), record->attr.name);
  record->entry(record->arg);
  return nullptr;  // returning from the entry ends the thread with status 0
}

// A stack of the stand-in's own in place of a small or missing one (the 4096-byte
// stacks of helper threads are too small for the host): a mapping with a guard page
// below it, freed when the thread is joined. The record then reports this block, so
// the stack a thread asks about is the one it runs on.
bool map_stand_in_stack(ThreadRecord* record, pthread_attr_t* host_attr) {
  const velk_thread_attr_t& asked = record->attr;
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = VELK_STANDIN_STACK_SIZE;
  if (!asked.stack_addr && asked.stack_size > size) size = asked.stack_size;
  size = (size + page - 1) / page * page;
  if (size > UINT32_MAX - page) return false;
  void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  mprotect(mapping, page, PROT_NONE);  // an overflow faults instead of writing below
  void* low = static_cast<char*>(mapping) + page;
  if (pthread_attr_setstack(host_attr, low, size) != 0) {
    munmap(mapping, size + page);
    return false;
  }
  record->own_stack = mapping;
  record->own_stack_length = size + page;
  record->attr.stack_addr = low;
  record->attr.stack_size = static_cast<uint32_t>(size);
  return true;
}

std::size_t tls_alignment(uint32_t tls_start) {
  // The initial image sits at an address aligned like the segment; follow it, within
  // [16, 64] so a page-aligned image does not cost a page per thread.
  std::size_t alignment = tls_start ? (tls_start & (~tls_start + 1)) : 16;
  if (alignment < 16) alignment = 16;
  if (alignment > 64) alignment = 64;
  return alignment;
}

}  // namespace
}  // namespace velk

using namespace velk;

extern "C" {

int velk_thread_create(velk_thread_t* id, const velk_thread_attr_t* attr, velk_thread_entry_t entry,
                       void* arg) {
  if (!id || !attr || !entry) return VELK_STANDIN_EINVAL;
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_THREAD_CREATE, &injected)) return injected;

  ThreadRecord* record = new_record();
  if (!record) return VELK_STANDIN_ENOMEM;
  record->attr = *attr;
  copy_name(record->attr.name, attr->name);
  record->stack_known = true;
  record->created_by_velk = true;
  record->entry = entry;
  record->arg = arg;
  record->id = allocate_thread_id();
  record->start_state = static_cast<ThreadState*>(kernel_calloc(1, sizeof(ThreadState)));
  if (record->id == 0 || !record->start_state) {
    kernel_free(record->start_state);
    free_record(record);
    return VELK_STANDIN_ENOMEM;
  }
  record->start_state->record = record;

  pthread_attr_t host_attr;
  if (pthread_attr_init(&host_attr) != 0) {
    kernel_free(record->start_state);
    free_record(record);
    return VELK_STANDIN_ENOMEM;
  }
  bool callers_stack = attr->stack_addr && attr->stack_size >= VELK_STANDIN_MIN_CALLER_STACK &&
                       pthread_attr_setstack(&host_attr, attr->stack_addr, attr->stack_size) == 0;
  if (!callers_stack && !map_stand_in_stack(record, &host_attr)) {
    pthread_attr_destroy(&host_attr);
    kernel_free(record->start_state);
    free_record(record);
    return VELK_STANDIN_ENOMEM;
  }

  {
    RegistryGuard guard;
    registry_insert(record);
  }
  pthread_t handle;
  int rc;
  {
    UnchargedHeap uncharged;  // the host's set-up of the thread, given back by the join
    rc = pthread_create(&handle, &host_attr, thread_trampoline, record);
  }
  pthread_attr_destroy(&host_attr);
  RegistryGuard guard;
  if (rc != 0) {
    registry_remove(record);
    kernel_free(record->start_state);
    free_record(record);
    return VELK_STANDIN_ENOMEM;
  }
  record->handle = handle;
  record->handle_valid = true;
  *id = record->id;
  return 0;
}

int velk_thread_join(velk_thread_t id, int* status) {
  ThreadRecord* record;
  {
    RegistryGuard guard;
    record = registry_find(id);
    if (!record || !record->created_by_velk || !record->handle_valid) return VELK_STANDIN_ENOTFOUND;
    if (record->join_claimed) return VELK_STANDIN_EBUSY;
    if (pthread_equal(record->handle, pthread_self())) return VELK_STANDIN_EBUSY;
    record->join_claimed = true;  // one joiner at a time; a second one fails cleanly
  }
  void* result = nullptr;
  int joined;
  {
    UnchargedHeap uncharged;  // gives back the host's set-up of the thread
    joined = pthread_join(record->handle, &result);
  }
  if (joined != 0) {
    RegistryGuard guard;
    record->join_claimed = false;
    return VELK_STANDIN_EBUSY;
  }
  if (status) *status = static_cast<int>(reinterpret_cast<intptr_t>(result));
  {
    RegistryGuard guard;
    registry_remove(record);
  }
  free_record(record);
  return 0;
}

void velk_thread_exit(int status) {
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(status)));
}

velk_thread_t velk_thread_get_id(void) {
  // Without memory for a new thread's identity the answer is "no thread"; the next
  // call tries again.
  ThreadState* state = current_state();
  if (!state) return VELK_NO_THREAD_ID;
  if (state->record) return state->record->id;
  ThreadRecord* record = adopt_foreign_thread(state);
  return record ? record->id : VELK_NO_THREAD_ID;
}

int velk_thread_get_priority(velk_thread_t id) {
  RegistryGuard guard;
  ThreadRecord* record = registry_find(id);
  return record ? static_cast<int>(record->attr.priority) : -1;
}

int velk_thread_attr_get(velk_thread_t id, velk_thread_attr_t* attr) {
  if (!attr) return VELK_STANDIN_EINVAL;
  RegistryGuard guard;
  ThreadRecord* record = registry_find(id);
  if (!record) return VELK_STANDIN_ENOTFOUND;
  if (record->stack_pending) {
    // The thread is alive: its record leaves the registry (under this guard) before
    // the host releases the thread.
    record->stack_pending = false;
    record->stack_known =
        host_stack(record->handle, &record->attr.stack_addr, &record->attr.stack_size);
  }
  if (!record->stack_known) {
    // A foreign thread adopted while the host could not tell its stack: only the
    // thread itself can ask again. Until then there is no true answer to give.
    if (!record->handle_valid || !pthread_equal(record->handle, pthread_self())) {
      return VELK_STANDIN_ENOMEM;
    }
    record->stack_known =
        host_stack(pthread_self(), &record->attr.stack_addr, &record->attr.stack_size);
    if (!record->stack_known) return VELK_STANDIN_ENOMEM;
  }
  *attr = record->attr;
  return 0;
}

void* velk_thread_get_tls_base(const velk_tls_info* info) {
  if (!info) fatal("thread-local block asked for without a module description");
  if (info->tls_data_end < info->tls_start || info->tls_end < info->tls_data_end) {
    fatal("thread-local module description with its bounds out of order");
  }
  ThreadState* state = tls_state();
  if (!state) fatal("out of memory for thread state");
  // A handler leaves the dropping to its thread: it may not take the lock.
  if (state->seen_release != g_tls_releases.load(std::memory_order_acquire) &&
      !brolt::in_signal_handler()) {
    settle_state(state);
  }
  if (void* block = find_in(load_table(state), info->module_id)) return block;

  std::size_t data = info->tls_data_end - info->tls_start;
  std::size_t total = info->tls_end - info->tls_start;
  std::size_t alignment = tls_alignment(info->tls_start);
  if (total > SIZE_MAX - alignment) fatal("thread-local module too large");
  std::size_t rounded = (total + alignment - 1) / alignment * alignment;
  if (rounded == 0) rounded = alignment;  // an empty module still gets its own address
  uint32_t mapped = 0;
  // A mapping is page-aligned, more than any module asks for.
  void* block = brolt::in_signal_handler() ? map_memory(rounded, &mapped) : kernel_memalign(alignment, rounded);
  if (!block) fatal("out of memory for a thread-local block");
  if (data) std::memcpy(block, reinterpret_cast<const void*>(info->tls_start), data);
  std::memset(static_cast<char*>(block) + data, 0, rounded - data);
  return add_block(state, TlsBlock{info->module_id, block, mapped});
}

void* velk_standin_tls_block(uint32_t module_id) {
  const ThreadState* state = t_state;
  if (!state) return nullptr;
  // Blocks of released modules are dropped first, by the full request (outside a
  // handler; in one the lookup goes on, and no released module is asked for).
  if (state->seen_release != g_tls_releases.load(std::memory_order_acquire) &&
      !brolt::in_signal_handler()) {
    return nullptr;
  }
  return find_in(load_table(state), module_id);
}

void velk_tls_module_release(uint32_t module_id) {
  ThreadState* self = t_state;  // null: the caller holds no block
  if (self && self->unlisted) settle_state(self);
  TlsGuard guard;
  if (self) drop_blocks(self, [module_id](uint32_t id) { return id == module_id; }, [](uint32_t) {});
  uint32_t holders = 0;
  for (ThreadState* state = g_states; state; state = state->next) {
    if (state == self) continue;
    const TlsTable* table = load_table(state);
    for (uint32_t i = 0; i < count_of(table); ++i) holders += table->entries[i].module_id == module_id;
  }
  if (holders == 0) return;
  auto* module = static_cast<ReleasedModule*>(kernel_alloc(sizeof(ReleasedModule)));
  // Without a record the other threads keep their blocks until they end.
  if (!module) return;
  *module = ReleasedModule{module_id, holders, g_released};
  g_released = module;
  g_tls_releases.fetch_add(1, std::memory_order_release);
}

uint32_t velk_standin_tls_live_blocks(void) {
  return g_tls_live_blocks.load(std::memory_order_relaxed);
}

}  // extern "C"
