// The library's documented embedding, computed independently of the library,
// and the runner's documented output formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReferenceSettings {
  std::vector<uint32_t> shape{384};
  std::vector<unsigned> wordNgrams{1, 2};
  std::vector<unsigned> charNgrams{3, 4, 5};
  double charWeight = 0.5;
  bool lowercase = true;
};

std::vector<float> referenceEmbedding(const ReferenceSettings& settings, const std::string& text);

// Little-endian bytes of the values, as the raw output file holds them.
std::string rawBytes(const std::vector<float>& values);
std::vector<float> floatsFromBytes(const std::string& bytes);

double dot(const std::vector<float>& a, const std::vector<float>& b);
