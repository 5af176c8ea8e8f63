// Exit handlers of loaded objects: atexit, and C++ static destructors, which an
// object registers through __cxa_atexit under its DSO handle. The C library's own
// list keeps the image's handlers; a loaded object's are kept here, newest first,
// so that
//   - the object's close runs its own before its finaliser (the loader asks for
//     them by the object's address range, sys_run_exit_handlers);
//   - the end of the program runs all of them, newest first across every object,
//     before any object's finaliser, the order in which they were registered
//     deciding as in any program (a handler the program registers after opening a
//     plug-in runs before the plug-in's static destructors);
//   - none of them runs after its object is mapped out.
// Replaces the C library's __cxa_atexit and __cxa_finalize, whose definitions are
// renamed in the image's copy of it.
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "sys_layer.h"

extern "C" {
int __host_cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
void __host_cxa_finalize(void* dso_handle);
// The C library's allocator underneath the heap limit (see heap.cpp).
void* __libc_calloc(size_t count, size_t size);
void __libc_free(void* block);
// The image's own extent (a static image at its link addresses).
extern char __ehdr_start[];
extern char _end[];
}

namespace {

struct ExitHandler {
  void (*function)(void*);
  void* argument;
  void* dso_handle;
  ExitHandler* next;
};

std::mutex g_handlers_lock;
// Newest first. Written under g_handlers_lock; a handler runs after it is taken off,
// without the lock, so that it may register others or end the program. Read without
// the lock only to see that there is none.
std::atomic<ExitHandler*> g_handlers{nullptr};

// The image's code registers with a null handle (atexit) or with its own.
bool is_image_handle(const void* dso_handle) {
  const auto address = reinterpret_cast<uintptr_t>(dso_handle);
  return dso_handle == nullptr || (address >= reinterpret_cast<uintptr_t>(__ehdr_start) &&
                                   address < reinterpret_cast<uintptr_t>(_end));
}

// The newest handler whose handle `owned` accepts (any, without it), taken off the list.
ExitHandler* take_newest(sys_exit_handler_owner owned, const void* context) {
  if (g_handlers.load(std::memory_order_acquire) == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_handlers_lock);
  ExitHandler* previous = nullptr;
  for (ExitHandler* handler = g_handlers.load(std::memory_order_relaxed); handler != nullptr;
       previous = handler, handler = handler->next) {
    if (owned != nullptr && owned(handler->dso_handle, context) == 0) continue;
    if (previous == nullptr) {
      g_handlers.store(handler->next, std::memory_order_relaxed);
    } else {
      previous->next = handler->next;
    }
    return handler;
  }
  return nullptr;
}

int same_handle(const void* dso_handle, const void* wanted) { return dso_handle == wanted; }

// An exception leaving a handler ends the program (std::terminate): it never unwinds
// into the loader or the end of the program.
void call_handler(void (*function)(void*), void* argument) noexcept { function(argument); }

}  // namespace

extern "C" void sys_run_exit_handlers(sys_exit_handler_owner owned, const void* context) {
  // Handlers registered while others run are run as well, newest first.
  while (ExitHandler* handler = take_newest(owned, context)) {
    void (*const function)(void*) = handler->function;
    void* const argument = handler->argument;
    __libc_free(handler);
    call_handler(function, argument);
  }
}

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle) {
  if (is_image_handle(dso_handle)) return __host_cxa_atexit(function, argument, dso_handle);
  // The runtime's own bookkeeping, beside the heap limit as the C library's list is not:
  // a program that filled its heap still has its handlers run.
  auto* handler = static_cast<ExitHandler*>(__libc_calloc(1, sizeof(ExitHandler)));
  if (handler == nullptr) return -1;
  handler->function = function;
  handler->argument = argument;
  handler->dso_handle = dso_handle;
  std::lock_guard<std::mutex> hold(g_handlers_lock);
  handler->next = g_handlers.load(std::memory_order_relaxed);
  g_handlers.store(handler, std::memory_order_release);
  return 0;
}

extern "C" void __cxa_finalize(void* dso_handle) {
  if (dso_handle == nullptr) {
    sys_run_exit_handlers(nullptr, nullptr);
  } else if (!is_image_handle(dso_handle)) {
    sys_run_exit_handlers(same_handle, dso_handle);
    return;
  }
  __host_cxa_finalize(dso_handle);
}
