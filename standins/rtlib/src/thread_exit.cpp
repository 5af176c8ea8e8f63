// Thread-exit destructors of C++ thread_local objects. The C library calls
// __call_tls_dtors when a thread ends and, for the main thread, at exit. Defining
// both names here keeps the C library's own registration out of the link, so every
// registration reports to the loader: +1 when a destructor of a loaded object is
// registered, -1 after it ran, so the object stays loaded while one is pending.
#include <sys/types.h>

#include "fatal_stop.h"
#include "sys_layer.h"

extern "C" void __dl_cxa_refcount(void* address, ssize_t delta) __attribute__((weak));
// The C library's allocator underneath the heap limit (see heap.cpp).
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);

namespace {

struct PendingDestructor {
  void (*destructor)(void*);
  void* object;
  void* dso_handle;
  PendingDestructor* next;
};

// Newest first: destructors run in the reverse order of their registration.
__thread PendingDestructor* t_pending;

void report(void* dso_handle, ssize_t delta) {
  if (dso_handle != nullptr && __dl_cxa_refcount != nullptr) __dl_cxa_refcount(dso_handle, delta);
}

}  // namespace

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object,
                                        void* dso_handle) {
  // The list is the runtime's own bookkeeping, kept off the application heap's limit:
  // a full heap must neither stop the program here nor lose the destructor.
  auto* entry = static_cast<PendingDestructor*>(__libc_calloc(1, sizeof(PendingDestructor)));
  // Dropping the destructor would lose the object's clean-up without a trace.
  if (entry == nullptr) brolt_fatal_stop("__cxa_thread_atexit_impl: out of memory for a thread-exit destructor");
  entry->destructor = destructor;
  entry->object = object;
  entry->dso_handle = dso_handle;
  entry->next = t_pending;
  t_pending = entry;
  report(dso_handle, +1);
  return 0;
}

extern "C" void __call_tls_dtors(void) {
  // A destructor may register further ones; they run in the same loop.
  while (PendingDestructor* entry = t_pending) {
    t_pending = entry->next;
    entry->destructor(entry->object);
    report(entry->dso_handle, -1);
    __libc_free(entry);
  }
}
