// Shared pieces of the operating-system stand-in: failure injection, fatal stops and
// the futex primitives the waiting calls are built on.
#pragma once

#include <cstdint>

#include "velk_standin.h"

namespace velk {

// Answers true (with the status to give) when the next call of `call` must fail.
bool take_injected_failure(velk_standin_call_t call, int* status);

// Stops the program with a message; for calls that are defined never to fail.
[[noreturn]] void fatal(const char* message);

void futex_wait(uint32_t* word, uint32_t expected);
void futex_wake(uint32_t* word, int count);

// Resets the configuration table to its defaults (used by velk_standin_reset).
void reset_config();

}  // namespace velk
