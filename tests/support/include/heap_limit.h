// Caps the runtime layer's heap, so that allocations fail for real, and puts the
// limit in force before back when it goes.
#pragma once

#include <stddef.h>

#include "sys_layer.h"

class HeapLimitGuard {
 public:
  // Keeps the limit as it is until leave_room().
  HeapLimitGuard() : saved_(sys_heap_limit()) {}
  // Leaves `room` bytes above what is in use now (0: the heap is full).
  explicit HeapLimitGuard(size_t room) : HeapLimitGuard() { leave_room(room); }
  ~HeapLimitGuard() { sys_heap_set_limit(saved_); }
  HeapLimitGuard(const HeapLimitGuard&) = delete;
  HeapLimitGuard& operator=(const HeapLimitGuard&) = delete;

  // Caps the heap `room` bytes above what is in use now.
  void leave_room(size_t room) { sys_heap_set_limit(sys_heap_in_use() + room); }
  // The limit in force before this guard.
  size_t saved() const { return saved_; }

 private:
  size_t saved_;
};
