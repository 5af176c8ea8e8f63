// A hook table that forwards to the runtime layer's defaults and counts every
// allocation, mapping and descriptor it hands out, and keeps the recorded messages.
#pragma once

#include <string>
#include <vector>

#include "rtld.h"

struct HookCounts {
  int live_allocations = 0;
  int live_mappings = 0;
  int open_descriptors = 0;
  bool operator==(const HookCounts&) const = default;
};

// The table to pass to dlinitex; every slot that counts is set. Anonymous
// mappings come back filled with 0xA5.
DL_vtbl counting_vtbl();
HookCounts hook_counts();
// Messages that reached the msg slot, formatted, with file and line ("file:line:level:text").
const std::vector<std::string>& hook_messages();
void clear_hook_messages();
// Makes the n-th malloc from now fail (1 = the next one); 0 turns it off.
void fail_malloc_after(int n);
