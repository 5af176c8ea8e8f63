/*
 * Implements the test host's keyed hash and the signer that stores its digests inside the image.
 * KeyedHash starts from the FNV offset xored with k0, folds in the domain's four bytes and then
 * each data byte, and finishes by mixing in the length and k1. sign_image turns the first
 * PT_GNU_STACK header into the hash segment, digests the ELF header and each signed segment, and
 * appends a signature header and entries at the end of the file. signature_entry_offset later
 * finds an entry by program-header index so that tests can alter it.
 */
#include "signature.h"

#include <elf.h>
#include <string.h>

#include <stdexcept>

#include "elf_fixture.h"

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint32_t kPage = 4096;

// A shift-xor and multiply finaliser that spreads every input bit over the output; digest applies
// it twice.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// True for the header types whose bytes are verified from the first page; load, dynamic,
// interpreter and TLS segments are not.
bool checked_from_first_page(const Elf32_Phdr& ph) {
  return ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC && ph.p_type != PT_INTERP && ph.p_type != PT_TLS;
}

Elf32_Ehdr header_of(const std::vector<uint8_t>& image) {
  if (image.size() < sizeof(Elf32_Ehdr)) throw std::runtime_error("image shorter than an ELF header");
  const Elf32_Ehdr eh = elf_header_of(image);
  // Widening to 64 bits keeps e_phoff plus the header table from wrapping before it is compared
  // with the image size.
  if (static_cast<uint64_t>(eh.e_phoff) + uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr) > image.size())
    throw std::runtime_error("program headers outside the image");
  return eh;
}

}  // namespace

KeyedHash::KeyedHash(const HashKey& key, uint32_t domain) : state_(kFnvOffset ^ key.k0), k1_(key.k1) {
  for (int i = 0; i < 4; ++i) {
    // Hashes the domain low byte first, so the same bytes under two program-header indexes give
    // different digests.
    state_ ^= (domain >> (8 * i)) & 0xFF;
    state_ *= kFnvPrime;
  }
}

void KeyedHash::update(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    state_ ^= p[i];
    state_ *= kFnvPrime;
  }
  length_ += count;
}

// Folding in the byte count and then k1 makes a digest depend on the length and on both key
// halves.
uint64_t KeyedHash::digest() const { return mix(mix(state_ ^ length_) ^ k1_); }

uint64_t keyed_digest(const HashKey& key, uint32_t domain, const void* bytes, size_t count) {
  KeyedHash h(key, domain);
  h.update(bytes, count);
  return h.digest();
}

std::vector<uint8_t> sign_image(std::vector<uint8_t> image, const HashKey& key) {
  const Elf32_Ehdr eh = header_of(image);
  int hash_index = -1;
  std::vector<uint32_t> signed_segments;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const Elf32_Phdr ph = elf_phdr_of(image, eh, i);
    // Only the first PT_GNU_STACK becomes the hash segment and is never signed itself; a later one
    // is signed only as header 0, which it cannot be.
    if (ph.p_type == PT_GNU_STACK && hash_index < 0) {
      hash_index = static_cast<int>(i);
      continue;
    }
    // Header 0 is signed only when its type is checked from the first page; no other non-load
    // header is signed.
    if (ph.p_type == PT_LOAD || (i == 0 && checked_from_first_page(ph))) signed_segments.push_back(i);
  }
  if (hash_index < 0) throw std::runtime_error("no PT_GNU_STACK header to carry the signature");

  // Place the hash segment first: its header is part of what is signed.
  const size_t sig_offset = (image.size() + 15) & ~size_t{15};
  const size_t sig_size = sizeof(SignatureHeader) + signed_segments.size() * sizeof(SignatureEntry);
  Elf32_Phdr hash_ph = elf_phdr_of(image, eh, static_cast<unsigned>(hash_index));
  hash_ph.p_offset = static_cast<Elf32_Off>(sig_offset);
  hash_ph.p_filesz = hash_ph.p_memsz = static_cast<Elf32_Word>(sig_size);
  hash_ph.p_flags = (hash_ph.p_flags & ~0x07000000u) | 0x02000000u;
  // The rewritten header goes into the image before any digest is taken, so a signed PT_PHDR at
  // index 0 covers its new offset, sizes and flags.
  memcpy(image.data() + eh.e_phoff + hash_index * sizeof hash_ph, &hash_ph, sizeof hash_ph);

  SignatureHeader header{};
  memcpy(header.magic, kSignatureMagic, sizeof header.magic);
  header.count = static_cast<uint32_t>(signed_segments.size());
  // Signing never changes the ELF header, so this digest still matches the header of the returned
  // image.
  header.header_digest = keyed_digest(key, kHeaderDomain, image.data(), sizeof(Elf32_Ehdr));
  std::vector<SignatureEntry> entries;
  for (uint32_t i : signed_segments) {
    const Elf32_Phdr ph = elf_phdr_of(image, eh, i);
    if (static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > image.size())
      throw std::runtime_error("segment outside the image");
    // A non-load header is signed only as header 0 read from the first page, so its bytes must end
    // within 4096.
    if (ph.p_type != PT_LOAD && static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > kPage)
      throw std::runtime_error("segment 0 outside the first page");
    // Each segment hashes under its own index as the domain and covers only p_filesz bytes, never
    // bss.
    entries.push_back({i, ph.p_filesz, keyed_digest(key, i, image.data() + ph.p_offset, ph.p_filesz)});
  }

  // Zero padding up to sig_offset; the entries follow in program-header order.
  image.resize(sig_offset, 0);
  const auto* h = reinterpret_cast<const uint8_t*>(&header);
  image.insert(image.end(), h, h + sizeof header);
  for (const SignatureEntry& e : entries) {
    const auto* b = reinterpret_cast<const uint8_t*>(&e);
    image.insert(image.end(), b, b + sizeof e);
  }
  return image;
}

size_t signature_entry_offset(const std::vector<uint8_t>& signed_image, uint32_t segnum) {
  const Elf32_Ehdr eh = header_of(signed_image);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const Elf32_Phdr ph = elf_phdr_of(signed_image, eh, i);
    // Only a header with value 2 in bits 24-26 is read; its count bounds the scan, and the first
    // entry with a matching segnum is returned.
    if ((ph.p_flags & 0x07000000u) != 0x02000000u) continue;
    SignatureHeader header;
    memcpy(&header, signed_image.data() + ph.p_offset, sizeof header);
    for (uint32_t n = 0; n < header.count; ++n) {
      const size_t at = ph.p_offset + sizeof header + n * sizeof(SignatureEntry);
      SignatureEntry e;
      memcpy(&e, signed_image.data() + at, sizeof e);
      if (e.segnum == segnum) return at;
    }
  }
  throw std::runtime_error("no signature entry for that segment");
}
