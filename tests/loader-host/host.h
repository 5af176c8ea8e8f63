// A host that embeds the loader with every hook of its table: its own signature
// scheme (signature.h), a worker pool, counting semaphores, a mapper for
// uimage objects, symbol override and block-list hooks, and the recording table's
// file and memory functions (recording_hooks.h) with injectable failures. It also watches the loader: any
// use of a closed semaphore, a finalized hash, a stopped verification context,
// a still-running job's argument, or a map hook called after the loader call
// that made the map has returned, is counted as a violation.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtld.h"
#include "signature.h"

namespace host {

// Which calls fail: the n-th call (1 = the next one) after arming; 0 never.
struct Faults {
  int lseek = 0;
  int read = 0;
  int post = 0;
  int collect = 0;
  // Also by file position: a seek to this offset, a read starting here (-1 never).
  int64_t lseek_to = -1;
  int64_t read_at = -1;
};

struct Config {
  HashKey key{0x0123456789abcdefull, 0xfedcba9876543210ull};
  // An object without a hash segment is refused.
  bool require_signature = true;
  // Workers kept without any work_block; each work_block adds one.
  int base_workers = 2;
  // work_collect returns as soon as one more item has finished (else when all have).
  bool collect_one_at_a_time = false;
  std::set<std::string> blocked_names;
  std::map<std::string, void*> overrides;
};

// The host's settings; tests change them before the loader calls they affect.
Config& config();

// Arms failures; counting starts at this call.
void inject(const Faults& faults);
// Which injected failures fired, and whether a failed post carried the reader.
struct Fired {
  bool lseek = false, read = false, post = false, collect = false;
  bool post_was_reader = false;
};
Fired fired();

struct Counters {
  int live_allocations = 0;
  int live_mappings = 0;      // anonymous and file mappings of mmap
  int live_uimage_blocks = 0; // blocks of ummap
  int open_descriptors = 0;
  int live_semaphores = 0;
  int live_hashes = 0;
  int live_verify_contexts = 0;
  int blocks = 0;
  int unblocks = 0;
  int posts = 0;
  int reader_posts = 0;  // posts of mt_read_seg
  int ummaps = 0;
  int umunmaps = 0;
  int umprotects = 0;
  int verify_starts = 0;
  int checksegs = 0;
  int stream_inits = 0;
};
Counters counters();

// Everything the host saw the loader do wrong, one line each.
std::vector<std::string> violations();

// The full table: every slot set.
DL_vtbl full_table();
// Signature, uimage and symbol hooks without streaming and pool: maps run on
// the opening thread and check each segment with verify_checkseg.
DL_vtbl table_without_streaming();
// Only counting file and memory functions, the msg slot and the uimage mapper.
DL_vtbl plain_table();

// The host's counting read, lseek, mmap, munmap and mprotect, for _rtld_load_object_ex.
map_object_fns file_functions();

// Messages that reached the msg slot, "file:line:level:text".
std::vector<std::string> messages();
void clear_messages();
bool has_message(const std::string& text);

// Marks a loader call in progress: map hooks are expected only inside one.
class LoaderCall {
 public:
  LoaderCall();
  ~LoaderCall();
  LoaderCall(const LoaderCall&) = delete;
  LoaderCall& operator=(const LoaderCall&) = delete;
};

// Waits until the pool has no queued or running item; false after `seconds`.
bool wait_idle(int seconds = 20);

// Segments that the last completed verification checked, by program-header index.
struct Verification {
  std::string name;
  std::set<uint32_t> checked;
  std::set<uint32_t> signed_segments;
};
Verification last_verification();

// Bytes streamed into the hash of each segment of the current maps, by index.
std::map<uint32_t, uint64_t> streamed_bytes();
void clear_streamed_bytes();

// Whether `address` lies in a block that ummap handed out and that is still live.
bool in_uimage_block(const void* address);
// Protections that umprotect was asked for, in call order.
std::vector<int> umprotect_calls();

// Override hook calls seen: "refpath|name|current".
struct OverrideCall {
  std::string refpath;
  std::string name;
  void* current;
};
std::vector<OverrideCall> override_calls();

}  // namespace host
