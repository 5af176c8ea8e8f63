// The debugger chain: the rendezvous record's list of loaded objects, kept under
// the link-map lock, and the breakpoint functions a debugger stops in.
#include "rtld.h"
#include "rtld_internal.h"

// Breakpoint targets for a debugger: they must stay real, separate functions.
extern "C" __attribute__((noinline)) void _rtld_debug_state(void) { __asm__ volatile(""); }

// The asm takes the three arguments as register inputs, so they are in registers where a debugger
// stops; load is 1 when an object is added and 0 when one is removed.
extern "C" __attribute__((noinline)) void _rtld_debug_load(uint32_t load, const char* path,
                                                           caddr_t base) {
  __asm__ volatile("" ::"r"(load), "r"(path), "r"(base));
}

// RT_ADD is announced before the chain changes and RT_CONSISTENT after it, each with a breakpoint
// call, so a debugger knows when the chain is mid-change.
extern "C" void _rtld_linkmap_add(Obj_Entry* obj) {
  ScopedLock<PoolMutex> lock(rtld_linkmap_lock);
  _rtld_debug.r_state = RT_ADD;
  _rtld_debug_state();

  struct link_map* node = &obj->linkmap;
  node->l_name = obj->path;
  node->l_ld = obj->dynamic;
  node->l_obj = obj;
  node->l_addr = rtld_first_base(obj);
  // The loader's own record, named "_rtld_anonymous", gets no load breakpoint.
  if (obj->path == nullptr || !rtld_same_text(obj->path, "_rtld_anonymous"))
    _rtld_debug_load(1, obj->path, node->l_addr);

  node->l_next = nullptr;
  // Appends at the tail, found by walking from the head.
  if (_rtld_debug.r_map == nullptr) {
    node->l_prev = nullptr;
    _rtld_debug.r_map = node;
  } else {
    struct link_map* last = _rtld_debug.r_map;
    while (last->l_next != nullptr) last = last->l_next;
    last->l_next = node;
    node->l_prev = last;
  }

  _rtld_debug.r_state = RT_CONSISTENT;
  _rtld_debug_state();
}

extern "C" void _rtld_linkmap_delete(Obj_Entry* obj) {
  ScopedLock<PoolMutex> lock(rtld_linkmap_lock);
  _rtld_debug.r_state = RT_DELETE;
  _rtld_debug_state();
  _rtld_debug_load(0, obj->path, rtld_first_base(obj));

  struct link_map* node = &obj->linkmap;
  // The head moves only when the node has no predecessor and is the head; the node's own links are
  // then cleared.
  if (node->l_prev != nullptr)
    node->l_prev->l_next = node->l_next;
  else if (_rtld_debug.r_map == node)
    _rtld_debug.r_map = node->l_next;
  if (node->l_next != nullptr) node->l_next->l_prev = node->l_prev;
  node->l_next = nullptr;
  node->l_prev = nullptr;

  _rtld_debug.r_state = RT_CONSISTENT;
  _rtld_debug_state();
}
