// C++ exceptions in loaded code. Each argument names where a throw starts, and
// each is run in turn: "same" (caught in this object), "needed" (thrown in the
// needed library), "callback" (thrown by a comparator that the image's qsort
// calls), "initialiser" (prints what the needed library's initialiser caught),
// "uncaught" (no handler: the program ends through std::terminate).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

int launch_throw_checked(int value);
const char* launch_throw_initialiser_text();

namespace {

// A handler for another type, which every throw must pass over.
struct NotThis {};

// Not inlined, so that the throw unwinds a frame of this object.
__attribute__((noinline)) void fail(const char* why) { throw std::runtime_error(why); }

int compare_or_throw(const void* a, const void* b) {
  if (*static_cast<const int*>(a) == *static_cast<const int*>(b)) return 0;
  fail("thrown by a comparator under qsort");
  return 0;
}

void start(const char* where) {
  try {
    if (strcmp(where, "same") == 0) {
      fail("thrown in the same object");
    } else if (strcmp(where, "needed") == 0) {
      launch_throw_checked(-1);
    } else if (strcmp(where, "callback") == 0) {
      int values[] = {3, 1, 2};
      qsort(values, 3, sizeof values[0], compare_or_throw);
    } else if (strcmp(where, "initialiser") == 0) {
      printf("initialiser: %s\n", launch_throw_initialiser_text());
    }
  } catch (const NotThis&) {
    printf("caught by the wrong handler\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "uncaught") == 0) {
      // Left in the buffer: the program's end must not lose it.
      printf("about to throw past every handler\n");
      fail("nobody catches this");
    }
    try {
      start(argv[i]);
      printf("nothing thrown\n");
    } catch (const std::runtime_error& e) {
      printf("caught: %s\n", e.what());
    }
    fflush(stdout);
  }
  return 0;
}
