// An image (linked with the image recipe) that the runtime-layer tests run under the
// simulator, so start-up, the command line and the heap size are the real ones.
//   rtlib_probe                 prints "main"
//   rtlib_probe cmdline SIZE    prints "[<command line cut to SIZE>] <status>"
//   rtlib_probe heap            prints the heap limit and two allocation results
//   rtlib_probe pool            takes 65 pool mutexes (the 65th stops the program)
//   rtlib_probe ftruncate       truncates a descriptor through the image's ftruncate
//   rtlib_probe tls-exit        leaves a thread-exit destructor for exit to run
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sys_layer.h"

// The launcher's heap-size word, smaller here so that its effect shows.
extern "C" {
extern uint32_t heapSize;
}
uint32_t heapSize = 0x2000000;

namespace {

void say_destroyed(void*) { printf("thread-exit destructor ran\n"); }

int print_cmdline(int size) {
  char buffer[4096];
  if (size < 0 || size > 4000) return 2;
  memset(buffer, 'X', sizeof buffer);
  int status = sys_get_cmdline(buffer, size);
  for (size_t i = static_cast<size_t>(size); i < sizeof buffer; ++i) {
    if (buffer[i] != 'X') {
      printf("wrote past the buffer at %zu\n", i);
      return 1;
    }
  }
  printf("[%s] %d\n", size > 0 ? buffer : "", status);
  return 0;
}

int try_heap() {
  printf("limit 0x%zX\n", sys_heap_limit());
  void* volatile large = malloc(48u << 20);  // volatile: the calls must stay
  void* volatile fits = malloc(16u << 20);
  printf("48 MB %s, 16 MB %s\n", large ? "allocated" : "refused", fits ? "allocated" : "refused");
  free(large);
  free(fits);
  return 0;
}

int exhaust_pool() {
  static sys_mtx_t words[65];
  for (int i = 0; i < 65; ++i) {
    sys_Mtxinit(&words[i]);
    printf("mutex %d\n", i + 1);
    fflush(stdout);
  }
  return 0;
}

int truncate_descriptor() {
  int status = ftruncate(1, 0);
  printf("ftruncate %d\n", status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("main\n");
    return 0;
  }
  const char* mode = argv[1];
  if (strcmp(mode, "cmdline") == 0 && argc > 2) return print_cmdline(atoi(argv[2]));
  if (strcmp(mode, "heap") == 0) return try_heap();
  if (strcmp(mode, "pool") == 0) return exhaust_pool();
  if (strcmp(mode, "ftruncate") == 0) return truncate_descriptor();
  if (strcmp(mode, "tls-exit") == 0) {
    // No DSO handle: the loader, if linked, is not initialised in this program.
    __cxa_thread_atexit_impl(say_destroyed, nullptr, nullptr);
    printf("main returns\n");
    return 0;
  }
  printf("unknown mode %s\n", mode);
  return 2;
}
