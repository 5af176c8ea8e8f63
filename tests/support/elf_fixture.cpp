/*
 * Builds small ELF32 images in memory for loader tests and reads fields back out of them. Free
 * functions make a header or program header and copy structs out of a byte image at given offsets.
 * ElfFixture keeps the ELF header, the program header list and the raw file bytes apart, so tests
 * can edit any of them freely. bytes() merges the three into one image, and write() stores it
 * through write_file.
 */
#include "elf_fixture.h"

#include <string.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

// e_phoff equals the header size, so the table starts right after the 52-byte header; section
// header fields stay zero from the value-initialised struct.
Elf32_Ehdr elf_object_header(uint16_t phnum) {
  Elf32_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0;
  eh.e_phoff = sizeof(Elf32_Ehdr);
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = phnum;
  return eh;
}

Elf32_Phdr make_phdr(uint32_t type, uint32_t offset, uint32_t vaddr, uint32_t filesz, uint32_t memsz,
                     uint32_t flags, uint32_t align) {
  Elf32_Phdr ph{};
  ph.p_type = type;
  ph.p_offset = offset;
  ph.p_vaddr = vaddr;
  ph.p_paddr = vaddr;
  ph.p_filesz = filesz;
  ph.p_memsz = memsz;
  ph.p_flags = flags;
  ph.p_align = align;
  return ph;
}

// memcpy reads without any alignment requirement and yields the word in host byte order.
uint32_t elf_word(const std::vector<uint8_t>& image, uint64_t at) {
  uint32_t v;
  memcpy(&v, image.data() + at, sizeof v);
  return v;
}

Elf32_Ehdr elf_header_of(const std::vector<uint8_t>& image) {
  Elf32_Ehdr eh;
  memcpy(&eh, image.data(), sizeof eh);
  return eh;
}

Elf32_Phdr elf_phdr_at(const std::vector<uint8_t>& image, uint64_t phoff, unsigned i) {
  Elf32_Phdr ph;
  // Entry i lies at phoff + i * 32; for example, i = 2 with phoff 52 reads bytes 116 to 147.
  memcpy(&ph, image.data() + phoff + i * sizeof ph, sizeof ph);
  return ph;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check after write covers a failed open as well, since writing to a stream that failed to
  // open leaves it failed.
  if (!f) throw std::runtime_error("cannot write " + name);
  return "./" + name;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// e_phnum starts at 0 because bytes() fills it from the header list; the file starts as kFileSize
// zero bytes, so the ELF header always fits.
ElfFixture::ElfFixture() : ehdr_(elf_object_header(0)), file_(kFileSize, 0) {
  // memsz exceeds filesz by kBss, giving 0x1000 bytes of zero fill; offset 0 at address 0 keeps
  // offsets equal to addresses.
  phdrs_.push_back(make_phdr(PT_LOAD, 0, 0, kFileSize, kFileSize + kBss, PF_R | PF_W, 0x1000));
  // The size 8 is only a placeholder until set_dynamic() below sets the real one.
  phdrs_.push_back(make_phdr(PT_DYNAMIC, kDynamicAt, kDynamicAt, 8, 8, PF_R | PF_W));
  set_dynamic({});
}

size_t ElfFixture::add_phdr(const Elf32_Phdr& ph) {
  phdrs_.push_back(ph);
  return phdrs_.size() - 1;
}

void ElfFixture::put(uint32_t offset, const void* data, size_t size) {
  if (offset + size > file_.size()) file_.resize(offset + size, 0);
  memcpy(file_.data() + offset, data, size);
}

// Entries are 8 bytes each, written one after another from kDynamicAt. Two tags plus the
// terminator end at 0x1018, so the segment size becomes 24. Bytes of a longer earlier table stay
// in the file, but outside the segment.
void ElfFixture::set_dynamic(const std::vector<std::pair<uint32_t, uint32_t>>& tags, bool terminate) {
  uint32_t at = kDynamicAt;
  for (const auto& [tag, value] : tags) {
    Elf32_Dyn d{};
    d.d_tag = static_cast<Elf32_Sword>(tag);
    d.d_un.d_val = value;
    put_value(at, d);
    at += sizeof d;
  }
  if (terminate) {
    Elf32_Dyn d{};
    put_value(at, d);
    at += sizeof d;
  }
  // dynamic_phdr() is index 1, so this relies on the constructor's header order.
  dynamic_phdr().p_filesz = dynamic_phdr().p_memsz = at - kDynamicAt;
}

size_t ElfFixture::add_note(uint32_t offset, const std::string& name) {
  // The 48 bytes are a 12-byte header, a 24-byte name field and a 12-byte descriptor. For "GNU",
  // namesz is 4, descsz 12 and type 1.
  uint8_t note[48] = {};
  const int32_t header[3] = {static_cast<int32_t>(name.size() + 1), 12, 1};
  memcpy(note, header, sizeof header);
  memcpy(note + 12, name.data(), name.size() < 24 ? name.size() : 24);
  put(offset, note, sizeof note);
  return add_phdr(make_phdr(PT_NOTE, offset, offset, sizeof note, sizeof note));
}

std::vector<uint8_t> ElfFixture::bytes() const {
  std::vector<uint8_t> out = file_;
  Elf32_Ehdr eh = ehdr_;
  // A negative phnum_ means set_phnum() was never called, so the real count is used.
  eh.e_phnum = static_cast<Elf32_Half>(phnum_ >= 0 ? phnum_ : static_cast<int>(phdrs_.size()));
  // Program headers first: a table placed over the header must not hide it.
  for (size_t i = 0; i < phdrs_.size(); ++i) {
    const uint64_t at = static_cast<uint64_t>(eh.e_phoff) + i * sizeof(Elf32_Phdr);
    // Headers that would end past the image are skipped rather than growing it.
    if (at + sizeof(Elf32_Phdr) > out.size()) break;  // a table placed past the file
    memcpy(out.data() + at, &phdrs_[i], sizeof(Elf32_Phdr));
  }
  memcpy(out.data(), &eh, sizeof eh);
  return out;
}

std::string ElfFixture::write(const std::string& name) const { return write_file(name, bytes()); }
