// Hashed word and character n-gram embedding of the stand-in inference library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantu {

struct EmbeddingSettings {
  std::vector<uint32_t> shape{384};
  std::vector<unsigned> wordNgrams{1, 2};
  std::vector<unsigned> charNgrams{3, 4, 5};
  double charWeight = 0.5;
  bool lowercase = true;
  bool splitLines = false;

  // Product of the shape (1 for rank 0).
  uint64_t elementCount() const;
};

enum class ParseResult { ok, notJson, badConfig };

// Reads a configuration text; `error` names the offending member on failure.
ParseResult parseSettings(std::string_view json, EmbeddingSettings& settings, std::string& error);

struct TextEmbedding {
  std::vector<float> values;
  uint64_t tokens = 0;
  uint64_t features = 0;
};

TextEmbedding embedText(const EmbeddingSettings& settings, std::string_view text);

// The texts a prompt is cut into (see split_lines).
std::vector<std::string_view> promptTexts(const EmbeddingSettings& settings, std::string_view prompt);

}  // namespace vantu
