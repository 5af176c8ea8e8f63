// Throws out of the object on request; built with and without its eh-frame header.
#include <stdexcept>

extern "C" int op_throw_checked(int value) {
  if (value < 0) throw std::runtime_error("negative");
  return value;
}
