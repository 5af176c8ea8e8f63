/*
 * Builds a hand-shaped ELF32 image. The constructor fills the program-header list first and sizes
 * the byte buffer from the running file offset. It then fills each requested segment's file bytes
 * from a fixed pseudo-random sequence, and finally writes the ELF header and program headers into
 * the first page.
 */
#include "segmented_image.h"

#include <string.h>

#include <stdexcept>

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kDynamicAt = 0x400;

// File offsets equal virtual addresses.
Elf32_Phdr segment(uint32_t type, uint32_t offset, uint32_t filesz, uint32_t memsz, uint32_t flags,
                   uint32_t align) {
  return make_phdr(type, offset, offset, filesz, memsz, flags, align);
}

}  // namespace

SegmentedImage::SegmentedImage(const std::vector<SegmentSpec>& segments) {
  if (segments.size() > 6) throw std::invalid_argument("at most 6 segments");
  // Four headers come besides the requested ones; their order below makes requested segment n
  // header 2 + n, as phdr_index assumes.
  const uint32_t phnum = static_cast<uint32_t>(segments.size()) + 4;
  const uint32_t phdrs_size = phnum * sizeof(Elf32_Phdr);

  phdrs_.push_back(segment(PT_PHDR, sizeof(Elf32_Ehdr), phdrs_size, phdrs_size, PF_R, 4));
  // This load maps one page, but its file bytes end with the 8-byte dynamic section at 0x400.
  phdrs_.push_back(segment(PT_LOAD, 0, kDynamicAt + 8, kPage, PF_R | PF_W, kPage));
  uint32_t offset = kPage;
  for (const SegmentSpec& s : segments) {
    phdrs_.push_back(segment(PT_LOAD, offset, s.filesz, s.filesz + s.bss, PF_R | PF_W, kPage));
    // Rounds to whole pages; e.g. filesz 5000 with bss 0 takes 8192 bytes. An empty segment still
    // takes a page, so no two segments share an offset.
    offset += (s.filesz + s.bss + kPage - 1) / kPage * kPage;
    if (s.filesz + s.bss == 0) offset += kPage;
  }
  phdrs_.push_back(segment(PT_DYNAMIC, kDynamicAt, 8, 8, PF_R | PF_W, 4));
  phdrs_.push_back(segment(PT_GNU_STACK, 0, 0, 0, PF_R | PF_W, 0));

  // The zero fill also leaves each segment's bss and the dynamic section, a lone DT_NULL, as zero
  // bytes.
  bytes_.assign(offset, 0);
  uint32_t seed = 0x9e3779b9u;
  for (size_t n = 0; n < segments.size(); ++n) {
    const Elf32_Phdr& ph = phdrs_[phdr_index(n)];
    for (uint32_t i = 0; i < ph.p_filesz; ++i) {
      // The seed runs on across segments, so a segment's bytes depend on every earlier segment's
      // size.
      seed = seed * 1664525u + 1013904223u;
      bytes_[ph.p_offset + i] = static_cast<uint8_t>(seed >> 24);
    }
  }

  const Elf32_Ehdr eh = elf_object_header(static_cast<uint16_t>(phnum));
  memcpy(bytes_.data(), &eh, sizeof eh);
  memcpy(bytes_.data() + eh.e_phoff, phdrs_.data(), phdrs_size);
  // The dynamic section: DT_NULL only (the bytes are zero already).
}
