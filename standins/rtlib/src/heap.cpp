// The heap limit. glibc's allocator stays the allocator; these entry points count the
// usable size of every live block and refuse a request that would pass the limit, as
// the DSP's fixed-size heap does. The link binds malloc and its relatives here (see
// this folder's CMakeLists.txt), and qemu ignores RLIMIT_DATA/RLIMIT_AS for the guest,
// so no kernel limit could do this.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "sys_layer.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
int __posix_memalign(void** result, size_t alignment, size_t size);
size_t __malloc_usable_size(void* block);

void* sys_heap_malloc(size_t size);
void sys_heap_free(void* block);
void* sys_heap_calloc(size_t count, size_t size);
void* sys_heap_realloc(void* block, size_t size);
void* sys_heap_memalign(size_t alignment, size_t size);
void* sys_heap_aligned_alloc(size_t alignment, size_t size);
int sys_heap_posix_memalign(void** result, size_t alignment, size_t size);
void* sys_heap_valloc(size_t size);
void* sys_heap_pvalloc(size_t size);
}

namespace {

std::atomic<size_t> g_limit{SYS_HEAP_DEFAULT_SIZE};
std::atomic<size_t> g_in_use{0};
// Depth of sys_heap_uncharged(1) calls of this thread; no lock, each thread has its own.
__thread unsigned t_uncharged;

// Takes `bytes` out of the room left, or fails without changing anything.
bool reserve(size_t bytes) {
  size_t used = g_in_use.load(std::memory_order_relaxed);
  do {
    size_t limit = g_limit.load(std::memory_order_relaxed);
    if (used > limit || bytes > limit - used) return false;
  } while (!g_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void release(size_t bytes) { g_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

// A request was reserved at its asked size; the block holds its usable size.
void* settle(void* block, size_t reserved) {
  if (block == nullptr) {
    release(reserved);
    errno = ENOMEM;
    return nullptr;
  }
  g_in_use.fetch_add(__malloc_usable_size(block) - reserved, std::memory_order_relaxed);
  return block;
}

void* refuse() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" void sys_heap_set_limit(size_t bytes) { g_limit.store(bytes); }
extern "C" void sys_heap_uncharged(int on) {
  if (on) ++t_uncharged;
  else if (t_uncharged != 0) --t_uncharged;
}
extern "C" size_t sys_heap_limit(void) { return g_limit.load(); }
extern "C" size_t sys_heap_in_use(void) { return g_in_use.load(); }

extern "C" void* sys_heap_malloc(size_t size) {
  if (t_uncharged) return __libc_malloc(size);
  if (!reserve(size)) return refuse();
  return settle(__libc_malloc(size), size);
}

extern "C" void sys_heap_free(void* block) {
  if (block == nullptr) return;
  if (t_uncharged) {
    __libc_free(block);
    return;
  }
  release(__malloc_usable_size(block));
  __libc_free(block);
}

extern "C" void* sys_heap_calloc(size_t count, size_t size) {
  if (t_uncharged) return __libc_calloc(count, size);
  if (size != 0 && count > SIZE_MAX / size) return refuse();
  size_t total = count * size;
  if (!reserve(total)) return refuse();
  return settle(__libc_calloc(count, size), total);
}

extern "C" void* sys_heap_realloc(void* block, size_t size) {
  if (t_uncharged) return __libc_realloc(block, size);
  if (block == nullptr) return sys_heap_malloc(size);
  size_t old_size = __malloc_usable_size(block);
  size_t growth = size > old_size ? size - old_size : 0;
  if (!reserve(growth)) return refuse();  // the old block stays as it was
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    // Size 0 frees the block; any other failure leaves it in place.
    release(size == 0 ? growth + old_size : growth);
    if (size != 0) errno = ENOMEM;
    return nullptr;
  }
  g_in_use.fetch_add(__malloc_usable_size(moved) - old_size - growth,
                     std::memory_order_relaxed);
  return moved;
}

extern "C" void* sys_heap_memalign(size_t alignment, size_t size) {
  if (t_uncharged) return __libc_memalign(alignment, size);
  if (!reserve(size)) return refuse();
  return settle(__libc_memalign(alignment, size), size);
}

extern "C" void* sys_heap_aligned_alloc(size_t alignment, size_t size) {
  return sys_heap_memalign(alignment, size);
}

extern "C" int sys_heap_posix_memalign(void** result, size_t alignment, size_t size) {
  if (t_uncharged) return __posix_memalign(result, alignment, size);
  if (!reserve(size)) return ENOMEM;
  int status = __posix_memalign(result, alignment, size);
  if (status != 0) {
    release(size);
    return status;
  }
  g_in_use.fetch_add(__malloc_usable_size(*result) - size, std::memory_order_relaxed);
  return 0;
}

extern "C" void* sys_heap_valloc(size_t size) {
  if (t_uncharged) return __libc_valloc(size);
  if (!reserve(size)) return refuse();
  return settle(__libc_valloc(size), size);
}

extern "C" void* sys_heap_pvalloc(size_t size) {
  if (t_uncharged) return __libc_pvalloc(size);
  if (!reserve(size)) return refuse();
  return settle(__libc_pvalloc(size), size);
}
