/*
 * Parses an ELF32 image held in memory: the constructor reads the program headers, named sections
 * and dynamic entries once, and the lookups search those lists. Every read passes through u8,
 * which throws std::out_of_range past the end, so a bad offset becomes an exception. offset_of
 * turns dynamic-section addresses into file offsets, and needed, symbol names and the relocation
 * tables all go through it.
 */
#include "elf_view.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace simcc_test {

ElfView ElfView::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return ElfView(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

ElfView::ElfView(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  uint32_t phoff = u32(28);
  for (uint32_t i = 0; i < u16(44); ++i) {
    // Program header entries are 32 bytes, and the word at +12 is not read. With the table at 52,
    // entry 2 starts at 52 + 64 = 116.
    uint64_t p = phoff + i * 32ull;
    phdrs_.push_back({u32(p), u32(p + 4), u32(p + 8), u32(p + 16), u32(p + 20)});
  }
  uint32_t shoff = u32(32);
  uint16_t shnum = u16(48);
  uint16_t shstrndx = u16(50);
  if (shoff != 0 && shnum != 0) {
    // The word at +16 of the name table's own 40-byte entry is that table's file offset. Each
    // section's first word is added to it to find the section's name.
    uint32_t names = u32(shoff + shstrndx * 40ull + 16);
    for (uint32_t i = 0; i < shnum; ++i) {
      uint64_t s = shoff + i * 40ull;
      sections_.push_back({string_at(names + u32(s)), u32(s + 4), u32(s + 12), u32(s + 16),
                           u32(s + 20)});
    }
  }
  for (const ProgramHeader& ph : phdrs_) {
    if (ph.type != 2) continue;
    // Entries are 8-byte tag/value pairs. The first zero tag is kept and ends the walk.
    for (uint32_t at = ph.offset; at + 8 <= ph.offset + ph.filesz; at += 8) {
      dynamic_.push_back({u32(at), u32(at + 4)});
      if (dynamic_.back().tag == 0) break;
    }
  }
}

uint8_t ElfView::u8(uint64_t offset) const {
  if (offset >= bytes_.size()) throw std::out_of_range("read past the end of the file");
  return bytes_[offset];
}

uint16_t ElfView::u16(uint64_t offset) const {
  // Little-endian: bytes 0x34 0x12 read as 0x1234.
  return static_cast<uint16_t>(u8(offset) | u8(offset + 1) << 8);
}

uint32_t ElfView::u32(uint64_t offset) const {
  return u16(offset) | static_cast<uint32_t>(u16(offset + 2)) << 16;
}

std::string ElfView::string_at(uint64_t offset) const {
  std::string text;
  for (uint8_t c; (c = u8(offset)) != 0; ++offset) text.push_back(static_cast<char>(c));
  return text;
}

const Section* ElfView::section(const std::string& name) const {
  for (const Section& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<uint32_t> ElfView::tag(uint32_t tag) const {
  for (const DynamicEntry& e : dynamic_)
    if (e.tag == tag) return e.value;
  return std::nullopt;
}

std::vector<std::string> ElfView::needed() const {
  std::vector<std::string> names;
  // value() throws std::bad_optional_access if tag 5 is absent.
  uint64_t strtab = offset_of(tag(5).value());
  for (const DynamicEntry& e : dynamic_)
    if (e.tag == 1) names.push_back(string_at(strtab + e.value));
  return names;
}

uint64_t ElfView::offset_of(uint32_t vaddr) const {
  for (const ProgramHeader& ph : phdrs_)
    if (ph.type == 1 && vaddr >= ph.vaddr && vaddr < ph.vaddr + ph.filesz)
      return ph.offset + (vaddr - ph.vaddr);
  throw std::out_of_range("address outside the loadable file bytes");
}

std::vector<uint8_t> ElfView::bytes_at(uint32_t vaddr, uint32_t length) const {
  std::vector<uint8_t> out;
  uint64_t at = offset_of(vaddr);
  for (uint32_t i = 0; i < length; ++i) out.push_back(u8(at + i));
  return out;
}

std::string ElfView::dynamic_symbol_name(uint32_t index) const {
  if (index == 0) return "";
  uint64_t sym = offset_of(tag(6).value()) + index * 16ull;
  return string_at(offset_of(tag(5).value()) + u32(sym));
}

std::vector<Relocation> ElfView::relocations(uint32_t address_tag, uint32_t size_tag) const {
  std::vector<Relocation> table;
  auto address = tag(address_tag);
  auto size = tag(size_tag);
  if (!address || !size) return table;
  uint64_t base = offset_of(*address);
  // Entries are 12 bytes: offset, info and addend. Info 0x305 gives type 5 and symbol 3. A size
  // that is not a multiple of 12 drops the tail.
  for (uint32_t i = 0; i < *size / 12; ++i) {
    uint64_t at = base + i * 12ull;
    uint32_t info = u32(at + 4);
    table.push_back({u32(at), info & 0xff, info >> 8, static_cast<int32_t>(u32(at + 8)),
                     dynamic_symbol_name(info >> 8)});
  }
  return table;
}

std::vector<Relocation> ElfView::general_relocations() const { return relocations(7, 8); }
std::vector<Relocation> ElfView::plt_relocations() const { return relocations(23, 2); }

}  // namespace simcc_test
