// Shared pieces of the operating-system stand-in: failure injection, fatal stops and
// the futex primitives the waiting calls are built on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk_standin.h"

// The runtime layer's switch that keeps allocations off the application heap's limit;
// absent from programs without that layer.
extern "C" void sys_heap_uncharged(int on) __attribute__((weak));

namespace velk {

// Answers true (with the status to give) when the next call of `call` must fail.
bool take_injected_failure(velk_standin_call_t call, int* status);

// Stops the program with a message; for calls that are defined never to fail.
[[noreturn]] void fatal(const char* message);

void futex_wait(uint32_t* word, uint32_t expected);
void futex_wake(uint32_t* word, int count);

// Resets the configuration table to its defaults (used by velk_standin_reset).
void reset_config();

// The stand-in's own memory, apart from the application heap (kernel_memory.cpp).
// Blocks go back through kernel_free only.
void* kernel_alloc(std::size_t size);
void* kernel_calloc(std::size_t count, std::size_t size);
void* kernel_realloc(void* block, std::size_t size);
void* kernel_memalign(std::size_t alignment, std::size_t size);
void kernel_free(void* block);

// While it lives, what the C library allocates for the stand-in on this thread (a new
// thread's set-up, freed again by its join; a stack query) is not charged to the
// application heap, as a kernel's thread records are not.
class UnchargedHeap {
 public:
  UnchargedHeap() {
    if (sys_heap_uncharged) sys_heap_uncharged(1);
  }
  ~UnchargedHeap() {
    if (sys_heap_uncharged) sys_heap_uncharged(0);
  }
  UnchargedHeap(const UnchargedHeap&) = delete;
  UnchargedHeap& operator=(const UnchargedHeap&) = delete;
};

}  // namespace velk
