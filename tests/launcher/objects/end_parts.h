// What each object of the program-end tests leaves to its end: an exit handler, a
// static destructor, a destructor function and a static std::ofstream whose line
// reaches its file only when the stream is destroyed. Each prints "<who> ..." as it
// runs, so the order shows.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#define END_PARTS(who)                                                                        \
  namespace {                                                                                 \
  struct StaticReporter {                                                                     \
    ~StaticReporter() { printf(who " static destructor\n"); }                                \
  } static_reporter;                                                                          \
  std::ofstream kept_file;                                                                    \
  void exit_handler() { printf(who " exit handler\n"); }                                     \
  __attribute__((destructor)) void destructor_function() { printf(who " destructor function\n"); } \
  }                                                                                           \
  /* Opens the file, writes its line (left in the stream's buffer) and registers the */      \
  /* exit handler. */                                                                         \
  static void start_end_parts(const char* file) {                                             \
    kept_file.open(file);                                                                     \
    kept_file << who " file line\n";                                                          \
    atexit(exit_handler);                                                                     \
  }
