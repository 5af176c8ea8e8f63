/*
 * Checks that an i386 ELF32 shared object uses only what the loader reads, then rewrites a copy of
 * it for that loader. In the copy, relocation types are renumbered, the linker's PLT header and
 * each PLT entry's pushed value are patched, DT_FLAGS becomes equivalent tags, and e_flags gets
 * kConvertedMark. Converter::run reads and checks the input in a fixed order through the
 * bounds-checked Reader, and each step fills fields that later steps use. Only apply() writes, and
 * only to the output copy. Every failure throws Error, and convert hands the patched bytes back
 * only after run returns.
 */
#include "convert.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "elf32.h"

namespace elfconv {
namespace {

// Measures the text with a first snprintf into no buffer, sizes the string to that length and
// prints again; the size()+1 bound lets snprintf put its terminator in the slot std::string keeps
// past the last character.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, fmt, args...);
  return text;
}

// Names of i386 relocation types, for messages.
constexpr std::array<std::string_view, 44> kI386RelocNames = {
    "R_386_NONE",         "R_386_32",           "R_386_PC32",         "R_386_GOT32",
    "R_386_PLT32",        "R_386_COPY",         "R_386_GLOB_DAT",     "R_386_JUMP_SLOT",
    "R_386_RELATIVE",     "R_386_GOTOFF",       "R_386_GOTPC",        "R_386_32PLT",
    "R_386_12",           "R_386_13",           "R_386_TLS_TPOFF",    "R_386_TLS_IE",
    "R_386_TLS_GOTIE",    "R_386_TLS_LE",       "R_386_TLS_GD",       "R_386_TLS_LDM",
    "R_386_16",           "R_386_PC16",         "R_386_8",            "R_386_PC8",
    "R_386_TLS_GD_32",    "R_386_TLS_GD_PUSH",  "R_386_TLS_GD_CALL",  "R_386_TLS_GD_POP",
    "R_386_TLS_LDM_32",   "R_386_TLS_LDM_PUSH", "R_386_TLS_LDM_CALL", "R_386_TLS_LDM_POP",
    "R_386_TLS_LDO_32",   "R_386_TLS_IE_32",    "R_386_TLS_LE_32",    "R_386_TLS_DTPMOD32",
    "R_386_TLS_DTPOFF32", "R_386_TLS_TPOFF32",  "R_386_SIZE32",       "R_386_TLS_GOTDESC",
    "R_386_TLS_DESC_CALL", "R_386_TLS_DESC",    "R_386_IRELATIVE",    "R_386_GOT32X",
};

// Indexes the name table by type; a type of 44 or more, such as 50, comes back as "relocation type
// 50".
std::string reloc_name(uint32_t type) {
  if (type < kI386RelocNames.size()) return std::string(kI386RelocNames[type]);
  return format("relocation type %u", type);
}

// i386 dynamic relocation type -> the loader's type; -1 where the loader has none.
constexpr int kNoTarget = -1;
// Built at compile time: every type starts as kNoTarget and only the listed ones get a loader
// number, with TLS_TPOFF and TLS_TPOFF32 both mapping to 63.
constexpr std::array<int, 38> kTypeMap = [] {
  std::array<int, 38> map{};
  map.fill(kNoTarget);
  map[0] = 0;    // NONE
  map[1] = 6;    // 32
  map[5] = 32;   // COPY
  map[6] = 33;   // GLOB_DAT
  map[7] = 34;   // JMP_SLOT
  map[8] = 35;   // RELATIVE
  map[14] = 63;  // TLS_TPOFF
  map[35] = 44;  // TLS_DTPMOD32
  map[36] = 47;  // TLS_DTPOFF32
  map[37] = 63;  // TLS_TPOFF32
  return map;
}();

// Types past the table, such as R_386_IRELATIVE (42), have no target, so check_type refuses them.
int target_type(uint32_t type) { return type < kTypeMap.size() ? kTypeMap[type] : kNoTarget; }

struct TagInfo {
  uint32_t tag;
  const char* name;
  const char* remedy;
};

constexpr const char* kInitArrayRemedy =
    "the loader runs only DT_INIT and DT_FINI; link with tools/simcc, whose _init and _fini run "
    "the constructor and destructor arrays, or run them from your own _init";
constexpr const char* kVersionRemedy =
    "symbol versions are not supported; link without a version script";

// Tags with link-time advice; a tag above the loader's range that is not listed still gets the
// generic message from unsupported_tag_message.
constexpr TagInfo kUnsupportedTags[] = {
    {24, "DT_BIND_NOW", "link without -z now; open the object with RTLD_NOW instead"},
    {25, "DT_INIT_ARRAY", kInitArrayRemedy},
    {26, "DT_FINI_ARRAY", kInitArrayRemedy},
    {27, "DT_INIT_ARRAYSZ", kInitArrayRemedy},
    {28, "DT_FINI_ARRAYSZ", kInitArrayRemedy},
    {29, "DT_RUNPATH", "link with --disable-new-dtags so the search path is DT_RPATH"},
    {32, "DT_PREINIT_ARRAY", kInitArrayRemedy},
    {33, "DT_PREINIT_ARRAYSZ", kInitArrayRemedy},
    {0x6ffffef5, "DT_GNU_HASH", "link with --hash-style=sysv"},
    {0x6ffffff0, "DT_VERSYM", kVersionRemedy},
    {0x6ffffff9, "DT_RELACOUNT", "link with -z nocombreloc"},
    {0x6ffffffa, "DT_RELCOUNT", "link with -z rela -z nocombreloc"},
    {0x6ffffffb, "DT_FLAGS_1", "link without -z options that set DT_FLAGS_1 (now, nodelete, ...)"},
    {0x6ffffffc, "DT_VERDEF", kVersionRemedy},
    {0x6ffffffd, "DT_VERDEFNUM", kVersionRemedy},
    {0x6ffffffe, "DT_VERNEED", kVersionRemedy},
    {0x6fffffff, "DT_VERNEEDNUM", kVersionRemedy},
};

// Linear search by tag; an unlisted tag yields the message without a remedy.
std::string unsupported_tag_message(uint32_t tag) {
  for (const TagInfo& info : kUnsupportedTags) {
    if (info.tag == tag) {
      return format("dynamic tag %s (0x%x) is not supported: the loader reads tags 0..23 only; %s",
                    info.name, tag, info.remedy);
    }
  }
  return format("dynamic tag 0x%x is not supported: the loader reads tags 0..23 only", tag);
}

struct DynEntry {
  uint32_t tag;
  uint32_t value;
};

// One decoded RELA entry; file_offset lets apply patch the entry's type byte in the output copy.
struct Rela {
  uint64_t file_offset;  // of the entry itself
  uint32_t offset;
  uint32_t type;
  uint32_t symbol;
};

// The file fields of a PT_LOAD or PT_DYNAMIC header; memsz is checked once in read_program_headers
// and not kept.
struct Segment {
  uint32_t offset;
  uint32_t vaddr;
  uint32_t filesz;
};

// Bounds-checked view of the file; every read of an untrusted offset goes through it.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size(); }
  // Compares offset first and then the length against the room left, so no sum can wrap: offset
  // 2^64-1 with length 4 is refused instead of looking like a small end.
  bool holds(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  uint8_t u8(uint64_t offset) const {
    require(offset, 1);
    return bytes_[offset];
  }
  // Little-endian assembly, matching the EI_DATA check in check_header.
  uint16_t u16(uint64_t offset) const {
    require(offset, 2);
    return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  uint32_t u32(uint64_t offset) const {
    require(offset, 4);
    return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes_[offset + 3]) << 24;
  }

 private:
  // Every read comes here first, so a short or corrupt file ends in an Error naming the bytes it
  // needed, not in an out-of-range access.
  void require(uint64_t offset, uint64_t length) const {
    if (!holds(offset, length))
      throw Error(format("truncated file: %llu bytes needed at offset 0x%llx, file has %llu",
                         static_cast<unsigned long long>(length),
                         static_cast<unsigned long long>(offset),
                         static_cast<unsigned long long>(bytes_.size())));
  }
  // Only a reference: the vector given to the constructor must outlive the Reader.
  const std::vector<uint8_t>& bytes_;
};

// Writes little-endian with no bounds check; every caller passes an offset the Reader has already
// read 4 bytes from.
void put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 12 bytes a linker-made PLT header must match, and the bytes that replace it; finding the
// replacement already there means a second conversion.
constexpr std::array<uint8_t, 12> kLinkerPltHeader = {0xff, 0xb3, 0x04, 0x00, 0x00, 0x00,
                                                      0xff, 0xa3, 0x08, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 12> kLoaderPltHeader = {0xff, 0xb3, 0x08, 0x00, 0x00, 0x00,
                                                      0xff, 0xa3, 0x04, 0x00, 0x00, 0x00};
// Each entry is 16 bytes, and its GOT slot first holds the entry's address plus 6.
constexpr uint32_t kPltEntrySize = 16;
constexpr uint32_t kPltPushOffset = 6;  // the GOT slot first points at the entry's push

class Converter {
 public:
  // in_ reads the caller's vector while out_ starts as a full copy, so checks always see the
  // original bytes while patches build up.
  Converter(const std::vector<uint8_t>& input, const Options& options)
      : in_(input), out_(input), options_(options) {}

  // The order is required: file_offset needs loads_, read_symbols relies on check_tags having
  // proved DT_HASH exists, check_type's messages use the symbol tables, and apply relies on
  // check_type having refused every unmapped type.
  Summary run() {
    check_header();
    read_program_headers();
    read_dynamic();
    check_tags();
    read_symbols();
    read_relocations();
    plan_plt();
    apply();
    return summary_;
  }

  std::vector<uint8_t>& result() { return out_; }

 private:
  // The size test comes first, so a short file gets this message rather than a generic truncation;
  // the converted mark is tested before type and machine.
  void check_header() {
    if (in_.size() < kEhdrSize)
      throw Error(format("truncated file: %llu bytes, an ELF header needs %u",
                         static_cast<unsigned long long>(in_.size()), kEhdrSize));
    if (in_.u8(0) != 0x7f || in_.u8(1) != 'E' || in_.u8(2) != 'L' || in_.u8(3) != 'F')
      throw Error("not an ELF file");
    if (in_.u8(kEiClass) != 1) throw Error("not an ELF32 file");
    if (in_.u8(kEiData) != 1) throw Error("not a little-endian ELF file");
    if (in_.u8(kEiVersion) != 1 || in_.u32(kEVersion) != 1)
      throw Error("unsupported ELF version");
    if (in_.u32(kEFlags) == kConvertedMark) throw Error("already converted");
    if (in_.u16(kEType) != kEtDyn)
      throw Error(format("not a shared object (e_type %u)", in_.u16(kEType)));
    if (in_.u16(kEMachine) != kEm386)
      throw Error(format("not an i386 object (e_machine %u)", in_.u16(kEMachine)));
  }

  void read_program_headers() {
    uint32_t phoff = in_.u32(kEPhoff);
    uint16_t phnum = in_.u16(kEPhnum);
    if (phnum == 0) throw Error("no program headers");
    if (in_.u16(kEPhentsize) != kPhdrSize)
      throw Error(format("program header size %u, expected %u", in_.u16(kEPhentsize), kPhdrSize));
    if (phnum > kMaxProgramHeaders)
      throw Error(format("%u program headers; the loader accepts at most %u", phnum,
                         kMaxProgramHeaders));
    // Summed in 64 bits, so a phoff near 2^32 cannot wrap; all headers must lie within the first
    // kFirstPage bytes.
    uint64_t end = uint64_t{phoff} + uint64_t{phnum} * kPhdrSize;
    if (end > kFirstPage)
      throw Error(format("program headers end at byte %llu, past the first %u bytes",
                         static_cast<unsigned long long>(end), kFirstPage));
    if (!in_.holds(phoff, end - phoff)) throw Error("truncated file: program headers cut off");

    int dynamic_count = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
      uint64_t ph = phoff + uint64_t{i} * kPhdrSize;
      uint32_t type = in_.u32(ph + kPType);
      Segment seg{in_.u32(ph + kPOffset), in_.u32(ph + kPVaddr), in_.u32(ph + kPFilesz)};
      // Other segment types are skipped without bounds checks; their fields were read but are
      // never used.
      if (type != kPtLoad && type != kPtDynamic) continue;
      if (!in_.holds(seg.offset, seg.filesz))
        throw Error(format("truncated file: segment %u (offset 0x%x, 0x%x bytes) is cut off", i,
                           seg.offset, seg.filesz));
      if (type == kPtLoad) {
        if (in_.u32(ph + kPMemsz) < seg.filesz)
          throw Error(format("segment %u has more file bytes than memory bytes", i));
        loads_.push_back(seg);
      } else {
        dynamic_ = seg;
        ++dynamic_count;
      }
    }
    if (dynamic_count == 0) throw Error("no dynamic segment");
    if (dynamic_count > 1) throw Error("more than one dynamic segment");
  }

  // File offset of `length` bytes at virtual address `vaddr`, when one loadable
  // segment holds all of them in the file.
  std::optional<uint64_t> file_offset(uint32_t vaddr, uint64_t length) const {
    // The first segment that holds the range wins, and only file bytes count; e.g. with vaddr
    // 0x1000 and filesz 0x100, 4 bytes at 0x10fc fit but 4 bytes at 0x10fd do not.
    for (const Segment& seg : loads_) {
      uint64_t begin = seg.vaddr;
      uint64_t end = begin + seg.filesz;
      if (vaddr >= begin && vaddr <= end && length <= end - vaddr)
        return uint64_t{seg.offset} + (vaddr - begin);
    }
    return std::nullopt;
  }

  uint64_t require_offset(uint32_t vaddr, uint64_t length, const char* what) const {
    auto offset = file_offset(vaddr, length);
    if (!offset)
      throw Error(format("%s at 0x%x (0x%llx bytes) lies outside the file's loadable segments",
                         what, vaddr, static_cast<unsigned long long>(length)));
    return *offset;
  }

  void read_dynamic() {
    // Capacity is the number of whole entries in the segment, e.g. 0x80 bytes of 8-byte entries
    // give 16; the scan stops at the first DT_NULL and ignores later slots.
    dyn_capacity_ = dynamic_.filesz / kDynSize;
    for (uint32_t i = 0;; ++i) {
      if (i == dyn_capacity_) throw Error("dynamic section has no DT_NULL terminator");
      uint64_t at = uint64_t{dynamic_.offset} + uint64_t{i} * kDynSize;
      DynEntry entry{in_.u32(at), in_.u32(at + 4)};
      if (entry.tag == kDtNull) break;
      dyn_.push_back(entry);
    }
    // Counts the terminator too, so rewrite_dynamic overwrites at least every slot that was in
    // use.
    dyn_used_ = static_cast<uint32_t>(dyn_.size()) + 1;
  }

  std::optional<uint32_t> tag_value(uint32_t tag) const {
    std::optional<uint32_t> value;
    for (const DynEntry& entry : dyn_)  // the last entry wins, as in the loader
      if (entry.tag == tag) value = entry.value;
    return value;
  }

  bool has_tag(uint32_t tag) const { return tag_value(tag).has_value(); }

  void check_tags() {
    // REL is detected by any REL tag or by DT_PLTREL naming DT_REL, before the generic DT_PLTREL
    // test, so these files get the -z rela advice.
    if (has_tag(kDtRel) || has_tag(kDtRelSz) || has_tag(kDtRelEnt) ||
        tag_value(kDtPltRel) == kDtRel)
      throw Error("REL relocation tables are not supported: link with -z rela");
    if (auto pltrel = tag_value(kDtPltRel); pltrel && *pltrel != kDtRela)
      throw Error(format("DT_PLTREL %u is neither DT_RELA nor DT_REL", *pltrel));
    if (auto ent = tag_value(kDtRelaEnt); ent && *ent != kRelaSize)
      throw Error(format("DT_RELAENT %u, expected %u", *ent, kRelaSize));
    for (const DynEntry& entry : dyn_) {
      if (entry.tag == kDtFlags) {
        // Only DF_SYMBOLIC, DF_TEXTREL and DF_STATIC_TLS may be set; flags_ ORs together the
        // values of every DT_FLAGS entry.
        uint32_t unknown = entry.value & ~(kDfSymbolic | kDfTextRel | kDfStaticTls);
        if (unknown)
          throw Error(format("DT_FLAGS bits 0x%x have no equivalent the loader reads (DF_ORIGIN "
                             "0x1, DF_BIND_NOW 0x8: link without -z origin or -z now)",
                             unknown));
        flags_ |= entry.value;
      } else if (entry.tag > kLastLoaderTag) {
        throw Error(unsupported_tag_message(entry.tag));
      }
    }
    if (!has_tag(kDtHash))
      throw Error("no SysV hash table (DT_HASH): link with --hash-style=sysv");
  }

  void read_symbols() {
    auto symtab = tag_value(kDtSymTab);
    auto strtab = tag_value(kDtStrTab);
    auto strsz = tag_value(kDtStrSz);
    // Dereferencing is possible because check_tags refused files without DT_HASH; the hash table's
    // second word, nchain, equals the symbol count and sizes the symbol table.
    uint64_t hash = require_offset(*tag_value(kDtHash), 8, "hash table");
    uint32_t nchain = in_.u32(hash + 4);
    // symtab_ and strtab_ stay empty when a table does not fit in one loadable segment, and names
    // then degrade instead of failing.
    if (symtab) symtab_ = file_offset(*symtab, uint64_t{nchain} * kSymSize);
    if (strtab && strsz) strtab_ = file_offset(*strtab, *strsz);
    nsyms_ = nchain;
    strsz_ = strsz.value_or(0);
    // The loader binds a reference to an indirect function to its resolver.
    if (symtab_) {
      // Starts at 1 to skip the null symbol; the low 4 bits of st_info are the type, and only
      // defined indirect functions (section index nonzero) are refused.
      for (uint32_t i = 1; i < nsyms_; ++i) {
        uint64_t sym = *symtab_ + uint64_t{i} * kSymSize;
        if ((in_.u8(sym + kStInfo) & 0xf) == kSttGnuIfunc && in_.u16(sym + kStShndx) != 0)
          throw Error(format("%s is an indirect function (STT_GNU_IFUNC), which the loader "
                             "cannot bind; define it as an ordinary function",
                             symbol_name(i).c_str()));
      }
    }
  }

  // The symbol's name for messages; degraded rather than refused when tables are odd.
  std::string symbol_name(uint32_t index) const {
    if (index == 0) return "no symbol";
    if (!symtab_ || !strtab_ || index >= nsyms_) return format("symbol #%u", index);
    uint32_t name = in_.u32(*symtab_ + uint64_t{index} * kSymSize);
    if (name >= strsz_) return format("symbol #%u", index);
    std::string text;
    // Copying stops at a NUL or at the end of the string table, so an unterminated name is cut
    // short rather than read beyond.
    for (uint64_t at = *strtab_ + name; at < *strtab_ + strsz_ && in_.u8(at) != 0; ++at)
      text.push_back(static_cast<char>(in_.u8(at)));
    return "'" + text + "'";
  }

  // Size must be whole entries; size 0 returns an empty table without mapping vaddr, so absent
  // tables, whose tags default to 0, pass.
  std::vector<Rela> read_table(uint32_t vaddr, uint32_t size, const char* what) const {
    if (size % kRelaSize != 0)
      throw Error(format("%s size %u is not a multiple of %u", what, size, kRelaSize));
    std::vector<Rela> table;
    if (size == 0) return table;
    uint64_t base = require_offset(vaddr, size, what);
    for (uint32_t i = 0; i < size / kRelaSize; ++i) {
      uint64_t at = base + uint64_t{i} * kRelaSize;
      uint32_t info = in_.u32(at + 4);
      // r_info splits into the type in the low 8 bits and the symbol index in the upper 24.
      table.push_back({at, in_.u32(at), info & 0xff, info >> 8});
    }
    return table;
  }

  void read_relocations() {
    // A missing tag reads as 0, which read_table treats as an empty table.
    uint32_t rela = tag_value(kDtRela).value_or(0);
    uint32_t relasz = tag_value(kDtRelaSz).value_or(0);
    uint32_t jmprel = tag_value(kDtJmpRel).value_or(0);
    uint32_t pltrelsz = tag_value(kDtPltRelSz).value_or(0);
    if (pltrelsz != 0 && !has_tag(kDtJmpRel)) throw Error("DT_PLTRELSZ without DT_JMPREL");
    if (pltrelsz != 0 && !has_tag(kDtPltRel)) throw Error("DT_JMPREL without DT_PLTREL");
    if (relasz != 0 && !has_tag(kDtRela)) throw Error("DT_RELASZ without DT_RELA");
    // A general table that runs into the PLT table ends where the PLT table starts.
    if (pltrelsz != 0 && relasz != 0) {
      uint64_t rela_end = uint64_t{rela} + relasz;
      uint64_t plt_end = uint64_t{jmprel} + pltrelsz;
      if (jmprel < rela_end && rela_end <= plt_end && jmprel >= rela)
        relasz = jmprel - rela;
      else if (rela < plt_end && jmprel < rela_end)
        throw Error("the general and PLT relocation tables overlap");
    }
    general_ = read_table(rela, relasz, "relocation table (DT_RELA)");
    plt_ = read_table(jmprel, pltrelsz, "PLT relocation table (DT_JMPREL)");

    // The general table is checked first, so the first problem reported follows table order.
    for (const Rela& r : general_) check_type(r, false);
    for (const Rela& r : plt_) check_type(r, true);
  }

  void check_type(const Rela& r, bool in_plt) {
    if (target_type(r.type) == kNoTarget)
      throw Error(format("unsupported relocation %s (%u) against %s at 0x%x", reloc_name(r.type).c_str(),
                         r.type, symbol_name(r.symbol).c_str(), r.offset));
    if (in_plt && r.type != kR386JmpSlot)
      throw Error(format("%s against %s in the PLT relocation table: only R_386_JUMP_SLOT "
                         "belongs there",
                         reloc_name(r.type).c_str(), symbol_name(r.symbol).c_str()));
    // Types 14, 37 and 5 are still converted; they only add warnings to the summary.
    if (r.type == 14 || r.type == 37)
      summary_.warnings.push_back(
          format("%s against %s: initial-exec TLS, which the loader refuses; compile with "
                 "-ftls-model=global-dynamic",
                 reloc_name(r.type).c_str(), symbol_name(r.symbol).c_str()));
    if (r.type == 5)
      summary_.warnings.push_back(format("R_386_COPY against %s: the loader refuses it in a "
                                         "shared object",
                                         symbol_name(r.symbol).c_str()));
  }

  // Finds the PLT through the GOT slots of the JMPREL entries: lld points each
  // slot at its entry's push, which is followed by a jump to the header.
  void plan_plt() {
    // Without PLT relocations plt_header_ stays empty and apply leaves the PLT code alone.
    if (plt_.empty()) return;
    auto pltgot = tag_value(kDtPltGot);
    if (!pltgot) throw Error("PLT relocations without DT_PLTGOT");
    std::optional<uint32_t> header;
    for (uint32_t i = 0; i < plt_.size(); ++i) {
      const Rela& r = plt_[i];
      uint32_t slot_value = in_.u32(require_offset(r.offset, 4, "PLT GOT slot"));
      // Computed before the range test; a slot value below 6 wraps, but the test below refuses it
      // before use.
      uint32_t entry = slot_value - kPltPushOffset;
      auto at = file_offset(entry, kPltEntrySize);
      if (slot_value < kPltPushOffset || !at)
        throw Error(format("GOT slot of %s does not point into a PLT entry",
                           symbol_name(r.symbol).c_str()));
      // The entry is matched byte by byte: opcodes at 0, 6 and 11, a displacement at 2 equal to
      // the slot's offset from DT_PLTGOT, the pushed word at 7 and the jump displacement at 12.
      uint32_t push = in_.u32(*at + 7);
      bool layout = in_.u8(*at) == 0xff && in_.u8(*at + 1) == 0xa3 &&
                    in_.u32(*at + 2) == r.offset - *pltgot && in_.u8(*at + 6) == 0x68 &&
                    in_.u8(*at + 11) == 0xe9;
      if (!layout)
        throw Error(format("unexpected PLT entry for %s at 0x%x", symbol_name(r.symbol).c_str(),
                           entry));
      // Entry i must push i entry sizes, e.g. the third entry pushes 2*kRelaSize, which ties each
      // entry to its relocation.
      if (push != i * kRelaSize)
        throw Error(format("PLT entry for %s pushes 0x%x, expected relocation offset 0x%x",
                           symbol_name(r.symbol).c_str(), push, i * kRelaSize));
      // The jump counts from the end of the 16-byte entry, and every entry must reach the same
      // header.
      uint32_t target = entry + kPltEntrySize + in_.u32(*at + 12);
      if (header && *header != target) throw Error("PLT entries jump to different headers");
      header = target;
      plt_push_.push_back(*at + 7);
    }
    plt_header_ = require_offset(*header, kLinkerPltHeader.size(), "PLT header");
    auto bytes_equal = [&](const std::array<uint8_t, 12>& expected) {
      for (size_t i = 0; i < expected.size(); ++i)
        if (in_.u8(*plt_header_ + i) != expected[i]) return false;
      return true;
    };
    // The patched form is tested first, so a second run reports "already converted" rather than an
    // unexpected header.
    if (bytes_equal(kLoaderPltHeader)) throw Error("already converted (PLT header is patched)");
    if (!bytes_equal(kLinkerPltHeader))
      throw Error(format("unexpected PLT header at 0x%x", *header));
  }

  void apply() {
    for (const std::vector<Rela>* table : {&general_, &plt_}) {
      for (const Rela& r : *table) {
        // Only the low byte of r_info changes, so the symbol index above it stays; the mapped
        // values 0..63 fit in it, and check_type has already refused -1.
        out_[r.file_offset + 4] = static_cast<uint8_t>(target_type(r.type));
        ++summary_.relocations;
      }
    }
    if (plt_header_) {
      std::copy(kLoaderPltHeader.begin(), kLoaderPltHeader.end(), out_.begin() + *plt_header_);
      // Each pushed byte offset becomes the entry's index, e.g. 2*kRelaSize becomes 2.
      for (uint32_t i = 0; i < plt_push_.size(); ++i) put32(out_, plt_push_[i], i);
      summary_.plt_entries = static_cast<uint32_t>(plt_push_.size());
    }
    rewrite_dynamic();
    // Written last; check_header refuses any file that bears this mark.
    put32(out_, kEFlags, kConvertedMark);
  }

  // DT_FLAGS becomes the tags 0..23 that say the same; DT_SYMBOLIC goes where
  // DT_FLAGS was or into a spare DT_NULL slot.
  void rewrite_dynamic() {
    std::vector<DynEntry> entries;
    for (const DynEntry& entry : dyn_)
      if (entry.tag != kDtFlags) entries.push_back(entry);
    // options_.symbolic asks for DT_SYMBOLIC even without DF_SYMBOLIC; none is added when the tag
    // is already present.
    if ((options_.symbolic || (flags_ & kDfSymbolic)) && !has_tag(kDtSymbolic))
      entries.push_back({kDtSymbolic, 0});
    if ((flags_ & kDfTextRel) && !has_tag(kDtTextRel)) entries.push_back({kDtTextRel, 0});
    // Room is needed for the entries plus DT_NULL; dropping DT_FLAGS frees one slot, so
    // DT_SYMBOLIC alone fits whenever DT_FLAGS was there.
    if (entries.size() + 1 > dyn_capacity_)
      throw Error("no room for DT_SYMBOLIC in the dynamic section: link with -Bsymbolic "
                  "(tools/simcc --symbolic) so that it has a DT_FLAGS entry to replace");
    // E.g. 10 entries plus DT_NULL used 11 slots; if DT_FLAGS held only DF_STATIC_TLS, 9 entries
    // stay and slots 9 and 10 become DT_NULL, so no stale entry is left.
    uint32_t slots = std::max<uint32_t>(dyn_used_, static_cast<uint32_t>(entries.size()) + 1);
    for (uint32_t i = 0; i < slots; ++i) {
      DynEntry entry = i < entries.size() ? entries[i] : DynEntry{kDtNull, 0};
      uint64_t at = uint64_t{dynamic_.offset} + uint64_t{i} * kDynSize;
      put32(out_, at, entry.tag);
      put32(out_, at + 4, entry.value);
    }
  }

  Reader in_;
  std::vector<uint8_t> out_;
  Options options_;
  Summary summary_;
  std::vector<Segment> loads_;
  Segment dynamic_{};
  std::vector<DynEntry> dyn_;
  // Set by read_dynamic; rewrite_dynamic may never write more slots than this.
  uint32_t dyn_capacity_ = 0;
  uint32_t dyn_used_ = 0;
  // DF_SYMBOLIC and DF_TEXTREL in here decide which tags rewrite_dynamic adds.
  uint32_t flags_ = 0;
  std::optional<uint64_t> symtab_;
  std::optional<uint64_t> strtab_;
  uint32_t nsyms_ = 0;
  uint32_t strsz_ = 0;
  std::vector<Rela> general_;
  std::vector<Rela> plt_;
  // File offset of each entry's pushed word, in plt_ order, so index i is the value written there.
  std::vector<uint64_t> plt_push_;
  std::optional<uint64_t> plt_header_;
};

}  // namespace

// If run throws, the caller's image is unchanged, because patches went only into the converter's
// copy; the swap comes after in_ is last read.
Summary convert(std::vector<uint8_t>& image, const Options& options) {
  Converter converter(image, options);
  Summary summary = converter.run();
  image.swap(converter.result());
  return summary;
}

}  // namespace elfconv
