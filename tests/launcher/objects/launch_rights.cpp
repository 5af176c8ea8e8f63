// A program that throws and catches within itself after a lazily bound call. Its
// read-only data is padded so that the eh-frame header lies on a page of its own,
// past the tables the loader reads; its texts live in writable data, off that page.
// The tests give one of its pages other rights (crafted_segments.h).
#include <stdio.h>

#include <stdexcept>

namespace {

__attribute__((used)) const char pad[3 * 4096] = {1};
char thrown_text[] = "thrown in the object";
char caught_format[] = "caught: %s\n";

__attribute__((noinline)) void fail() { throw std::runtime_error(thrown_text); }

}  // namespace

int main() {
  try {
    fail();
  } catch (const std::runtime_error& e) {
    printf(caught_format, e.what());
  }
  return 0;
}
