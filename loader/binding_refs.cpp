// Bindings that keep their definitions loaded: an object whose relocation or PLT slot
// was bound to a definition outside its own dependencies (found through the main or
// global list) keeps that definition's object loaded for as long as it is loaded
// itself, as if it needed it.
//
// The record is made where the binding is made, lazily bound slots included, so the
// recording side takes no lock: it runs under the caller's shared hold of the list
// guard (which keeps the definer listed and its record alive) and pushes an entry
// onto the user's list with a compare-and-swap. The reference the entry stands for
// is counted later, by the loader lock's holder, before anything decides on
// reference counts (rtld_settle_bindings).
#include <sys/mman.h>

#include <atomic>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"
#include "signal_context.h"

namespace {

// Objects are numbered while they are listed (lowest free number first, so numbers
// stay small across open/close churn); an object's dependency marks are a bitmap of
// those numbers. Past the last number an object has none, and bindings to it are
// recorded even from objects that need it (which costs an entry, never correctness).
constexpr uint32_t kNumberWords = 128;  // 4096 numbers
// Bit n set: number n is taken. Number 0 stands for "none" and is never handed out.
uint32_t g_numbers_used[kNumberWords] = {1u};

// Entries pushed since the last settle (an upper bound: a settle may count an entry
// whose push it sees before the increment).
std::atomic<uint32_t> g_unsettled{0};

uint32_t take_number() {
  for (uint32_t w = 0; w < kNumberWords; ++w) {
    uint32_t used = __atomic_load_n(&g_numbers_used[w], __ATOMIC_RELAXED);
    while (used != ~0u) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(~used));
      if (__atomic_compare_exchange_n(&g_numbers_used[w], &used, used | (1u << bit), false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return w * 32 + bit;
    }
  }
  return 0;
}

void give_back_number(uint32_t number) {
  if (number == 0) return;
  __atomic_fetch_and(&g_numbers_used[number / 32], ~(1u << (number % 32)), __ATOMIC_RELEASE);
}

bool seen_before(const WorkList<const Obj_Entry*>& seen, const Obj_Entry* obj) {
  for (const Obj_Entry* s : seen)
    if (s == obj) return true;
  return false;
}

// Everything `obj` needs, directly or through what it needs.
void collect_needed(const Obj_Entry* obj, WorkList<const Obj_Entry*>& seen) {
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next) {
    if (n->obj == nullptr || seen_before(seen, n->obj)) continue;
    seen.push_back(n->obj);
    collect_needed(n->obj, seen);
  }
}

// The marks of an object that needs no numbered object: no allocation, and told apart
// from marks not made yet (null).
uint32_t g_no_marks[1] = {0};

bool marked(const Obj_Entry* obj) { return obj->dep_marks != nullptr; }

void set_marks(Obj_Entry* obj, uint32_t* marks, uint32_t words) {
  obj->dep_marks = marks;
  obj->dep_mark_words = words;
}

// Beside the program's heap limit, as the loader's other bookkeeping of one object's
// life; null without memory (the object then has no marks and its bindings are all
// recorded).
uint32_t* new_marks(uint32_t words) {
  auto* marks = static_cast<uint32_t*>(__libc_malloc(words * sizeof(uint32_t)));
  if (marks != nullptr)
    for (uint32_t w = 0; w < words; ++w) marks[w] = 0;
  return marks;
}

void add_mark(uint32_t* marks, uint32_t number) {
  if (number != 0) marks[number / 32] |= 1u << (number % 32);
}

// From the marks of the objects it needs, when each of those has its marks already
// (what it needs is mapped behind it, so an open's objects taken from the list's end
// mostly find them); false otherwise.
bool mark_from_needed(Obj_Entry* obj) {
  uint32_t words = 0;
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next) {
    if (n->obj == nullptr) continue;
    if (!marked(n->obj)) return false;
    const uint32_t own = n->obj->dep_number / 32 + (n->obj->dep_number != 0 ? 1 : 0);
    if (own > words) words = own;
    if (n->obj->dep_mark_words > words) words = n->obj->dep_mark_words;
  }
  if (words == 0) {
    set_marks(obj, g_no_marks, 0);
    return true;
  }
  uint32_t* marks = new_marks(words);
  if (marks == nullptr) return true;
  for (const Needed_Entry* n = obj->needed; n != nullptr; n = n->next) {
    if (n->obj == nullptr) continue;
    add_mark(marks, n->obj->dep_number);
    for (uint32_t w = 0; w < n->obj->dep_mark_words; ++w) marks[w] |= n->obj->dep_marks[w];
  }
  set_marks(obj, marks, words);
  return true;
}

// By a walk over everything it needs (a cycle through objects not marked yet).
void mark_by_walk(Obj_Entry* obj) {
  WorkList<const Obj_Entry*> needed;
  collect_needed(obj, needed);
  uint32_t highest = 0;
  for (const Obj_Entry* n : needed)
    if (n->dep_number > highest) highest = n->dep_number;
  if (highest == 0) {
    set_marks(obj, g_no_marks, 0);
    return;
  }
  uint32_t* marks = new_marks(highest / 32 + 1);
  if (marks == nullptr) return;
  for (const Obj_Entry* n : needed) add_mark(marks, n->dep_number);
  set_marks(obj, marks, highest / 32 + 1);
}

// Whether the user's references still hold what they reach: not while it is being
// unloaded or kept only for pending thread-exit destructors (whose reference is the
// tls_done one, see close.cpp); such an object keeps its definers through the sweep's
// kept set instead.
bool holds_references(const Obj_Entry* user) REQUIRES(rtld_loader_lock) {
  return user->refcount > (user->tls_done != 0 ? 1 : 0);
}

// A new entry, also for a first lazy call made in a signal handler, which must not
// enter the allocator its interrupted thread may be inside: there the entry is a
// mapping of its own. Null without memory.
Binding_Ref* new_entry(const Obj_Entry* definer) {
  Binding_Ref* entry;
  if (brolt::in_signal_handler()) {
    void* page = mmap(nullptr, sizeof(Binding_Ref), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    entry = page != MAP_FAILED ? static_cast<Binding_Ref*>(page) : nullptr;
    if (entry != nullptr) entry->mapped = 1;
  } else {
    entry = static_cast<Binding_Ref*>(__libc_malloc(sizeof(Binding_Ref)));
    if (entry != nullptr) entry->mapped = 0;
  }
  if (entry == nullptr) return nullptr;
  entry->obj = const_cast<Obj_Entry*>(definer);
  entry->counted = 0;
  return entry;
}

void free_entry(Binding_Ref* entry) {
  if (entry == nullptr) return;
  if (entry->mapped != 0) {
    munmap(entry, sizeof(Binding_Ref));
  } else {
    __libc_free(entry);
  }
}

}  // namespace

void rtld_number_object(Obj_Entry* obj) {
  if (obj->dep_number == 0) obj->dep_number = take_number();
}

void rtld_mark_dependencies(Obj_Entry* first) {
  WorkList<Obj_Entry*> objs;
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next)
    if (!marked(obj)) objs.push_back(obj);
  for (size_t i = objs.size(); i-- > 0;)
    if (!mark_from_needed(objs[i])) mark_by_walk(objs[i]);
}

// Not inline: the lazy binder keeps only the test on its page.
__attribute__((noinline)) void rtld_record_binding(const Obj_Entry* user, const Obj_Entry* definer) {
  auto* owner = const_cast<Obj_Entry*>(user);
  Binding_Ref* head = __atomic_load_n(&owner->bindings, __ATOMIC_ACQUIRE);
  // Entries are only ever pushed at the head while the guard is held: after a lost
  // race only the entries in front of the old head are new.
  const Binding_Ref* looked_to = nullptr;
  Binding_Ref* fresh = nullptr;
  for (;;) {
    for (const Binding_Ref* r = head; r != looked_to; r = r->next) {
      if (r->obj != definer) continue;
      free_entry(fresh);
      return;
    }
    if (fresh == nullptr) {
      fresh = new_entry(definer);
      // Without memory the binding keeps nothing loaded; it still binds.
      if (fresh == nullptr) return;
    }
    fresh->next = head;
    looked_to = head;
    if (__atomic_compare_exchange_n(&owner->bindings, &head, fresh, false, __ATOMIC_RELEASE,
                                    __ATOMIC_ACQUIRE))
      break;
  }
  __atomic_store_n(&const_cast<Obj_Entry*>(definer)->binding_target, 1u, __ATOMIC_RELAXED);
  g_unsettled.fetch_add(1, std::memory_order_release);
}

void rtld_settle_bindings() {
  // Taken with the pushes it counts: their entries are then in the lists walked below.
  if (g_unsettled.exchange(0, std::memory_order_acq_rel) == 0) return;
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next) {
    if (!holds_references(obj)) continue;
    for (Binding_Ref* r = __atomic_load_n(&obj->bindings, __ATOMIC_ACQUIRE); r != nullptr; r = r->next) {
      if (r->counted != 0) continue;
      r->counted = 1;
      // Also a definer that is being let go (its close raced with this binding): it
      // stays mapped, finalised, until its user goes.
      ++r->obj->refcount;
      RTLD_LOG(RTLD_LEVEL_PROGRESS, "binding", 1, "%s bound to %s: kept loaded with it", obj->path,
               r->obj->path);
    }
  }
}

void rtld_forget_binding_target(Obj_Entry* obj) {
  if (obj->binding_target == 0) return;
  for (Obj_Entry* user = _rtld_objlist; user != nullptr; user = user->next) {
    Binding_Ref** link = &user->bindings;
    while (*link != nullptr) {
      Binding_Ref* r = *link;
      if (r->obj != obj) {
        link = &r->next;
        continue;
      }
      *link = r->next;
      free_entry(r);
    }
  }
}

void rtld_bindings_release(Obj_Entry* obj) {
  for (Binding_Ref* r = obj->bindings; r != nullptr;) {
    Binding_Ref* next = r->next;
    free_entry(r);
    r = next;
  }
  obj->bindings = nullptr;
  if (obj->dep_marks != g_no_marks) __libc_free(obj->dep_marks);
  obj->dep_marks = nullptr;
  obj->dep_mark_words = 0;
  give_back_number(obj->dep_number);
  obj->dep_number = 0;
}
