// ELF32 constants and little-endian access used by the conversion tool.
#pragma once

#include <cstdint>

namespace elfconv {

inline constexpr uint32_t kEhdrSize = 52;
inline constexpr uint32_t kPhdrSize = 32;
inline constexpr uint32_t kDynSize = 8;
inline constexpr uint32_t kRelaSize = 12;
inline constexpr uint32_t kSymSize = 16;
inline constexpr uint32_t kFirstPage = 4096;
inline constexpr uint32_t kMaxProgramHeaders = 10;

// ELF header field offsets.
inline constexpr uint32_t kEiClass = 4, kEiData = 5, kEiVersion = 6;
inline constexpr uint32_t kEType = 16, kEMachine = 18, kEVersion = 20, kEPhoff = 28,
                          kEFlags = 36, kEPhentsize = 42, kEPhnum = 44;

inline constexpr uint16_t kEtDyn = 3;
inline constexpr uint16_t kEm386 = 3;

// Program header types and field offsets.
inline constexpr uint32_t kPtLoad = 1, kPtDynamic = 2;
inline constexpr uint32_t kPType = 0, kPOffset = 4, kPVaddr = 8, kPFilesz = 16, kPMemsz = 20;

// Dynamic tags.
inline constexpr uint32_t kDtNull = 0, kDtNeeded = 1, kDtPltRelSz = 2, kDtPltGot = 3, kDtHash = 4,
                          kDtStrTab = 5, kDtSymTab = 6, kDtRela = 7, kDtRelaSz = 8,
                          kDtRelaEnt = 9, kDtStrSz = 10, kDtSymbolic = 16, kDtRel = 17,
                          kDtRelSz = 18, kDtRelEnt = 19, kDtPltRel = 20, kDtTextRel = 22,
                          kDtJmpRel = 23, kDtFlags = 30;
inline constexpr uint32_t kLastLoaderTag = 23;

// DT_FLAGS bits.
inline constexpr uint32_t kDfSymbolic = 0x2, kDfTextRel = 0x4, kDfStaticTls = 0x10;

// Symbol fields and types.
inline constexpr uint32_t kStInfo = 12, kStShndx = 14;
inline constexpr uint8_t kSttGnuIfunc = 10;

// i386 relocation types the tool reads.
inline constexpr uint32_t kR386JmpSlot = 7;

// Marks a converted object in e_flags, which i386 objects leave 0.
inline constexpr uint32_t kConvertedMark = 0x31565254;  // "TRV1"

}  // namespace elfconv
