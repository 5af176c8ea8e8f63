// Start-up of the image: runs before the program's main (the image is linked with
// --wrap=main), captures the command line and applies the heap size.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sys_layer.h"

extern "C" {
// The launcher's heap-size word; absent in images without the launcher.
extern uint32_t heapSize __attribute__((weak));
int __real_main(int argc, char** argv, char** envp);
int __wrap_main(int argc, char** argv, char** envp);
}

namespace {
int g_argc;
char** g_argv;
}  // namespace

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  g_argc = argc;
  g_argv = argv;
  sys_heap_set_limit(&heapSize != nullptr ? heapSize : SYS_HEAP_DEFAULT_SIZE);
  printf("Entering main() ...\n");
  // Output written later straight to the descriptor must not overtake this line.
  fflush(stdout);
  return __real_main(argc, argv, envp);
}

// The command line as one text: the arguments joined by single blanks, cut to fit.
extern "C" int sys_get_cmdline(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  size_t room = static_cast<size_t>(size) - 1;  // keep one byte for the terminator
  size_t used = 0;
  for (int i = 0; i < g_argc && used < room; ++i) {
    if (i > 0) buffer[used++] = ' ';
    const char* word = g_argv[i] != nullptr ? g_argv[i] : "";
    // Copied byte by byte: the C library's vector routines cost more to bring in
    // (under the simulator, every routine first run is translated) than these bytes.
    while (used < room && *word != '\0') buffer[used++] = *word++;
  }
  buffer[used] = '\0';
  return 0;
}

// Length of that text without its terminator, so a caller can tell that its buffer
// would cut it.
extern "C" size_t sys_cmdline_length(void) {
  size_t length = 0;
  for (int i = 0; i < g_argc; ++i) {
    if (i > 0) ++length;
    if (g_argv[i] != nullptr) length += strlen(g_argv[i]);
  }
  return length;
}
