/*
 * Computes an embedding from text without the library, to compare with the runner's raw output
 * file, and converts float vectors to and from little-endian bytes. Text is split into tokens.
 * Each word n-gram, and each character n-gram of a token wrapped in angle brackets, is hashed to a
 * signed bucket of a flat vector whose length is the product of the shape. The bucket sums are
 * then scaled to unit length. rawBytes and floatsFromBytes undo each other for whole groups of
 * four bytes, and dot measures how close two such vectors are.
 */
#include "reference_embedding.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

namespace {

uint64_t fnv1a64(const std::string& key) {
  uint64_t hash = 14695981039346656037ull;
  // Each byte is xored in and then multiplied, with unsigned overflow wrapping modulo 2^64, so the
  // result depends on every byte and on their order.
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::vector<std::string> splitTokens(std::string text, bool lowercase) {
  std::vector<std::string> tokens;
  std::string current;
  for (unsigned char c : text) {
    // Bytes at or above 0x80 always count as token bytes, so multi-byte UTF-8 characters stay
    // inside a word. Any other byte that is not an ASCII letter or digit, such as a space or a
    // period, ends the current token: "a mat." gives "a" and "mat".
    bool inToken = c >= 0x80 || (c < 0x80 && std::isalnum(c));
    if (inToken) {
      // Only ASCII A to Z are lowered, by adding 32; every other byte passes through unchanged.
      current += static_cast<char>(lowercase && c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (!current.empty()) {
      tokens.push_back(current);
      current.clear();
    }
  }
  // Flushes the last token when the text ends inside one.
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

}  // namespace

std::vector<float> referenceEmbedding(const ReferenceSettings& settings, const std::string& text) {
  uint64_t elements = 1;
  // An empty shape leaves elements at 1, so a rank-0 shape still yields one value (4 bytes).
  for (uint32_t d : settings.shape) elements *= d;
  // Sparse accumulation: halves and whole numbers add exactly, so order does not matter.
  std::map<uint64_t, double> sums;
  auto add = [&](const std::string& key, double weight) {
    uint64_t h = fnv1a64(key);
    // The bucket is the hash modulo the element count, and the top bit of the hash picks the sign,
    // so features that collide in one bucket can cancel.
    sums[h % elements] += (h & (1ull << 63)) ? -weight : weight;
  };
  std::vector<std::string> tokens = splitTokens(text, settings.lowercase);
  for (unsigned n : settings.wordNgrams)
    for (size_t i = 0; i + n <= tokens.size(); ++i) {
      // The "w" prefix keeps word keys apart from "c" character keys. An n-gram joins n tokens
      // with single spaces: n = 2 over "a b" gives the one key "wa b".
      std::string key = "w" + tokens[i];
      for (size_t j = 1; j < n; ++j) key += " " + tokens[i + j];
      add(key, 1.0);
    }
  for (const auto& token : tokens) {
    // The brackets mark word edges: "<word>" has the 3-grams "<wo", "wor", "ord" and "rd>". A
    // token of length L gives L+3-n grams of size n, and none once L+2 < n.
    std::string padded = "<" + token + ">";
    for (unsigned n : settings.charNgrams)
      for (size_t i = 0; i + n <= padded.size(); ++i) add("c" + padded.substr(i, n), settings.charWeight);
  }
  double norm = 0;
  for (const auto& [index, sum] : sums) norm += sum * sum;
  norm = std::sqrt(norm);
  std::vector<float> values(elements, 0.0f);
  // With no tokens the sums are empty and norm is 0, so the guard returns an all-zero vector
  // instead of dividing by zero; otherwise the result has unit length.
  if (norm > 0)
    for (const auto& [index, sum] : sums) values[index] = static_cast<float>(sum / norm);
  return values;
}

std::string rawBytes(const std::vector<float>& values) {
  std::string bytes;
  for (float value : values) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // The low byte goes first, so the bytes are little-endian whatever the host's byte order.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((bits >> shift) & 0xff);
  }
  return bytes;
}

std::vector<float> floatsFromBytes(const std::string& bytes) {
  // Trailing bytes that do not fill a group of four are dropped.
  std::vector<float> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    // Rebuilds the bits from the highest byte down, undoing the order rawBytes wrote.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  // Stops at the shorter vector. For two unit vectors the sum is their cosine.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += double(a[i]) * b[i];
  return sum;
}
