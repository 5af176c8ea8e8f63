// C++ that throws and catches, beside thread-local data (the most program
// headers simcc's objects have).
#include <stdexcept>

thread_local int depth;

int checked(int value) {
  try {
    ++depth;
    if (value < 0) throw std::runtime_error("negative");
    return value;
  } catch (const std::runtime_error&) {
    return -1;
  }
}
