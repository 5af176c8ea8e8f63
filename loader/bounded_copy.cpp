// Copies bounded by both the destination's and the source's size.
#include <string.h>

#include "rtld.h"

// Copies the smaller of the two sizes and returns that count, or -1 when either size is negative;
// e.g. sizes 8 and 5 copy 5 bytes.
extern "C" int rtld_memscpy(void* dst, int32_t dstsize, const void* src, int32_t srcsize) {
  if (dstsize < 0 || srcsize < 0) return -1;
  int32_t n = dstsize < srcsize ? dstsize : srcsize;
  memcpy(dst, src, static_cast<size_t>(n));
  return n;
}

// Same bound and result as rtld_memscpy, but uses memmove, so the two ranges may overlap.
extern "C" int rtld_memsmove(void* dst, int32_t dstsize, const void* src, int32_t srcsize) {
  if (dstsize < 0 || srcsize < 0) return -1;
  int32_t n = dstsize < srcsize ? dstsize : srcsize;
  memmove(dst, src, static_cast<size_t>(n));
  return n;
}
