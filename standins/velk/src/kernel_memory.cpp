// Memory for the stand-in's own records (threads, thread-local blocks, timers,
// mailboxes). It comes from the C library's allocator underneath any application heap
// limit, as a kernel's records come from memory of its own: a full application heap
// must not take thread identities, timers or mailboxes with it.
#include <cstddef>

#include "velk_internal.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace velk {
namespace {

// A request answered with an injected failure; the stand-in's tests use it to show
// that every call survives its records running out.
bool injected_shortage() {
  int status;
  return take_injected_failure(VELK_STANDIN_CALL_KERNEL_MEMORY, &status);
}

}  // namespace

void* kernel_alloc(std::size_t size) { return injected_shortage() ? nullptr : __libc_malloc(size); }

void* kernel_calloc(std::size_t count, std::size_t size) {
  return injected_shortage() ? nullptr : __libc_calloc(count, size);
}

void* kernel_realloc(void* block, std::size_t size) {
  return injected_shortage() ? nullptr : __libc_realloc(block, size);
}

void* kernel_memalign(std::size_t alignment, std::size_t size) {
  return injected_shortage() ? nullptr : __libc_memalign(alignment, size);
}

void kernel_free(void* block) { __libc_free(block); }

}  // namespace velk
