// Hand-shaped ELF32 objects with loadable segments of chosen sizes, for the
// streaming paths: the first page holds the header, a PT_PHDR (program header
// 0, checked from the first page), a dynamic section with only DT_NULL and a
// PT_GNU_STACK that signing turns into the hash segment. Each further segment
// starts on its own page and holds bytes of a fixed pseudo-random sequence.
#pragma once

#include <elf.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "elf_fixture.h"  // write_file, read_file

struct SegmentSpec {
  uint32_t filesz;
  uint32_t bss = 0;  // zero fill after the file bytes
};

class SegmentedImage {
 public:
  // At most 6 segments (the header page takes one load, and the limit is 10).
  explicit SegmentedImage(const std::vector<SegmentSpec>& segments);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Program-header index of the n-th segment of the constructor's list.
  static uint32_t phdr_index(size_t n) { return static_cast<uint32_t>(2 + n); }
  const Elf32_Phdr& phdr(uint32_t index) const { return phdrs_.at(index); }
  size_t phdr_count() const { return phdrs_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Elf32_Phdr> phdrs_;
};
