// Program-header edits of a built object (header only: native and i386 code use
// them): the pages from one ELF address to the end of the loadable segment that
// holds it get other rights, and an unused header's room goes to an empty
// loadable segment at that page, off its boundary, with the segment's old
// rights. A rights model that lets an empty segment cover the page it starts in
// believes the old rights; the protection gives the new ones.
#pragma once

#include <elf.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace crafted {

constexpr uint32_t kPage = 4096;

inline std::vector<Elf32_Phdr> phdrs_of(const std::vector<uint8_t>& bytes) {
  Elf32_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof eh);
  std::vector<Elf32_Phdr> out(eh.e_phnum);
  for (unsigned i = 0; i < eh.e_phnum; ++i)
    memcpy(&out[i], bytes.data() + eh.e_phoff + i * sizeof(Elf32_Phdr), sizeof(Elf32_Phdr));
  return out;
}

// Writes `phdrs` over the table (no more entries than it had) and sets e_phnum.
inline bool set_phdrs(std::vector<uint8_t>& bytes, const std::vector<Elf32_Phdr>& phdrs) {
  Elf32_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof eh);
  if (phdrs.size() > eh.e_phnum) return false;
  eh.e_phnum = static_cast<Elf32_Half>(phdrs.size());
  memcpy(bytes.data(), &eh, sizeof eh);
  for (size_t i = 0; i < phdrs.size(); ++i)
    memcpy(bytes.data() + eh.e_phoff + i * sizeof(Elf32_Phdr), &phdrs[i], sizeof(Elf32_Phdr));
  return true;
}

// The file offset of ELF address `va` inside a loadable segment's file bytes, or -1.
inline int64_t file_offset(const std::vector<Elf32_Phdr>& phdrs, uint32_t va) {
  for (const Elf32_Phdr& p : phdrs)
    if (p.p_type == PT_LOAD && va >= p.p_vaddr && va - p.p_vaddr < p.p_filesz)
      return p.p_offset + (va - p.p_vaddr);
  return -1;
}

// The value of the object's first dynamic entry with `tag`, or 0.
inline uint32_t dynamic_value(const std::vector<uint8_t>& bytes, uint32_t tag) {
  const std::vector<Elf32_Phdr> phdrs = phdrs_of(bytes);
  for (const Elf32_Phdr& p : phdrs) {
    if (p.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = p.p_offset; at + sizeof(Elf32_Dyn) <= bytes.size(); at += sizeof(Elf32_Dyn)) {
      Elf32_Dyn d;
      memcpy(&d, bytes.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (static_cast<uint32_t>(d.d_tag) == tag) return d.d_un.d_val;
    }
  }
  return 0;
}

// The ELF address of the first program header of `type`, or 0.
inline uint32_t segment_address(const std::vector<uint8_t>& bytes, uint32_t type) {
  for (const Elf32_Phdr& p : phdrs_of(bytes))
    if (p.p_type == type) return p.p_vaddr;
  return 0;
}

// Gives the pages of the loadable segment holding `va`, from va's page to its end,
// the rights `flags` (PF_*), splitting the segment at that page when it starts
// before, and appends an empty PT_LOAD at va's page + 0x10 with the segment's own
// rights, after every other header. The unused headers (PT_PHDR, PT_GNU_STACK,
// PT_NULL) make room. False when no segment holds `va` or there is too little room.
inline bool withdraw_rights(std::vector<uint8_t>& bytes, uint32_t va, uint32_t flags) {
  const std::vector<Elf32_Phdr> in = phdrs_of(bytes);
  const uint32_t page = va & ~(kPage - 1);
  std::vector<Elf32_Phdr> out;
  Elf32_Phdr empty{};
  bool found = false;
  for (const Elf32_Phdr& p : in) {
    if (p.p_type == PT_PHDR || p.p_type == PT_GNU_STACK || p.p_type == PT_NULL) continue;
    if (found || p.p_type != PT_LOAD || va < p.p_vaddr || va - p.p_vaddr >= p.p_memsz) {
      out.push_back(p);
      continue;
    }
    found = true;
    empty = p;
    Elf32_Phdr rest = p;
    if (page > p.p_vaddr) {
      const uint32_t head = page - p.p_vaddr;
      Elf32_Phdr first = p;
      first.p_filesz = p.p_filesz < head ? p.p_filesz : head;
      first.p_memsz = head;
      out.push_back(first);
      rest.p_vaddr = rest.p_paddr = page;
      rest.p_offset = p.p_offset + head;
      rest.p_filesz = p.p_filesz > head ? p.p_filesz - head : 0;
      rest.p_memsz = p.p_memsz - head;
    }
    rest.p_flags = flags;
    out.push_back(rest);
  }
  if (!found) return false;
  empty.p_vaddr = empty.p_paddr = page + 0x10;
  const int64_t offset = file_offset(in, page + 0x10);
  empty.p_offset = offset >= 0 ? static_cast<uint32_t>(offset) : 0;
  empty.p_filesz = empty.p_memsz = 0;
  empty.p_align = 4;
  out.push_back(empty);
  return set_phdrs(bytes, out);
}

}  // namespace crafted
