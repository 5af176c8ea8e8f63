// Each thread's thread pointer in a descriptor of its own (thread_descriptors.cpp),
// for the return from a signal handler (signal_handlers.cpp).
#pragma once

#include <cstdint>

namespace thread_identity {

// The selector of a local-table descriptor that holds the calling thread's thread
// pointer and belongs to this thread alone; 0 when none could be had. Safe in a
// signal handler: no lock, no memory, errno left alone.
uint16_t own_selector();

// Remembers the selector of the shared thread-pointer entry the first time one is
// seen (a selector of the global table).
void note_shared_selector(uint16_t selector);

}  // namespace thread_identity
