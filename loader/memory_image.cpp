// Memory-image file operations: the hook-table file functions of a map whose
// object is a caller's buffer. Reads and seeks work on the caller's bytes, a
// mapping of a stretch of the "file" points into them, and everything else goes
// on to the installed hook table.
#include <string.h>

#include "rtld.h"
#include "rtld_log.h"
#include "rtld_map.h"

namespace {

// Log lines keep the source name they were given with the mapper.
constexpr const char* kFile = "map_object";

buf_ctx* as_ctx(int handle) { return reinterpret_cast<buf_ctx*>(static_cast<uintptr_t>(handle)); }

int32_t image_len(const buf_ctx* c) { return c->len > 0 ? c->len : 0; }

bool inside_image(const buf_ctx* c, const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  const auto start = reinterpret_cast<uintptr_t>(c->addr);
  return a >= start && static_cast<uint64_t>(a) < static_cast<uint64_t>(start) + image_len(c);
}

}  // namespace

extern "C" size_t buf_read(int fd, void* addr, size_t size) {
  buf_ctx* c = as_ctx(fd);
  const int32_t len = image_len(c);
  if (c->pos < 0 || c->pos >= len) return 0;
  size_t n = static_cast<size_t>(len - c->pos);
  if (size < n) n = size;
  memcpy(addr, c->addr + c->pos, n);
  c->pos += static_cast<off_t>(n);
  return n;
}

extern "C" off_t buf_lseek(int fd, off_t off, int whence) {
  buf_ctx* c = as_ctx(fd);
  int64_t pos;
  switch (whence) {
    case 0: pos = off; break;
    case 1: pos = static_cast<int64_t>(c->pos) + off; break;
    case 2: pos = static_cast<int64_t>(c->len) + off; break;
    default: return -1;
  }
  if (pos < 0 || pos > c->len) return -1;
  c->pos = static_cast<off_t>(pos);
  return c->pos;
}

extern "C" void* buf_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx) {
  if (fd == -1 || (flags & SYS_MAP_ANONYMOUS) != 0)
    return _rtld_vtbl.mmap(addr, length, prot, flags, fd, offset, ctx);
  const buf_ctx* c = as_ctx(ctx);
  const int32_t len = image_len(c);
  if (offset >= 0 && static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(len))
    return const_cast<char*>(c->addr) + offset;
  // A request that runs past the image gets a private copy with a zero tail, as a
  // file mapping would; nothing past the caller's bytes is ever read.
  void* copy = _rtld_vtbl.mmap(nullptr, length, RTLD_PROT_READ | RTLD_PROT_WRITE, SYS_MAP_ANONYMOUS, -1, 0, ctx);
  if (copy == SYS_MAP_FAILED) return copy;
  memset(copy, 0, length);
  if (offset >= 0 && offset < len) memcpy(copy, c->addr + offset, static_cast<size_t>(len - offset));
  return copy;
}

extern "C" int buf_mprotect(void* addr, size_t length, int prot, int ctx) {
  if (inside_image(as_ctx(ctx), addr)) return 0;
  return _rtld_vtbl.mprotect(addr, length, prot, ctx);
}

extern "C" int buf_munmap(void* addr, size_t length, int ctx) {
  if (inside_image(as_ctx(ctx), addr)) return 0;
  return _rtld_vtbl.munmap(addr, length, ctx);
}

extern "C" int buf_close(int) { return 0; }

extern "C" void buf_free(int ctx) {
  if (ctx == 0) return;
  RTLD_FREE(as_ctx(ctx), kFile, 1047);
}

bool rtld_image_holds(const DL_vtbl* t, int ctx, const void* addr) {
  return t->mmap == buf_mmap && inside_image(as_ctx(ctx), addr);
}
