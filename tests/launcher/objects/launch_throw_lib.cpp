// A needed library of launch_throw_main: it throws to its caller, and its
// initialiser catches a throw of its own while the loader runs it (with the
// loader lock held).
#include <stdio.h>

#include <stdexcept>

namespace {

char initialiser_text[64] = "initialiser caught nothing";

struct CatchesWhileLoading {
  CatchesWhileLoading() {
    try {
      throw std::runtime_error("thrown in an initialiser");
    } catch (const std::runtime_error& e) {
      snprintf(initialiser_text, sizeof initialiser_text, "%s", e.what());
    }
  }
} catches_while_loading;

}  // namespace

int launch_throw_checked(int value) {
  if (value < 0) throw std::runtime_error("thrown in a needed library");
  return value;
}

const char* launch_throw_initialiser_text() { return initialiser_text; }
