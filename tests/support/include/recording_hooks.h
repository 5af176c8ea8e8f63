// The loader's hook table as the tests record it: every slot it sets forwards to
// the runtime layer's default and keeps what the loader was handed (allocations,
// mappings, descriptors), the messages of the msg slot, and what the loader did
// wrong with them (a free, munmap or close of something it was never handed).
// read, lseek and mprotect stay the defaults: the loader takes its fast paths
// only with those.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "rtld.h"

struct RecordingOptions {
  // Fresh anonymous mappings hold 0xA5, so that bytes the loader never wrote show.
  bool fill_fresh_memory = true;
  // The msg slot keeps every message; off, the slot is left to the loader's console.
  bool keep_messages = true;
  // Each allocation, mapping and descriptor is recorded by address (with the
  // violations above); off, only the balance counters are kept, which take no
  // heap, and malloc and free are left to the runtime layer.
  bool keep_records = true;
  // When set, a path it refuses does not open (ENOENT).
  bool (*may_open)(const char* path) = nullptr;
};

// The table to pass to dlinitex; the options hold from this call on.
DL_vtbl recording_hooks(const RecordingOptions& options = {});

// What the loader holds now, by address.
struct HookCounts {
  int live_allocations = 0;
  int live_mappings = 0;
  int open_descriptors = 0;
  bool operator==(const HookCounts&) const = default;
};
HookCounts hook_counts();

// Calls in balance, kept in every mode: successful mmaps less successful munmaps
// (and their bytes), successful opens less closes.
struct HookBalance {
  int mappings = 0;
  int64_t mapped_bytes = 0;
  int descriptors = 0;
  bool operator==(const HookBalance&) const = default;
};
HookBalance hook_balance();

// Messages that reached the msg slot, formatted, with file and line ("file:line:level:text").
std::vector<std::string> hook_messages();
void clear_hook_messages();
bool has_hook_message(const std::string& text);

// Everything the table saw the loader do wrong, one line each.
std::vector<std::string> hook_violations();

// Makes the n-th malloc from now fail (1 = the next one); 0 turns it off.
void fail_malloc_after(int n);

// The table's own mmap and munmap (for map_object_fns).
void* recording_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx);
int recording_munmap(void* addr, size_t length, int ctx);
