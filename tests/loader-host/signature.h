// The test host's own signature scheme: a keyed 64-bit hash (FNV-1a with a
// secret starting point and a keyed final mix) over the ELF header and over each
// checked segment, kept in the object's hash segment.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

// Incremental keyed hash of one part of an object. `domain` names the part (the
// program-header index, or kHeaderDomain), so that parts cannot be swapped.
class KeyedHash {
 public:
  KeyedHash(const HashKey& key, uint32_t domain);
  void update(const void* bytes, size_t count);
  uint64_t digest() const;
  uint64_t length() const { return length_; }

 private:
  uint64_t state_;
  uint64_t k1_;
  uint64_t length_ = 0;
};

uint64_t keyed_digest(const HashKey& key, uint32_t domain, const void* bytes, size_t count);

constexpr uint32_t kHeaderDomain = 0xFFFFFFFFu;
constexpr char kSignatureMagic[8] = {'H', 'O', 'S', 'T', 'S', 'I', 'G', '1'};

// Layout of the hash segment: a header, then one entry per signed segment.
struct SignatureHeader {
  char magic[8];
  uint32_t count;
  uint32_t reserved;
  uint64_t header_digest;  // over the 52 bytes of the ELF header
};

struct SignatureEntry {
  uint32_t segnum;  // program-header index
  uint32_t length;  // p_filesz
  uint64_t digest;
};

// Signs an ELF32 image: its PT_GNU_STACK header becomes the hash segment (flag
// value 2 in bits 24-26), placed after the file's last byte. Signed are the ELF
// header, every PT_LOAD and program header 0 when the loader checks it from
// the first page (a type other than load, dynamic, interpreter or TLS).
// Throws std::runtime_error for an image it cannot sign.
std::vector<uint8_t> sign_image(std::vector<uint8_t> image, const HashKey& key);

// File offset of the signature entry of program header `segnum` in a signed
// image; throws when there is none.
size_t signature_entry_offset(const std::vector<uint8_t>& signed_image, uint32_t segnum);
