// Memory, shared-buffer and copy functions of the platform API, on the image's heap.
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pyx_platform.h"

namespace {

constexpr size_t kSharedBufferAlignment = 4096;

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

extern "C" {

int PYX_cx_malloc(void*, uint32_t bytes, void** pptr) {
  *pptr = malloc(bytes);
  return *pptr != nullptr ? 0 : 1;
}

int PYX_cx_free(void*, void* ptr) {
  free(ptr);
  return 1;
}

// A shared buffer's descriptor is its address, so "mapping" it is the identity.
void* PYX_mmap(void*, int, int, int, int fd, long) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

void* carvo_alloc(int, uint32_t, int size) {
  if (size < 0) return nullptr;  // not a size: it would wrap into a huge request
  return memalign(kSharedBufferAlignment, static_cast<size_t>(size));
}

void carvo_free(void* po) { free(po); }

int carvo_to_fd(void* po) { return static_cast<int>(reinterpret_cast<intptr_t>(po)); }

size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size) {
  size_t count = smaller(dst_size, src_size);
  if (count != 0) memcpy(dst, src, count);
  return count;
}

size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size) {
  size_t count = smaller(dst_size, src_size);
  if (count != 0) memmove(dst, src, count);
  return count;
}

void* __wrap_malloc(size_t size) { return malloc(size); }
void __wrap_free(void* ptr) { free(ptr); }
void* __wrap_calloc(size_t count, size_t size) { return calloc(count, size); }
void* __wrap_realloc(void* ptr, size_t size) { return realloc(ptr, size); }
void* __wrap_memalign(size_t alignment, size_t size) { return memalign(alignment, size); }

}  // extern "C"
