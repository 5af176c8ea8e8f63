/*
 * Wraps the runtime layer's sys_dl_open, close, malloc, free, mmap and munmap so that each
 * successful descriptor, allocation and mapping is recorded in shared containers and erased again
 * on release, and collects formatted messages. counting_vtbl() packs these wrappers into a DL_vtbl
 * for the loader. hook_counts() reads the live totals so a test can compare them with a baseline.
 * fail_malloc_after arms a countdown that makes one later malloc return null without calling the
 * allocator.
 */
#include "counting_vtbl.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>

namespace {

// One mutex guards the four containers and the countdown; no hook holds it across its sys_dl_*
// call.
std::mutex mu;
// Sets and map keys count a pointer or descriptor once, however often it is inserted.
std::set<void*> allocations;
std::map<void*, size_t> mappings;
std::set<int> descriptors;
std::vector<std::string> messages;
int malloc_countdown = 0;

// vsnprintf cuts longer text to 511 characters.
void counting_msg(int level, const char* file, int line, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(mu);
  messages.push_back(std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(level) + ":" + text);
}

int counting_open(const char* path, int flags) {
  int fd = sys_dl_open(path, flags);
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(mu);
    descriptors.insert(fd);
  }
  return fd;
}

int counting_close(int fd) {
  {
    std::lock_guard<std::mutex> g(mu);
    descriptors.erase(fd);
  }
  return sys_dl_close(fd);
}

void* counting_malloc(size_t size) {
  {
    std::lock_guard<std::mutex> g(mu);
    // With a countdown of 2, the first call leaves 1 and allocates; the second reaches 0 and
    // returns null; later calls allocate.
    if (malloc_countdown > 0 && --malloc_countdown == 0) return nullptr;
  }
  void* p = sys_dl_malloc(size);
  if (p != nullptr) {
    std::lock_guard<std::mutex> g(mu);
    allocations.insert(p);
  }
  return p;
}

void counting_free(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> g(mu);
    allocations.erase(p);
  }
  sys_dl_free(p);
}

void* counting_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx) {
  void* p = sys_dl_mmap(addr, length, prot, flags, fd, offset, ctx);
  if (p != SYS_MAP_FAILED) {
    // Fresh memory holds a pattern, so that the loader's zero fill is visible.
    if (flags & SYS_MAP_ANONYMOUS) memset(p, 0xA5, length);
    std::lock_guard<std::mutex> g(mu);
    mappings[p] = length;
  }
  return p;
}

// Only an unmap starting at a recorded base removes a count; length is not compared.
int counting_munmap(void* addr, size_t length, int ctx) {
  {
    std::lock_guard<std::mutex> g(mu);
    mappings.erase(addr);
  }
  return sys_dl_munmap(addr, length, ctx);
}

}  // namespace

DL_vtbl counting_vtbl() {
  // Value-initialised, so slots not assigned below stay null.
  DL_vtbl t{};
  t.size = DL_VTBL_SIZE;
  t.msg = counting_msg;
  t.open = counting_open;
  t.close = counting_close;
  t.malloc = counting_malloc;
  t.free = counting_free;
  t.mmap = counting_mmap;
  t.munmap = counting_munmap;
  return t;
}

HookCounts hook_counts() {
  std::lock_guard<std::mutex> g(mu);
  return {static_cast<int>(allocations.size()), static_cast<int>(mappings.size()),
          static_cast<int>(descriptors.size())};
}

const std::vector<std::string>& hook_messages() { return messages; }

void clear_hook_messages() {
  std::lock_guard<std::mutex> g(mu);
  messages.clear();
}

void fail_malloc_after(int n) {
  std::lock_guard<std::mutex> g(mu);
  malloc_countdown = n;
}
