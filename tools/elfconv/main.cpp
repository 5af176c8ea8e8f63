// elfconv: turns an i386 shared object linked by ld.lld into an object for the
// simulator's loader (relocation numbers, PLT contract, dynamic tags 0..23).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "usage: elfconv [--symbolic] [-o OUTPUT] INPUT\n"
      "Converts an i386 shared object for the simulator's loader, in place unless -o is given.\n"
      "  --symbolic  give the object DT_SYMBOLIC (its own definitions are searched first)\n"
      "  -o OUTPUT   write the converted object to OUTPUT\n",
      out);
}

// Opens read-only and rejects anything that is not a regular file, then reads in 64 KiB chunks
// until EOF. On any failure it closes the descriptor, puts strerror text or a message in error,
// and returns false.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, mode_t& mode,
               std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    close(fd);
    return false;
  }
  // Keeps only the permission, setuid, setgid and sticky bits, dropping the file-type bits, so
  // write_file's fchmod can give the output the input's permissions.
  mode = st.st_mode & 07777;
  bytes.clear();
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

// Writes next to the destination and renames, so a failed write never leaves a
// half-written object behind.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode,
                std::string& error) {
  // mkstemp replaces the trailing XXXXXX. The temporary file sits in the destination's directory,
  // so the final rename stays within one filesystem and replaces the file in one step.
  std::string temp = path + ".elfconv-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The file is closed before the rename, so a late write error reported by close stops the
  // existing destination from being replaced. On any failure here the temporary file is removed.
  if (fchmod(fd, mode) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  elfconv::Options options;
  std::string input;
  std::string output;
  // "-o" as the last argument has no value, so it falls through to the unknown-option branch. For
  // example, "elfconv a.so -o" prints "unknown option '-o'" and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--symbolic") {
      options.symbolic = true;
    } else if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "elfconv: unknown option '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    } else if (input.empty()) {
      input = arg;
    } else {
      std::fprintf(stderr, "elfconv: more than one input ('%s', '%s')\n", input.c_str(),
                   arg.c_str());
      return 2;
    }
  }
  if (input.empty()) {
    usage(stderr);
    return 2;
  }
  // Without -o the converted object overwrites the input file.
  if (output.empty()) output = input;

  std::vector<uint8_t> image;
  mode_t mode = 0644;
  std::string error;
  if (!read_file(input, image, mode, error)) {
    std::fprintf(stderr, "elfconv: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  // A refused input exits with 1 before anything is written, so the file on disk is untouched.
  // Warnings are printed but do not change the exit status.
  try {
    elfconv::Summary summary = elfconv::convert(image, options);
    for (const std::string& warning : summary.warnings)
      std::fprintf(stderr, "elfconv: %s: warning: %s\n", input.c_str(), warning.c_str());
  } catch (const elfconv::Error& e) {
    std::fprintf(stderr, "elfconv: %s: %s\n", input.c_str(), e.what());
    return 1;
  }
  if (!write_file(output, image, mode, error)) {
    std::fprintf(stderr, "elfconv: %s: %s\n", output.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
