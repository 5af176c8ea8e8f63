// C library names that the image defines itself so that it can export them. A static
// glibc refers to some of its own functions with hidden visibility, and a hidden
// reference anywhere in the link keeps a name out of the image's export table:
//  - malloc: glibc's start-up allocator (dl-minimal-malloc.o, pulled in by the
//    tunables' __minimal_malloc) refers to malloc hidden. Defining __minimal_malloc
//    here keeps that member out of the link.
//  - atexit: the static glibc defines it hidden.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);

namespace {

// Start-up copies the GLIBC_TUNABLES text here before TLS and IFUNC relocations are set
// up, so this allocator calls nothing (no memset, no mmap, no errno). Its blocks are
// never freed.
constexpr size_t kEarlyArenaSize = 64 * 1024;
alignas(16) char g_early_arena[kEarlyArenaSize];
size_t g_early_used;

}  // namespace

extern "C" void* __minimal_malloc(size_t size) {
  size_t start = (g_early_used + 15) & ~size_t{15};
  if (start > kEarlyArenaSize || size > kEarlyArenaSize - start) return nullptr;
  g_early_used = start + size;
  return g_early_arena + start;  // zero: the arena is never handed out twice
}

// Objects that tools/simcc builds have an atexit of their own, which names their DSO
// handle. Other code reaches this one: the caller's return address stands for its
// handle, so that a loaded object's handler is still kept with the object's (the
// image's own address goes to the C library's list).
extern "C" __attribute__((noinline)) int atexit(void (*function)(void)) noexcept {
  return __cxa_atexit(reinterpret_cast<void (*)(void*)>(function), nullptr, __builtin_return_address(0));
}
