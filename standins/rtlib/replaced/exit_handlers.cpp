// Exit handlers of loaded objects: atexit, on_exit and C++ static destructors (which
// an object registers through __cxa_atexit under its DSO handle) in one list, newest
// first whichever function registered them, and at_quick_exit handlers in another.
// The C library's own lists keep the image's handlers; a loaded object's are kept in
// the registry (exit_handler_registry.cpp), so that
//   - the object's close runs its exit handlers before it is mapped out (the loader
//     asks for them by the object's address range, sys_run_exit_handlers) and drops
//     its quick-exit handlers without running them;
//   - the end of the program runs all of them, newest first across every object,
//     before any object's finaliser, the order in which they were registered
//     deciding as in any program (a handler the program registers after opening a
//     plug-in runs before the plug-in's static destructors); on_exit handlers get
//     the status given to exit (0 at a close);
//   - quick_exit runs the loaded objects' quick-exit handlers still registered, newest
//     first, then the C library's (the image's own);
//   - none of them runs after its object is mapped out.
// Replaces the C library's __cxa_atexit, __cxa_finalize and quick_exit (their
// definitions renamed in the image's copy of it), on_exit and at_quick_exit (weakened).
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "exit_handler_registry.h"
#include "sys_layer.h"

extern "C" {
int __host_cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
void __host_cxa_finalize(void* dso_handle);
[[noreturn]] void __host_quick_exit(int status) noexcept;
// The C library's registrations in its own lists.
int __on_exit(void (*function)(int, void*), void* argument) noexcept;
int __cxa_at_quick_exit(void (*function)(void*), void* dso_handle) noexcept;
// The image's own extent (a static image at its link addresses).
extern char __ehdr_start[];
extern char _end[];
}

namespace {

// The status given to exit, for on_exit handlers run at the end of the program. The
// last exit on the ending thread sets it (an exit from a handler changes it for the
// handlers still to run).
std::atomic<int> g_exit_status{0};

// The image's code registers with a null handle (atexit) or with its own.
bool is_image_handle(const void* dso_handle) {
  const auto address = reinterpret_cast<uintptr_t>(dso_handle);
  return dso_handle == nullptr || (address >= reinterpret_cast<uintptr_t>(__ehdr_start) &&
                                   address < reinterpret_cast<uintptr_t>(_end));
}

// The owner of a handler registered through a function that has no handle parameter:
// the first byte of the loaded object whose code called it, where that object's DSO
// handle lies, so that the object's own __cxa_finalize finds it among its atexit
// handlers. This works for objects built without the start-up support as well. A
// caller that the loader does not know keeps its own address (its object's close
// still finds it by the address range).
const void* owner_of_caller(const void* return_address) {
  Dl_info info;
  if (dladdr(return_address, &info) != 0 && info.dli_fbase != nullptr) return info.dli_fbase;
  return return_address;
}

int same_handle(const void* dso_handle, const void* wanted) { return dso_handle == wanted; }

}  // namespace

extern "C" void sys_note_exit_status(int status) { g_exit_status.store(status, std::memory_order_relaxed); }

extern "C" void sys_run_exit_handlers(sys_exit_handler_owner owned, const void* context) {
  if (owned == nullptr) {
    exit_registry_run_all(ExitList::kExit, g_exit_status.load(std::memory_order_relaxed));
  } else {
    exit_registry_run_owned(owned, context, 0);
  }
}

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle) {
  if (is_image_handle(dso_handle)) return __host_cxa_atexit(function, argument, dso_handle);
  ExitCall call{ExitCall::kWithArgument, {}, argument};
  call.with_argument = function;
  return exit_registry_add(ExitList::kExit, call, dso_handle) ? 0 : -1;
}

extern "C" void __cxa_finalize(void* dso_handle) {
  if (dso_handle == nullptr) {
    exit_registry_run_all(ExitList::kExit, 0);
  } else if (!is_image_handle(dso_handle)) {
    exit_registry_run_owned(same_handle, dso_handle, 0);
    return;
  }
  __host_cxa_finalize(dso_handle);
}

// The caller's return address tells whose handler it is (so never inlined).
extern "C" __attribute__((noinline)) int on_exit(
    void (*function)(int, void*), void* argument) noexcept {
  const void* const caller = __builtin_return_address(0);
  if (is_image_handle(caller)) return __on_exit(function, argument);
  ExitCall call{ExitCall::kWithStatus, {}, argument};
  call.with_status = function;
  return exit_registry_add(ExitList::kExit, call, owner_of_caller(caller)) ? 0 : -1;
}

// <stdlib.h> declares at_quick_exit for C++ with C++ linkage and the C name as its
// symbol: this definition is that C function.
__attribute__((noinline)) int at_quick_exit(void (*function)(void)) noexcept {
  const void* const caller = __builtin_return_address(0);
  if (is_image_handle(caller)) return __cxa_at_quick_exit(reinterpret_cast<void (*)(void*)>(function), nullptr);
  ExitCall call{ExitCall::kPlain, {}, nullptr};
  call.plain = function;
  return exit_registry_add(ExitList::kQuickExit, call, owner_of_caller(caller)) ? 0 : -1;
}

extern "C" void quick_exit(int status) noexcept {
  exit_registry_run_all(ExitList::kQuickExit, status);
  __host_quick_exit(status);
}
