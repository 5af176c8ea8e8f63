// Redirects this process's standard output (descriptor 1) into a temporary file for
// the life of the object; text() ends the capture and returns what was written.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char path[] = "/tmp/stdout_capture_XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(1);
    dup2(file_, 1);
  }
  ~StdoutCapture() {
    finish();
    close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() {
    finish();
    std::string out;
    char chunk[4096];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }

 private:
  void finish() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }

  int file_ = -1;
  int saved_ = -1;
};
