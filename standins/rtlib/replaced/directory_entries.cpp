// Directory entries for programs built with 32-bit file offsets. The C library reads a
// directory's entries in the kernel's 64-bit form and converts them to the 32-bit
// form; it refuses a position that does not fit 32 bits with EOVERFLOW. A 32-bit
// program on a 64-bit host is handed positions that fit, but under the simulator the
// host takes the program for a 64-bit one, and file systems that hash names (ext4)
// then hand out 64-bit positions: every listing would fail. This conversion keeps the
// low 32 bits of a position instead (telldir and seekdir on such a directory are then
// not exact); an inode number that does not fit is still refused, as before. It
// replaces the C library's (weakened in the image's copy of its archive).
#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's record: 64-bit inode and position, then length, type and name.
struct KernelEntry {
  uint64_t d_ino;
  int64_t d_off;
  uint16_t d_reclen;
  uint8_t d_type;
  char d_name[1];
};
constexpr size_t kKernelHeader = offsetof(KernelEntry, d_name);
constexpr size_t kEntryHeader = offsetof(struct dirent, d_name);
static_assert(kEntryHeader < kKernelHeader, "a converted record is never longer than its source");

}  // namespace

// Reads into the caller's buffer and converts in place: each converted record is
// shorter than its source, so writing never overtakes reading.
extern "C" ssize_t __getdents(int fd, void* buffer, size_t size) {
  const long got = syscall(SYS_getdents64, fd, buffer, size);
  if (got <= 0) return got;
  char* in = static_cast<char*>(buffer);
  char* const end = in + got;
  char* out = in;
  int64_t last_position = -1;  // of the last record converted
  while (in < end) {
    KernelEntry header;
    memcpy(&header, in, kKernelHeader);
    const char* name = in + kKernelHeader;
    const size_t name_length = strnlen(name, header.d_reclen - kKernelHeader);
    if (header.d_ino > UINT32_MAX) {
      // Hand over what was converted and read this record again next time.
      if (out == buffer) {
        errno = EOVERFLOW;
        return -1;
      }
      lseek64(fd, last_position, SEEK_SET);
      break;
    }
    const size_t length =
        (kEntryHeader + name_length + 1 + alignof(struct dirent) - 1) & ~(alignof(struct dirent) - 1);
    memmove(out + kEntryHeader, name, name_length);
    out[kEntryHeader + name_length] = '\0';
    auto* entry = reinterpret_cast<struct dirent*>(out);
    entry->d_ino = static_cast<ino_t>(header.d_ino);
    entry->d_off = static_cast<off_t>(header.d_off);
    entry->d_reclen = static_cast<unsigned short>(length);
    entry->d_type = header.d_type;
    last_position = header.d_off;
    out += length;
    in += header.d_reclen;
  }
  return out - static_cast<char*>(buffer);
}
