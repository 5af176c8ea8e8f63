/*
 * Parses a JSON configuration into EmbeddingSettings and turns text into a fixed-size vector by
 * feature hashing. parseSettings checks each member into a fresh settings object and copies it out
 * only after every member passes, so a failed parse leaves the caller's settings untouched.
 * embedText optionally lowercases ASCII, cuts the text into tokens, hashes word n-grams and padded
 * character n-grams into signed buckets, and scales the sums to unit length. promptTexts decides
 * whether a prompt is embedded whole or one line at a time.
 */
#include "embedding_model.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace vantu {

namespace {

// Cap of 2^20 (1048576) elements, which bounds the sums buffer that embedText allocates.
constexpr uint64_t kMaxElements = uint64_t{1} << 20;
constexpr size_t kMaxRank = 8;

// Only non-negative JSON integers count; a positive literal such as 5 passes, while 5.0 and -5
// return nullopt.
std::optional<uint64_t> asCount(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return std::nullopt;  // negative integers and fractions are refused alike
}

// Each order must lie in 1..maxOrder and appear once, so [2,2] and [0] fail. An empty array is
// accepted and turns that n-gram family off. On failure `orders` is left as it was.
bool readOrders(const nlohmann::json& value, unsigned maxOrder, std::vector<unsigned>& orders) {
  if (!value.is_array()) return false;
  std::vector<unsigned> result;
  for (const auto& item : value) {
    auto n = asCount(item);
    if (!n || *n < 1 || *n > maxOrder) return false;
    for (unsigned seen : result)
      if (seen == *n) return false;
    result.push_back(static_cast<unsigned>(*n));
  }
  orders = std::move(result);
  return true;
}

// Every dimension must be at least 1 and the product at most kMaxElements. For example,
// [1024,1024] gives exactly 2^20 and passes, and [1024,1025] fails. An empty array gives rank 0,
// whose element count is 1.
bool readShape(const nlohmann::json& value, std::vector<uint32_t>& shape) {
  if (!value.is_array() || value.size() > kMaxRank) return false;
  std::vector<uint32_t> result;
  uint64_t elements = 1;
  for (const auto& item : value) {
    auto n = asCount(item);
    if (!n || *n < 1 || *n > std::numeric_limits<uint32_t>::max()) return false;
    elements *= *n;  // cannot wrap: elements <= 2^20 and *n < 2^32 before each step
    if (elements > kMaxElements) return false;
    result.push_back(static_cast<uint32_t>(*n));
  }
  shape = std::move(result);
  return true;
}

// 64-bit FNV-1a over the raw bytes; embedText takes the top bit as the sign and the remainder
// modulo the element count as the bucket.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Every byte from 0x80 up counts as a token byte, so multibyte UTF-8 sequences stay inside tokens
// and are never split.
bool isTokenByte(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
         (byte >= 'A' && byte <= 'Z') || byte >= 0x80;
}

}  // namespace

uint64_t EmbeddingSettings::elementCount() const {
  uint64_t count = 1;
  for (uint32_t dimension : shape) count *= dimension;
  return count;
}

// Members that are absent keep the defaults of EmbeddingSettings. Any unknown member is rejected,
// and `error` names the first member that fails.
ParseResult parseSettings(std::string_view json, EmbeddingSettings& settings, std::string& error) {
  nlohmann::json document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    error = "configuration is not valid JSON";
    return ParseResult::notJson;
  }
  if (!document.is_object()) {
    error = "configuration is not a JSON object";
    return ParseResult::badConfig;
  }
  EmbeddingSettings parsed;
  for (const auto& [key, value] : document.items()) {
    bool valid = false;
    if (key == "shape") {
      valid = readShape(value, parsed.shape);
    } else if (key == "word_ngrams") {
      valid = readOrders(value, 8, parsed.wordNgrams);
    } else if (key == "char_ngrams") {
      valid = readOrders(value, 16, parsed.charNgrams);
    } else if (key == "char_weight") {
      // Integers pass as well as fractions, because is_number accepts both.
      valid = value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= 16.0;
      if (valid) parsed.charWeight = value.get<double>();
    } else if (key == "lowercase") {
      valid = value.is_boolean();
      if (valid) parsed.lowercase = value.get<bool>();
    } else if (key == "split_lines") {
      valid = value.is_boolean();
      if (valid) parsed.splitLines = value.get<bool>();
    } else {
      error = "unknown member \"" + key + "\"";
      return ParseResult::badConfig;
    }
    if (!valid) {
      error = "invalid value of \"" + key + "\"";
      return ParseResult::badConfig;
    }
  }
  settings = std::move(parsed);
  return ParseResult::ok;
}

TextEmbedding embedText(const EmbeddingSettings& settings, std::string_view text) {
  std::string normalised(text);
  if (settings.lowercase)
    for (char& c : normalised)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // Tokens are maximal runs of token bytes, so "Hi, there!" lowercased gives "hi" and "there". The
  // views point into `normalised`, which must outlive `tokens`.
  std::vector<std::string_view> tokens;
  std::string_view rest = normalised;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && !isTokenByte(static_cast<unsigned char>(rest[pos]))) ++pos;
    size_t start = pos;
    while (pos < rest.size() && isTokenByte(static_cast<unsigned char>(rest[pos]))) ++pos;
    if (pos > start) tokens.push_back(rest.substr(start, pos - start));
  }

  const uint64_t elements = settings.elementCount();
  std::vector<double> sums(elements, 0.0);
  TextEmbedding result;
  result.tokens = tokens.size();
  // The sign from the top hash bit lets colliding features partly cancel instead of always piling
  // up.
  auto addFeature = [&](std::string_view key, double weight) {
    uint64_t hash = fnv1a(key);
    double signedWeight = (hash >> 63) ? -weight : weight;
    sums[hash % elements] += signedWeight;
    ++result.features;
  };

  std::string key;
  // Word keys start with "w" and char keys with "c", so the two kinds never share a key. For
  // tokens a b c and n=2, the keys are "wa b" and "wb c".
  for (unsigned n : settings.wordNgrams) {
    for (size_t first = 0; first + n <= tokens.size(); ++first) {
      key = "w";
      for (size_t i = 0; i < n; ++i) {
        if (i) key += ' ';
        key += tokens[first + i];
      }
      addFeature(key, 1.0);
    }
  }
  for (std::string_view token : tokens) {
    // The padding gives prefixes and suffixes n-grams of their own. "hi" becomes "<hi>", and n=3
    // then yields "c<hi" and "chi>". A token shorter than n-2 yields none for that n.
    std::string padded = "<" + std::string(token) + ">";
    for (unsigned n : settings.charNgrams) {
      for (size_t first = 0; first + n <= padded.size(); ++first) {
        key = "c";
        key.append(padded, first, n);
        addFeature(key, settings.charWeight);
      }
    }
  }

  // L2 normalisation. A zero norm, from no features or from sums that cancel out, gives all zeros
  // instead of dividing by zero.
  double squares = 0.0;
  for (double sum : sums) squares += sum * sum;
  double norm = std::sqrt(squares);
  result.values.resize(elements);
  for (uint64_t i = 0; i < elements; ++i)
    result.values[i] = norm > 0.0 ? static_cast<float>(sums[i] / norm) : 0.0f;
  return result;
}

// Returns views into `prompt`, so the prompt must outlive them. "a\r\n\nb" gives "a" and "b",
// because empty lines are skipped.
std::vector<std::string_view> promptTexts(const EmbeddingSettings& settings, std::string_view prompt) {
  if (!settings.splitLines) return {prompt};
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= prompt.size()) {
    size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    std::string_view line = prompt.substr(start, end - start);
    // A \r is stripped only from lines ended by \n, so a \r at the very end of an unterminated
    // last line is kept.
    if (end < prompt.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  // A prompt with no non-empty line still yields one empty text, so the caller gets at least one
  // result.
  if (lines.empty()) lines.push_back(std::string_view());
  return lines;
}

}  // namespace vantu
