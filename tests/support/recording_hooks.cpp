/*
 * Wraps the runtime layer's sys_dl_* calls in a hook table that records what the loader holds.
 * Every hook and query shares state in the anonymous namespace. Records sit behind one mutex,
 * while the balance counters are atomics updated in every mode. recording_hooks() must run before
 * the loader gets the table, because it sets the options the hooks read. The query functions
 * return copies taken under the lock.
 */
#include "recording_hooks.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace {

// Set by recording_hooks() before the loader is given the table; the hooks read it unlocked.
RecordingOptions options;
// Guards every record below; the balance counters are atomic and need no lock.
std::mutex mu;
// Pointers from recording_malloc not yet freed; the set's size is the live allocation count.
std::set<void*> allocations;
// Keyed by the start address mmap returned, so a munmap counts as known only at that exact start.
std::map<void*, size_t> mappings;
std::set<int> descriptors;
std::vector<std::string> messages;
std::vector<std::string> violations;
// 0 means off. After fail_malloc_after(2), the first call counts 2 to 1 and succeeds, the second
// counts 1 to 0 and fails, and the count then stays 0.
int malloc_countdown = 0;

std::atomic<int> balance_mappings{0};
std::atomic<int64_t> balance_bytes{0};
std::atomic<int> balance_descriptors{0};

void recording_msg(int level, const char* file, int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than 1023 characters are cut off.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(mu);
  messages.push_back(std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(level) + ":" + text);
}

int recording_open(const char* path, int flags) {
  // A refused path never reaches sys_dl_open, so neither the balance nor the records change.
  if (options.may_open != nullptr && !options.may_open(path)) {
    errno = ENOENT;
    return -1;
  }
  const int fd = sys_dl_open(path, flags);
  if (fd >= 0) {
    ++balance_descriptors;
    if (options.keep_records) {
      std::lock_guard<std::mutex> g(mu);
      descriptors.insert(fd);
    }
  }
  return fd;
}

int recording_close(int fd) {
  // The balance drops for every close call, whatever the descriptor or the result.
  --balance_descriptors;
  if (options.keep_records) {
    std::lock_guard<std::mutex> g(mu);
    if (descriptors.erase(fd) == 0) violations.push_back("close of a descriptor never opened");
  }
  return sys_dl_close(fd);
}

void* recording_malloc(size_t size) {
  {
    std::lock_guard<std::mutex> g(mu);
    // The injected failure returns before sys_dl_malloc, so nothing is allocated or recorded.
    if (malloc_countdown > 0 && --malloc_countdown == 0) return nullptr;
  }
  void* p = sys_dl_malloc(size);
  if (p != nullptr) {
    std::lock_guard<std::mutex> g(mu);
    allocations.insert(p);
  }
  return p;
}

// Memory it never handed out is not freed: a wrong free is seen, not suffered.
void recording_free(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> g(mu);
    if (allocations.erase(p) == 0) {
      violations.push_back("free of memory the table never gave out");
      return;
    }
  }
  sys_dl_free(p);
}

}  // namespace

void* recording_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx) {
  void* p = sys_dl_mmap(addr, length, prot, flags, fd, offset, ctx);
  if (p != SYS_MAP_FAILED) {
    ++balance_mappings;
    balance_bytes += static_cast<int64_t>(length);
    // Only anonymous mappings are filled; file-backed ones keep the file's contents.
    if (options.fill_fresh_memory && (flags & SYS_MAP_ANONYMOUS)) memset(p, 0xA5, length);
    if (options.keep_records) {
      std::lock_guard<std::mutex> g(mu);
      mappings[p] = length;
    }
  }
  return p;
}

int recording_munmap(void* addr, size_t length, int ctx) {
  if (options.keep_records) {
    std::lock_guard<std::mutex> g(mu);
    // The record is dropped before the unmap is tried, while the balance moves only when it
    // succeeds.
    if (mappings.erase(addr) == 0) violations.push_back("munmap of an address mmap never returned");
  }
  const int r = sys_dl_munmap(addr, length, ctx);
  if (r == 0) {
    --balance_mappings;
    balance_bytes -= static_cast<int64_t>(length);
  }
  return r;
}

DL_vtbl recording_hooks(const RecordingOptions& chosen) {
  options = chosen;
  DL_vtbl t{};
  t.size = DL_VTBL_SIZE;
  if (chosen.keep_messages) t.msg = recording_msg;
  t.open = recording_open;
  t.close = recording_close;
  // malloc and free are hooked only with records on; otherwise the allocation set stays empty.
  if (chosen.keep_records) {
    t.malloc = recording_malloc;
    t.free = recording_free;
  }
  t.mmap = recording_mmap;
  t.munmap = recording_munmap;
  return t;
}

HookCounts hook_counts() {
  std::lock_guard<std::mutex> g(mu);
  return {static_cast<int>(allocations.size()), static_cast<int>(mappings.size()),
          static_cast<int>(descriptors.size())};
}

// Three separate atomic loads, so the values are not one snapshot if hooks run meanwhile.
HookBalance hook_balance() { return {balance_mappings.load(), balance_bytes.load(), balance_descriptors.load()}; }

std::vector<std::string> hook_messages() {
  std::lock_guard<std::mutex> g(mu);
  return messages;
}

void clear_hook_messages() {
  std::lock_guard<std::mutex> g(mu);
  messages.clear();
}

bool has_hook_message(const std::string& text) {
  std::lock_guard<std::mutex> g(mu);
  for (const std::string& line : messages)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> hook_violations() {
  std::lock_guard<std::mutex> g(mu);
  return violations;
}

void fail_malloc_after(int n) {
  std::lock_guard<std::mutex> g(mu);
  // This replaces any pending countdown and counts from the next malloc.
  malloc_countdown = n;
}
