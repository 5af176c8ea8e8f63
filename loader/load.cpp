// Builtin library names, object lists, and the object and dependency side of opening.
#include <string.h>

#include <atomic>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

extern "C" {
char** _trv_rtld_builtin = nullptr;
int32_t _trv_rtld_builtin_count = 0;
}

// ---------------------------------------------------------------- builtin names

namespace {

const char* base_name(const char* name) {
  const char* slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

char* heap_copy(const char* text) {
  size_t len = strlen(text);
  auto* copy = static_cast<char*>(rtld_malloc(len + 1));
  if (copy != nullptr) memcpy(copy, text, len + 1);
  return copy;
}

void free_builtin_array(char** names, int count) {
  for (int i = 0; i < count; ++i) RTLD_FREE(names[i], "load", 280);
  RTLD_FREE(names, "load", 282);
}

}  // namespace

extern "C" int _rtld_init_builtin(int libc, char** libv) {
  const int count = libc > 0 ? libc : 0;
  // (count + 1) pointers; refuse a count whose byte size would wrap.
  if (static_cast<size_t>(count) >= SIZE_MAX / sizeof(char*) - 1) {
    _trv_rtld_builtin = nullptr;
    return 0;
  }
  auto* names = static_cast<char**>(rtld_malloc((static_cast<size_t>(count) + 1) * sizeof(char*)));
  _trv_rtld_builtin = names;
  if (names == nullptr) return 0;

  for (int i = 0; i < count; ++i) {
    names[i] = heap_copy(base_name(libv[i]));
    if (names[i] == nullptr) {
      // No null entry may stand among the counted names: give everything back.
      free_builtin_array(names, i);
      _trv_rtld_builtin = nullptr;
      _trv_rtld_builtin_count = 0;
      return 0;
    }
  }
  names[count] = nullptr;
  _trv_rtld_builtin_count = libc;
  return 1;
}

extern "C" void _rtld_deinit_builtin(void) {
  if (_trv_rtld_builtin == nullptr) return;
  const int count = _trv_rtld_builtin_count > 0 ? _trv_rtld_builtin_count : 0;
  free_builtin_array(_trv_rtld_builtin, count);
  // Nothing may reach the released names afterwards.
  _trv_rtld_builtin = nullptr;
  _trv_rtld_builtin_count = 0;
}

bool rtld_is_builtin(const char* name) {
  if (_trv_rtld_builtin == nullptr) return false;
  const char* base = base_name(name);
  for (int i = 0; i < _trv_rtld_builtin_count && _trv_rtld_builtin[i] != nullptr; ++i)
    if (rtld_same_text(_trv_rtld_builtin[i], base)) return true;
  return false;
}

// ---------------------------------------------------------------- object lists

extern "C" int _rtld_objlist_add(Objlist* list, Obj_Entry* obj) REQUIRES_LOADER {
  auto* entry = static_cast<Objlist_Entry*>(rtld_malloc(sizeof(Objlist_Entry)));
  if (entry == nullptr) {
    RTLD_RECORD("load", 87, "failed to malloc (0x%X B)", static_cast<unsigned>(sizeof(Objlist_Entry)));
    return -1;
  }
  entry->obj = obj;
  ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);  // lookups walk these lists without the loader lock
  entry->link.sqe_next = nullptr;
  // A signal handler of this thread may walk the list between any two stores: the
  // entry is whole before it is linked.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *list->sqh_last = entry;
  list->sqh_last = &entry->link.sqe_next;
  return 0;
}

extern "C" Objlist_Entry* _rtld_objlist_find(Objlist* list, const Obj_Entry* obj)
    REQUIRES_SHARED(rtld_objlist_guard) {
  for (Objlist_Entry* e = list->sqh_first; e != nullptr; e = e->link.sqe_next)
    if (e->obj == obj) return e;
  return nullptr;
}

extern "C" void _rtld_objlist_remove(Objlist* list, Obj_Entry* obj) REQUIRES_LOADER {
  ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);  // lookups walk these lists without the loader lock
  Objlist_Entry** link = &list->sqh_first;
  while (*link != nullptr && (*link)->obj != obj) link = &(*link)->link.sqe_next;
  Objlist_Entry* entry = *link;
  if (entry == nullptr) return;
  *link = entry->link.sqe_next;
  if (list->sqh_last == &entry->link.sqe_next) list->sqh_last = link;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // unlinked before it is freed
  RTLD_FREE(entry, "load", 77);
}

// ---------------------------------------------------------------- objects and dependencies

namespace {

// A finalised object stays mapped only for its pending thread-exit destructors
// (or theirs); a new open must not hand it out again, it maps a fresh copy.
// Equal paths of one length, compared in place from the end, where the names of a
// folder's files differ: the C library's vector compare is reached through an indirect
// jump and spans pages, which under the simulator costs more than these bytes.
bool same_path(const char* a, const char* b, size_t n) {
  while (n != 0) {
    --n;
    if (a[n] != b[n]) return false;
  }
  return true;
}

Obj_Entry* find_by_path(const char* path) REQUIRES_SHARED(rtld_objlist_guard) {
  const size_t len = strlen(path);
  for (Obj_Entry* obj = _rtld_objlist != nullptr ? _rtld_objlist->next : nullptr; obj != nullptr; obj = obj->next)
    if (obj->pathlen == len && obj->path != nullptr && same_path(obj->path, path, len) &&
        !rtld_finalised(obj))
      return obj;
  return nullptr;
}

bool mapped_from(const Obj_Entry* obj, const FileIdentity& file) {
  return obj->ino == file.ino && obj->dev == file.dev;
}

// The object mapped from that file, as find_by_path: one spelling of a path is
// as good as another (through "./", a search path or a symbolic link).
Obj_Entry* find_by_file(const FileIdentity& file) REQUIRES_SHARED(rtld_objlist_guard) {
  for (Obj_Entry* obj = _rtld_objlist != nullptr ? _rtld_objlist->next : nullptr; obj != nullptr; obj = obj->next)
    if (mapped_from(obj, file) && !rtld_finalised(obj)) return obj;
  return nullptr;
}

}  // namespace

// Reads only `dev` and `ino`, which are set before an object is listed and never
// change: the list guard alone keeps the walk safe from a close.
bool rtld_file_listed(const FileIdentity& file) {
  ScopedSharedLock<ObjlistGuard> reading(rtld_objlist_guard);
  for (const Obj_Entry* obj = _rtld_objlist != nullptr ? _rtld_objlist->next : nullptr; obj != nullptr;
       obj = obj->next)
    if (mapped_from(obj, file)) return true;
  return false;
}

extern "C" Obj_Entry* _rtld_get_object(const char* filepath, const char* buf, int len, int flags)
    REQUIRES_LOADER {
  Obj_Entry* obj = nullptr;
  bool fresh = false;
  // Whether the mapper stops at a file that a listed object was mapped from.
  // Cleared once such a file's object cannot be handed out (finalised, or closed
  // while the map ran): a copy of its own is mapped then, as for its path.
  bool one_copy = true;
  for (;;) {
    obj = find_by_path(filepath);
    // An object in its initial load belongs to the gate holder's open; anyone
    // else waits until that open has ended (or failed and freed it).
    if (obj != nullptr && (obj->so_initial_load == 0 || rtld_load_gate.held())) break;
    if (!rtld_load_gate.held()) {
      rtld_load_gate.take();
      continue;
    }
    // Only the gate holder maps, so nobody can map this path, or this file under
    // another name, meanwhile: the mapper's look at the list, once it has the file
    // open, sees every object of that file.
    FileIdentity listed;
    rtld_loader_lock.drop();
    Obj_Entry* mapped = rtld_map_unless_listed(filepath, buf, len, one_copy ? &listed : nullptr);
    rtld_loader_lock.retake();
    if (mapped == nullptr && listed.ino != 0) {
      obj = find_by_file(listed);
      if (obj != nullptr) break;
      one_copy = false;
      continue;
    }
    if (mapped == nullptr) return nullptr;
    if (_rtld_digest_dynamic(mapped) != 0) {
      _rtld_obj_free(mapped);
      return nullptr;
    }
    _rtld_filter_build(mapped);
    obj = mapped;
    fresh = true;
    break;
  }

  bool added_main = false;
  if ((flags & RTLD_MAINLIST) && !obj->mainref) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "load", 207, "adding obj %p (%s) to main list", static_cast<void*>(obj), obj->path);
    if (_rtld_objlist_add(&_rtld_list_main, obj) != 0) {
      if (fresh) _rtld_obj_free(obj);
      return nullptr;
    }
    obj->mainref = 1;
    added_main = true;
  }
  if ((flags & RTLD_GLOBAL) && !obj->globalref) {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "load", 214, "adding obj %p (%s) to global list", static_cast<void*>(obj), obj->path);
    if (_rtld_objlist_add(&_rtld_list_global, obj) != 0) {
      if (added_main) {
        _rtld_objlist_remove(&_rtld_list_main, obj);
        obj->mainref = 0;
      }
      if (fresh) _rtld_obj_free(obj);
      return nullptr;
    }
    obj->globalref = 1;
  }

  ++obj->refcount;
  if (fresh) {
    obj->so_initial_load = 1;
    rtld_number_object(obj);
    {
      ScopedUpgrade<ObjlistGuard> writing(rtld_objlist_guard);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // whole before linked, as above
      *_rtld_objtail = obj;
      _rtld_objtail = &obj->next;
    }
    _rtld_linkmap_add(obj);
  }
  return obj;
}

extern "C" int _rtld_load_needed_objects(Obj_Entry* first, int flags) REQUIRES_LOADER {
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next) {
    for (Needed_Entry* needed = obj->needed; needed != nullptr; needed = needed->next) {
      if (obj->strtab == nullptr || needed->name >= obj->strsize) {
        RTLD_RECORD("load", 360, "Failed to load needed library %s", "");
        RTLD_LOG(RTLD_LEVEL_ERROR, "load", 373, "dlopen failed for needed library %s with nErr = %d", "", -1);
        return -1;
      }
      const char* name = obj->strtab + needed->name;
      if (rtld_is_builtin(name)) {
        RTLD_LOG(RTLD_LEVEL_PROGRESS, "load", 345, "%s builtin", name);
        continue;
      }
      // The caller holds the initial-load gate, which already keeps every other
      // open from mapping or initialising: no per-name lock is taken here.
      // Waiting for one while holding the gate could deadlock against an open
      // of that name waiting for the gate, and a dependency cycle back to the
      // name being opened would wait for itself.
      needed->obj = _rtld_load_library(name, obj, nullptr, 0, flags);
      if (needed->obj == nullptr) {
        RTLD_RECORD("load", 360, "Failed to load needed library %s", name);
        RTLD_LOG(RTLD_LEVEL_ERROR, "load", 373, "dlopen failed for needed library %s with nErr = %d", name, -1);
        return -1;
      }
    }
  }
  return 0;
}

namespace {

// Main-list objects join no graph, so the walk remembers them itself: a cycle
// through them would otherwise recurse without end.
void init_dag(Obj_Entry* root, Obj_Entry* obj, WorkList<const Obj_Entry*>& main_seen)
    REQUIRES_LOADER {
  if (!obj->mainref) {
    if (_rtld_objlist_find(&obj->dldags, root) != nullptr) return;
    (void)_rtld_objlist_add(&obj->dldags, root);
    (void)_rtld_objlist_add(&root->dagmembers, obj);
  } else {
    for (const Obj_Entry* seen : main_seen)
      if (seen == obj) return;
    main_seen.push_back(obj);
  }
  for (Needed_Entry* n = obj->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) init_dag(root, n->obj, main_seen);
}

}  // namespace

extern "C" void _rtld_init_dag1(Obj_Entry* root, Obj_Entry* obj) REQUIRES_LOADER {
  WorkList<const Obj_Entry*> main_seen;
  init_dag(root, obj, main_seen);
}

// ---------------------------------------------------------------- dependency order

namespace {

struct DependencyOrder {
  WorkList<Obj_Entry*>& objs;
  WorkList<WorkList<int>> needs;  // positions of the objects each one needs
  WorkList<int> component;        // strongly connected component of each object
  WorkList<int> index;            // visiting order, -1 while unvisited
  WorkList<int> low;
  WorkList<int> stack;
  WorkList<bool> on_stack;
  int next_index = 0;
  int components = 0;

  explicit DependencyOrder(WorkList<Obj_Entry*>& list)
      : objs(list), needs(list.size()), component(list.size(), -1), index(list.size(), -1),
        low(list.size(), 0), on_stack(list.size(), false) {
    for (size_t v = 0; v < objs.size(); ++v) {
      for (const Needed_Entry* n = objs[v]->needed; n != nullptr; n = n->next) need(v, n->obj);
      // An object outside the ones it needs that a binding of it reached is needed too.
      for (const Binding_Ref* r = rtld_bindings_of(objs[v]); r != nullptr; r = r->next) need(v, r->obj);
    }
  }

  void need(size_t v, const Obj_Entry* obj) {
    for (size_t w = 0; obj != nullptr && w < objs.size(); ++w)
      if (objs[w] == obj) {
        needs[v].push_back(static_cast<int>(w));
        return;
      }
  }

  // Tarjan's walk: objects that need each other share a component.
  void visit(int v) {
    index[v] = low[v] = next_index++;
    stack.push_back(v);
    on_stack[v] = true;
    for (int w : needs[v]) {
      if (index[w] < 0) {
        visit(w);
        if (low[w] < low[v]) low[v] = low[w];
      } else if (on_stack[w] && index[w] < low[v]) {
        low[v] = index[w];
      }
    }
    if (low[v] != index[v]) return;
    int w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack[w] = false;
      component[w] = components;
    } while (w != v);
    ++components;
  }

  void sort() {
    for (size_t v = 0; v < objs.size(); ++v)
      if (index[v] < 0) visit(static_cast<int>(v));
    // What each component needs outside itself.
    WorkList<WorkList<int>> outside(static_cast<size_t>(components));
    for (size_t v = 0; v < objs.size(); ++v)
      for (int w : needs[v])
        if (component[w] != component[v]) outside[static_cast<size_t>(component[v])].push_back(w);

    // Always the first ready object in the preferred order: where that order
    // already puts needed objects first, nothing moves.
    WorkList<bool> done(objs.size(), false);
    WorkList<Obj_Entry*> sorted;
    sorted.reserve(objs.size());
    while (sorted.size() < objs.size()) {
      for (size_t v = 0; v < objs.size(); ++v) {
        if (done[v]) continue;
        bool ready = true;
        for (int w : outside[static_cast<size_t>(component[v])]) ready = ready && done[w];
        if (!ready) continue;
        done[v] = true;
        sorted.push_back(objs[v]);
        break;
      }
    }
    objs.swap(sorted);
  }
};

}  // namespace

void rtld_dependency_order(WorkList<Obj_Entry*>& objs) {
  if (objs.size() < 2) return;
  DependencyOrder order(objs);
  order.sort();
}

// The objects of this open, from the list's end back to `first` (the opened
// object last), each after the libraries it needs.
extern "C" void _rtld_call_init_functions(Obj_Entry* first) REQUIRES_LOADER {
  size_t count = 0;
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next) ++count;
  WorkList<Obj_Entry*> objs(count);
  for (Obj_Entry* obj = first; obj != nullptr; obj = obj->next) objs[--count] = obj;
  rtld_dependency_order(objs);
  for (Obj_Entry* obj : objs) {
    obj->init_called = 1;
    if (obj->init != nullptr) rtld_call_object_code(obj->init);
  }
}
