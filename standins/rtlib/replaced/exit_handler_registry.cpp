// The registry of loaded objects' exit handlers. Each list (exit, quick_exit) is doubly
// linked in registration order, so that any handler comes off it at once; each
// handler is also on its owner's chain, newest first, and the owners (one record per
// distinct handle: in practice one per object) sit in a short table. A close walks
// the table once to find its object's owners and then takes their handlers off their
// chains: its cost follows the object's own handlers, whatever the lists hold
// besides. The newest handler of a list is always the newest of its owner, so the
// end of the program and quick_exit take it off both at once too.
//
// The records live beside the heap limit (__libc_calloc), as the C library's own list
// does: a program that filled its heap still has its handlers run.
#include "exit_handler_registry.h"

#include <stddef.h>

#include <atomic>
#include <mutex>

extern "C" {
void* __libc_calloc(size_t count, size_t size);
void __libc_free(void* block);
}

namespace {

constexpr int kLists = 2;

struct Owner;

struct Handler {
  ExitCall call;
  uint64_t number;  // registration order across owners
  Handler* older;   // the list, in registration order
  Handler* newer;
  Handler* older_of_owner;  // the owner's chain, newest first
  Owner* owner;
};

// One distinct handle that handlers were registered under.
struct Owner {
  const void* handle;
  Handler* newest[kLists];
  // The close that holds this record (no other close takes it, nobody frees it
  // meanwhile), null when none; `next_chosen` links that close's records.
  const void* chosen_by;
  Owner* next_chosen;
  Owner* next;
};

std::mutex g_lock;
// The newest handler of each list. Guarded by g_lock; read without it only to see
// that a list is empty, so that a close or an end with nothing registered takes no
// lock.
std::atomic<Handler*> g_newest[kLists];
// Every owner with handlers or held by a close. Guarded by g_lock.
Owner* g_owners = nullptr;
// The owner last registered under (registrations come in runs from one object), or
// null. Guarded by g_lock.
Owner* g_last_owner = nullptr;
// Handlers ever registered. Guarded by g_lock.
uint64_t g_registered = 0;

int index_of(ExitList list) { return static_cast<int>(list); }

bool is_empty(int list) { return g_newest[list].load(std::memory_order_acquire) == nullptr; }

// The record of `handle`, made when it has none; null without memory. g_lock held.
Owner* owner_for(const void* handle) {
  if (g_last_owner != nullptr && g_last_owner->handle == handle) return g_last_owner;
  Owner* owner = g_owners;
  while (owner != nullptr && owner->handle != handle) owner = owner->next;
  if (owner == nullptr) {
    owner = static_cast<Owner*>(__libc_calloc(1, sizeof(Owner)));
    if (owner == nullptr) return nullptr;
    owner->handle = handle;
    owner->next = g_owners;
    g_owners = owner;
  }
  g_last_owner = owner;
  return owner;
}

// g_lock held.
void link_newest(int list, Handler* handler) {
  Handler* const newest = g_newest[list].load(std::memory_order_relaxed);
  handler->older = newest;
  handler->newer = nullptr;
  if (newest != nullptr) newest->newer = handler;
  handler->older_of_owner = handler->owner->newest[list];
  handler->owner->newest[list] = handler;
  g_newest[list].store(handler, std::memory_order_release);
}

// Takes the newest handler of its owner off the list and the owner's chain. g_lock held.
void unlink_owners_newest(int list, Handler* handler) {
  if (handler->newer != nullptr) {
    handler->newer->older = handler->older;
  } else {
    g_newest[list].store(handler->older, std::memory_order_relaxed);
  }
  if (handler->older != nullptr) handler->older->newer = handler->newer;
  handler->owner->newest[list] = handler->older_of_owner;
}

// An exception leaving a handler ends the program (std::terminate): it never unwinds
// into the loader, a close or the end of the program.
void call_handler(const ExitCall& call, int status) noexcept {
  switch (call.kind) {
    case ExitCall::kWithArgument:
      call.with_argument(call.argument);
      break;
    case ExitCall::kWithStatus:
      call.with_status(status, call.argument);
      break;
    case ExitCall::kPlain:
      call.plain();
      break;
  }
}

// Takes on the owners that `owned` accepts and no close holds yet, onto `*chosen`.
// True when one of them has exit handlers. g_lock held.
bool choose_owners(sys_exit_handler_owner owned, const void* context, const void* token, Owner** chosen) {
  bool found = false;
  for (Owner* owner = g_owners; owner != nullptr; owner = owner->next) {
    if (owner->chosen_by != nullptr || owned(owner->handle, context) == 0) continue;
    owner->chosen_by = token;
    owner->next_chosen = *chosen;
    *chosen = owner;
    found = found || owner->newest[index_of(ExitList::kExit)] != nullptr;
  }
  return found;
}

// The newest exit handler across the chosen owners. g_lock held.
Handler* newest_of(Owner* chosen) {
  Handler* newest = nullptr;
  for (Owner* owner = chosen; owner != nullptr; owner = owner->next_chosen) {
    Handler* const handler = owner->newest[index_of(ExitList::kExit)];
    if (handler != nullptr && (newest == nullptr || handler->number > newest->number)) newest = handler;
  }
  return newest;
}

// Drops the chosen owners' quick-exit handlers, lets the owners go and frees those
// left without handlers. g_lock held.
void release_owners(Owner* chosen, const void* token) {
  const int quick = index_of(ExitList::kQuickExit);
  for (Owner* owner = chosen; owner != nullptr; owner = owner->next_chosen) {
    while (Handler* const handler = owner->newest[quick]) {
      unlink_owners_newest(quick, handler);
      __libc_free(handler);
    }
  }
  for (Owner** link = &g_owners; *link != nullptr;) {
    Owner* const owner = *link;
    if (owner->chosen_by == token) {
      owner->chosen_by = nullptr;
      if (owner->newest[index_of(ExitList::kExit)] == nullptr && owner->newest[quick] == nullptr) {
        *link = owner->next;
        if (g_last_owner == owner) g_last_owner = nullptr;
        __libc_free(owner);
        continue;
      }
    }
    link = &owner->next;
  }
}

}  // namespace

bool exit_registry_add(ExitList which, const ExitCall& call, const void* owner_handle) {
  auto* handler = static_cast<Handler*>(__libc_calloc(1, sizeof(Handler)));
  if (handler == nullptr) return false;
  handler->call = call;
  std::lock_guard<std::mutex> hold(g_lock);
  handler->owner = owner_for(owner_handle);
  if (handler->owner == nullptr) {
    __libc_free(handler);
    return false;
  }
  handler->number = ++g_registered;
  link_newest(index_of(which), handler);
  return true;
}

void exit_registry_run_all(ExitList which, int status) {
  const int list = index_of(which);
  while (!is_empty(list)) {
    Handler* handler;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      handler = g_newest[list].load(std::memory_order_relaxed);
      if (handler == nullptr) return;
      unlink_owners_newest(list, handler);
    }
    // Without the lock: a handler may register others, close objects or end the program.
    const ExitCall call = handler->call;
    __libc_free(handler);
    call_handler(call, status);
  }
}

void exit_registry_run_owned(sys_exit_handler_owner owned, const void* context, int status) {
  if (is_empty(index_of(ExitList::kExit)) && is_empty(index_of(ExitList::kQuickExit))) return;
  const char token = 0;  // this run's mark on the owners it holds
  Owner* chosen = nullptr;
  std::unique_lock<std::mutex> hold(g_lock);
  choose_owners(owned, context, &token, &chosen);
  for (;;) {
    Handler* const handler = newest_of(chosen);
    if (handler == nullptr) {
      // Owners that the handlers run so far registered under for the first time.
      if (choose_owners(owned, context, &token, &chosen)) continue;
      break;
    }
    unlink_owners_newest(index_of(ExitList::kExit), handler);
    hold.unlock();
    const ExitCall call = handler->call;
    __libc_free(handler);
    call_handler(call, status);
    hold.lock();
  }
  release_owners(chosen, &token);
}
