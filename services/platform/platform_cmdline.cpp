// The simulator command line for loaded code, without the simulated program's name.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pyx_platform.h"
#include "sys_layer.h"

// The launcher's heap-size word; absent in programs without the launcher.
extern "C" uint32_t heapSize __attribute__((weak));

namespace {

constexpr size_t kCmdlineSize = 1024;

// Without the launcher's word the heap has the size that start-up then gives it.
uint32_t heap_size() { return &heapSize != nullptr ? heapSize : SYS_HEAP_DEFAULT_SIZE; }

}  // namespace

extern "C" int zinmark_get_cmdline(char* outBuf, int outSize) {
  // Zero-filled, so the bytes past the line's terminator that a large copy takes along
  // are zeros, not old heap contents.
  auto* line = static_cast<char*>(calloc(kCmdlineSize, 1));
  if (line == nullptr) return -1;
  int status = sys_get_cmdline(line, static_cast<int>(kCmdlineSize));
  if (status != 0) {
    free(line);
    return status;
  }
  size_t at = 0;
  while (at < kCmdlineSize && line[at] == ' ') ++at;
  // Past the program's name; the copy starts with the separator after it.
  while (at < kCmdlineSize && line[at] != ' ' && line[at] != '\0') ++at;
  // A negative size copies nothing instead of standing for a huge buffer.
  size_t wanted = outSize > 0 ? static_cast<size_t>(outSize) : 0;
  size_t copied = kCmdlineSize - at < wanted ? kCmdlineSize - at : wanted;
  if (copied != 0) memcpy(outBuf, line + at, copied);
  printf("zinmark heapSize: <%d>\n", static_cast<int>(heap_size()));
  printf("zinmark cmdline: <%.*s>\n", static_cast<int>(copied), copied != 0 ? outBuf : "");
  free(line);
  return 0;
}
