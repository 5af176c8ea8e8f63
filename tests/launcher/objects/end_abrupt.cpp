// Leaves code the loader runs abruptly: a throw out of a static constructor, a static
// destructor or an exit handler (THROW_IN_*), or an exit from one of them (EXIT_IN_*).
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>

namespace {

struct Abrupt {
  Abrupt() {
#ifdef THROW_IN_CONSTRUCTOR
    throw std::runtime_error("thrown by a static constructor");
#endif
#ifdef EXIT_IN_CONSTRUCTOR
    printf("object constructor calls exit\n");
    exit(6);
#endif
#ifdef THROW_IN_HANDLER
    atexit([] { throw std::runtime_error("thrown by an exit handler"); });
#endif
#ifdef EXIT_IN_HANDLER
    atexit([] {
      printf("object exit handler calls exit\n");
      exit(6);
    });
#endif
  }
  ~Abrupt() noexcept(false) {
#ifdef THROW_IN_DESTRUCTOR
    throw std::runtime_error("thrown by a static destructor");
#endif
#ifdef EXIT_IN_DESTRUCTOR
    printf("object static destructor calls exit\n");
    exit(6);
#endif
  }
} abrupt;

__attribute__((destructor)) void destructor_function() { printf("object destructor function\n"); }

}  // namespace
