// The loader's default file and memory functions. They take the DSP's argument
// values and translate them; each ignores the trailing context argument.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "sys_layer.h"

namespace {

constexpr uintptr_t kPageSize = 4096;

// The kernel's 64-bit file status record on this processor, as its fstat64 call fills
// it (the device, and the full inode number at the end).
struct KernelStat64 {
  uint64_t device;
  uint8_t pad0[4];
  uint32_t short_inode;
  uint32_t mode;
  uint32_t links;
  uint32_t user;
  uint32_t group;
  uint64_t represented_device;
  uint8_t pad3[4];
  int64_t size;
  uint32_t block_size;
  uint64_t blocks;
  uint32_t times[6];
  uint64_t inode;
};
static_assert(sizeof(KernelStat64) == 96 && offsetof(KernelStat64, inode) == 88,
              "the kernel's stat64 record");

int host_protection(int protection) {
  int host = PROT_NONE;
  if (protection & SYS_PROT_READ) host |= PROT_READ;
  if (protection & SYS_PROT_WRITE) host |= PROT_WRITE;
  if (protection & SYS_PROT_EXEC) host |= PROT_EXEC;
  return host;
}

// Fresh zero-filled memory, readable and writable whatever protection was asked: the
// loader writes into its mappings before it sets their final protection.
void* fresh_memory(void* address, size_t length, int protection) {
  int host = PROT_READ | PROT_WRITE | (host_protection(protection) & PROT_EXEC);
  void* memory = mmap(address, length, host, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? SYS_MAP_FAILED : memory;
}

// A private copy of the file's bytes from `offset`, filled by reading (the offset
// need not be page-aligned), or mapped privately from a page-aligned offset; what
// lies past the end of the file stays zero. The descriptor's position is left
// alone, as a real mapping leaves it.
//
// The private mapping: pages that hold file bytes are shared with the file until
// written (a write copies only its page), so nothing is copied or zeroed up front.
// A range past the end of the file gets fresh memory under it.
void* copy_of_file(void* address, size_t length, int protection, int fd, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return SYS_MAP_FAILED;
  }
  const int host = PROT_READ | PROT_WRITE | (host_protection(protection) & PROT_EXEC);
  struct stat info;
  const bool mappable = offset % static_cast<off_t>(kPageSize) == 0 && fstat(fd, &info) == 0 &&
                        S_ISREG(info.st_mode) && info.st_size > offset;
  const uint64_t in_file = mappable ? static_cast<uint64_t>(info.st_size - offset) : 0;
  if (mappable && in_file >= length && length % kPageSize == 0) {
    void* whole = mmap(address, length, host, MAP_PRIVATE, fd, offset);
    if (whole != MAP_FAILED) return whole;
  }
  void* memory = fresh_memory(address, length, protection);
  if (memory == SYS_MAP_FAILED) return memory;
  if (mappable && in_file < length) {
    const size_t file_pages = static_cast<size_t>((in_file + kPageSize - 1) / kPageSize * kPageSize);
    if (mmap(memory, file_pages, host, MAP_PRIVATE | MAP_FIXED, fd, offset) != MAP_FAILED)
      return memory;
  }
  char* bytes = static_cast<char*>(memory);
  size_t filled = 0;
  while (filled < length) {
    ssize_t got = pread(fd, bytes + filled, length - filled, offset + static_cast<off_t>(filled));
    if (got == 0) break;  // end of file
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      munmap(memory, length);
      errno = error;
      return SYS_MAP_FAILED;
    }
    filled += static_cast<size_t>(got);
  }
  return memory;
}

}  // namespace

extern "C" int sys_dl_open(const char* path, int flags) {
  // 0x8000 asks for binary mode, which the host does not distinguish.
  int access = flags & O_ACCMODE;
  return open(path, access | O_CLOEXEC);
}

extern "C" int sys_dl_close(int fd) { return close(fd); }

extern "C" size_t sys_dl_read(int fd, void* buffer, size_t count) {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t got = read(fd, bytes + done, count - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : static_cast<size_t>(-1);
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

extern "C" off_t sys_dl_lseek(int fd, off_t offset, int whence) {
  // The DSP's 0, 1 and 2 are the host's SEEK_SET, SEEK_CUR and SEEK_END.
  return lseek(fd, offset, whence);
}

extern "C" void* sys_dl_malloc(size_t size) { return malloc(size); }
extern "C" void sys_dl_free(void* memory) { free(memory); }

extern "C" void* sys_dl_mmap(void* address, size_t length, int protection, int flags, int fd,
                             off_t offset, int /*context*/) {
  if (length == 0) {
    errno = EINVAL;
    return SYS_MAP_FAILED;
  }
  if (flags == SYS_MAP_ANONYMOUS && fd == -1) return fresh_memory(address, length, protection);
  if (flags == SYS_MAP_PRIVATE_COPY && fd >= 0)
    return copy_of_file(address, length, protection, fd, offset);
  // No other combination exists on the DSP.
  errno = EINVAL;
  return SYS_MAP_FAILED;
}

extern "C" int sys_dl_munmap(void* address, size_t length, int /*context*/) {
  return munmap(address, length);
}

extern "C" int sys_dl_mprotect(void* address, size_t length, int protection, int /*context*/) {
  if (reinterpret_cast<uintptr_t>(address) % kPageSize != 0) {
    errno = EINVAL;
    return -1;
  }
  return mprotect(address, length, host_protection(protection));
}

extern "C" int sys_dl_file_identity(int fd, uint64_t* device, uint64_t* inode) {
  // The 64-bit form: a 32-bit inode field would fail on file systems whose inode
  // numbers pass 32 bits. The kernel call itself: the C library's fstat64 converts
  // the whole record to its 64-bit-time layout, which under the simulator costs more
  // code to bring in at every start than the two fields the loader reads.
  KernelStat64 info;
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "0"(SYS_fstat64), "b"(fd), "c"(&info) : "memory");
  if (result != 0) return -1;
  *device = info.device;
  *inode = info.inode;
  return 0;
}
