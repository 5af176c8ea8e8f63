// The registry of loaded objects' exit handlers (exit_handler_registry.cpp): two lists,
// the handlers that exit runs (atexit, on_exit, __cxa_atexit) and those that quick_exit
// runs (at_quick_exit), each kept in registration order and, beside that, per owner
// handle, so that an object's close finds its own without a walk over the others'.
#pragma once

#include <stdint.h>

#include "sys_layer.h"

enum class ExitList : uint8_t { kExit, kQuickExit };

// What a handler is called with: its argument (__cxa_atexit), the status and its
// argument (on_exit), or nothing (atexit through the image, at_quick_exit).
struct ExitCall {
  enum Kind : uint8_t { kWithArgument, kWithStatus, kPlain } kind;
  union {
    void (*with_argument)(void*);
    void (*with_status)(int, void*);
    void (*plain)();
  };
  void* argument;
};

// Adds a handler under `owner` (a handle inside the object it belongs to). False when
// there is no memory for the record.
bool exit_registry_add(ExitList list, const ExitCall& call, const void* owner);

// Runs every handler of `list`, newest first, each once, those registered meanwhile
// included; `status` goes to on_exit handlers.
void exit_registry_run_all(ExitList list, int status);

// An object's close: runs the exit handlers of every owner that `owned` accepts, newest
// first across those owners (those registered meanwhile included), and drops their
// quick-exit handlers without running them. `status` goes to on_exit handlers.
void exit_registry_run_owned(sys_exit_handler_owner owned, const void* context, int status);
