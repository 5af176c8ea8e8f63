// A small ELF32 reader for the tests, written apart from the conversion tool so
// that the two do not share mistakes. It reads through section headers where
// the tool deliberately does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simcc_test {

struct ProgramHeader {
  uint32_t type, offset, vaddr, filesz, memsz;
};

struct Section {
  std::string name;
  uint32_t type, addr, offset, size;
};

struct DynamicEntry {
  uint32_t tag, value;
};

struct Relocation {
  uint32_t offset;
  uint32_t type;
  uint32_t symbol;
  int32_t addend;
  std::string symbol_name;
};

class ElfView {
 public:
  static ElfView load(const std::string& path);
  explicit ElfView(std::vector<uint8_t> bytes);

  uint32_t u32(uint64_t offset) const;
  uint16_t u16(uint64_t offset) const;
  uint8_t u8(uint64_t offset) const;

  uint32_t flags() const { return u32(36); }
  uint16_t program_header_count() const { return u16(44); }
  uint32_t program_header_offset() const { return u32(28); }

  const std::vector<ProgramHeader>& program_headers() const { return phdrs_; }
  const std::vector<Section>& sections() const { return sections_; }
  const Section* section(const std::string& name) const;
  // Entries up to and including the first DT_NULL.
  const std::vector<DynamicEntry>& dynamic() const { return dynamic_; }
  std::optional<uint32_t> tag(uint32_t tag) const;
  std::vector<std::string> needed() const;

  std::vector<Relocation> general_relocations() const;
  std::vector<Relocation> plt_relocations() const;

  // File offset of a virtual address inside a loadable segment's file bytes.
  uint64_t offset_of(uint32_t vaddr) const;
  uint32_t word_at(uint32_t vaddr) const { return u32(offset_of(vaddr)); }
  std::vector<uint8_t> bytes_at(uint32_t vaddr, uint32_t length) const;

 private:
  std::vector<Relocation> relocations(uint32_t address_tag, uint32_t size_tag) const;
  std::string string_at(uint64_t offset) const;
  std::string dynamic_symbol_name(uint32_t index) const;

  std::vector<uint8_t> bytes_;
  std::vector<ProgramHeader> phdrs_;
  std::vector<Section> sections_;
  std::vector<DynamicEntry> dynamic_;
};

}  // namespace simcc_test
