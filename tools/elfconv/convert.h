// Rewrites an i386 shared object into the form the simulator's loader accepts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace elfconv {

struct Options {
  bool symbolic = false;  // make sure the object carries DT_SYMBOLIC
};

struct Summary {
  unsigned relocations = 0;  // entries renumbered in both tables
  unsigned plt_entries = 0;  // PLT entries rewritten
  std::vector<std::string> warnings;
};

// Why an input cannot be converted; the text is meant for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Converts the object held in `image` in place. Nothing is changed when it
// throws, so a refused input can be written back untouched.
Summary convert(std::vector<uint8_t>& image, const Options& options);

}  // namespace elfconv
