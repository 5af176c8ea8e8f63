// Throws out of code the loader runs: a static constructor (THROW_IN_CONSTRUCTOR), a
// static destructor (THROW_IN_DESTRUCTOR) or an exit handler (THROW_IN_HANDLER).
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>

namespace {

struct Thrower {
  Thrower() {
#ifdef THROW_IN_CONSTRUCTOR
    throw std::runtime_error("thrown by a static constructor");
#endif
#ifdef THROW_IN_HANDLER
    atexit([] { throw std::runtime_error("thrown by an exit handler"); });
#endif
  }
  ~Thrower() noexcept(false) {
#ifdef THROW_IN_DESTRUCTOR
    throw std::runtime_error("thrown by a static destructor");
#endif
  }
} thrower;

}  // namespace
