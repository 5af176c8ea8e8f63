// Shared helpers of the cache-lock tests: snapshots of the manager's lists with a check
// of every structural rule, and the exact log lines the services print.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cachelock.h"
#include "velk.h"

namespace cachelock_test {

struct Range {
  unsigned offset;
  unsigned size;
  short asid;
  bool operator==(const Range& other) const {
    return offset == other.offset && size == other.size && asid == other.asid;
  }
};

inline void PrintTo(const Range& r, std::ostream* os) {
  char text[64];
  snprintf(text, sizeof text, "{0x%X, 0x%X, asid %d}", r.offset, r.size, r.asid);
  *os << text;
}

struct Lists {
  std::vector<Range> free_ranges;
  std::vector<Range> locked;
  std::vector<int> spare;  // record indexes, top of the stack first
  std::string problems;    // empty when every rule holds

  bool operator==(const Lists& other) const {
    return free_ranges == other.free_ranges && locked == other.locked && spare == other.spare;
  }
};

inline int record_index(const cachelock_mem_block_t* block) {
  ptrdiff_t index = block - cachelock_memblocks_arr;
  return index >= 0 && index < CACHELOCK_BLOCK_COUNT ? static_cast<int>(index) : -1;
}

// Walks one doubly linked list, noting broken back links, foreign records and order.
inline std::vector<Range> walk_ranges(cachelock_mem_block_t* head, const char* name,
                                      std::set<int>& seen, std::string& problems) {
  std::vector<Range> ranges;
  const cachelock_mem_block_t* prev = nullptr;
  for (cachelock_mem_block_t* block = head; block != nullptr; block = block->next) {
    int index = record_index(block);
    if (index < 0 || !seen.insert(index).second) {
      problems += std::string(name) + ": foreign or repeated record; ";
      break;
    }
    if (block->prev != prev) problems += std::string(name) + ": broken prev link; ";
    if (prev != nullptr && prev->addr_offset >= block->addr_offset)
      problems += std::string(name) + ": offsets not ascending; ";
    ranges.push_back({block->addr_offset, block->size, block->asid});
    prev = block;
  }
  return ranges;
}

// The lists as they stand, with every invariant checked: each record on exactly one
// list, free and locked ranges tiling the region, no two free ranges touching.
inline Lists snapshot() {
  Lists lists;
  std::set<int> seen;
  lists.free_ranges = walk_ranges(cachelock_mem_freelist_ptr, "free", seen, lists.problems);
  lists.locked = walk_ranges(cachelock_mem_busylist_ptr, "locked", seen, lists.problems);
  for (cachelock_mem_block_t* block = cachelock_memblocks_list_ptr; block != nullptr;
       block = block->next) {
    int index = record_index(block);
    if (index < 0 || !seen.insert(index).second) {
      lists.problems += "spare: foreign or repeated record; ";
      break;
    }
    lists.spare.push_back(index);
  }
  if (seen.size() != CACHELOCK_BLOCK_COUNT) lists.problems += "records lost; ";

  for (const Range& r : lists.free_ranges)
    if (r.asid != CACHELOCK_NO_ASID) lists.problems += "free range with an owner; ";
  for (size_t i = 1; i < lists.free_ranges.size(); ++i) {
    const Range& a = lists.free_ranges[i - 1];
    if (a.offset + a.size == lists.free_ranges[i].offset) lists.problems += "free ranges touch; ";
  }
  std::vector<Range> all = lists.free_ranges;
  all.insert(all.end(), lists.locked.begin(), lists.locked.end());
  std::sort(all.begin(), all.end(),
            [](const Range& a, const Range& b) { return a.offset < b.offset; });
  unsigned end = 0;
  for (const Range& r : all) {
    if (r.offset != end) lists.problems += "gap or overlap; ";
    end = r.offset + r.size;
  }
  if (end != CACHELOCK_REGION_SIZE) lists.problems += "region not covered; ";
  return lists;
}

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char text[512];
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// One log line at level 2 from the calling thread.
inline std::string log_line(const std::string& message, int line, const char* file) {
  velk_thread_t id = velk_thread_get_id();
  unsigned shown = id == VELK_NO_THREAD_ID ? 0 : id;
  return format("%s:  HIGH:0x%X:%d:%s\n", message.c_str(), shown, line, file);
}

inline std::string srv_line(const std::string& message, int line) {
  return log_line(message, line, "ravlo_cachelock_srv");
}

inline std::string client_line(const std::string& message, int line) {
  return log_line(message, line, "ravlo_cachelock_client");
}

}  // namespace cachelock_test
