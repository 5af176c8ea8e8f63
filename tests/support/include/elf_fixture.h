// Hand-shaped ELF32 objects for loader tests, and the few reads and file
// operations that go with them.
//
// The default object keeps file offsets equal to virtual addresses: one
// read-write PT_LOAD covers the whole file from offset 0 (plus `bss` bytes of
// zero fill) and a PT_DYNAMIC at kDynamicAt holds whatever tags a test writes.
// Tests change single fields of the header or of a program header, or add
// program headers, and write bytes anywhere with put().
#pragma once

#include <elf.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class ElfFixture {
 public:
  static constexpr uint32_t kFileSize = 0x3000;
  static constexpr uint32_t kBss = 0x1000;
  static constexpr uint32_t kDynamicAt = 0x1000;
  static constexpr uint32_t kDataAt = 0x2000;

  // A valid shared object: header, one PT_LOAD, a PT_DYNAMIC holding only DT_NULL.
  ElfFixture();

  Elf32_Ehdr& header() { return ehdr_; }
  Elf32_Phdr& phdr(size_t i) { return phdrs_.at(i); }
  size_t phdr_count() const { return phdrs_.size(); }
  size_t add_phdr(const Elf32_Phdr& ph);
  // Forces e_phnum instead of the number of program headers added.
  void set_phnum(uint16_t n) { phnum_ = n; }
  Elf32_Phdr& load() { return phdrs_.at(0); }
  Elf32_Phdr& dynamic_phdr() { return phdrs_.at(1); }

  // Writes bytes at a file offset, growing the file as needed.
  void put(uint32_t offset, const void* data, size_t size);
  template <typename T>
  void put_value(uint32_t offset, const T& value) {
    put(offset, &value, sizeof value);
  }
  void put_string(uint32_t offset, const std::string& s) { put(offset, s.c_str(), s.size() + 1); }

  // Replaces the dynamic section with these tags; DT_NULL is appended unless `terminate` is false.
  void set_dynamic(const std::vector<std::pair<uint32_t, uint32_t>>& tags, bool terminate = true);

  // Adds a PT_NOTE at `offset` whose name field is `name` (padded to 24 bytes).
  size_t add_note(uint32_t offset, const std::string& name);

  // The file image with the header and program headers written in.
  std::vector<uint8_t> bytes() const;
  // Writes the image to `name` in the working directory; returns "./name".
  std::string write(const std::string& name) const;

 private:
  Elf32_Ehdr ehdr_{};
  std::vector<Elf32_Phdr> phdrs_;
  std::vector<uint8_t> file_;
  int phnum_ = -1;
};

// The header of a valid shared object for this processor whose `phnum` program
// headers follow it directly.
Elf32_Ehdr elf_object_header(uint16_t phnum);

Elf32_Phdr make_phdr(uint32_t type, uint32_t offset, uint32_t vaddr, uint32_t filesz, uint32_t memsz,
                     uint32_t flags = PF_R, uint32_t align = 4);

// Reads of an image; the caller has checked that the bytes are there.
uint32_t elf_word(const std::vector<uint8_t>& image, uint64_t at);
Elf32_Ehdr elf_header_of(const std::vector<uint8_t>& image);
// Program header `i` of the table at `phoff`.
Elf32_Phdr elf_phdr_at(const std::vector<uint8_t>& image, uint64_t phoff, unsigned i);
inline Elf32_Phdr elf_phdr_of(const std::vector<uint8_t>& image, const Elf32_Ehdr& eh, unsigned i) {
  return elf_phdr_at(image, eh.e_phoff, i);
}

// Writes bytes to `name` in the working directory; returns "./name".
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes);
// The bytes of a file.
std::vector<uint8_t> read_file(const std::string& path);
