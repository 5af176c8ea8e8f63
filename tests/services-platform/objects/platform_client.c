/* Loaded by the launcher: calls the platform services through the image's exports
 * and prints one "client ..." line per answer. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pyx_platform.h"
#include "pyx_pls.h"

/* Copies the value behind ctx into the new slot, so the slot shows which adder's value it holds. */
static int counter_init(void* ctx, void* data) {
  *(uint32_t*)data = *(uint32_t*)ctx;
  return 0;
}

/* Runs when the slots are torn down; the launcher test expects exactly one "destroyed 7" line. */
static void counter_done(void* data) { printf("client pls destroyed %u\n", *(uint32_t*)data); }

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  PYX_power_response_t power;
  memset(&power, 0, sizeof power);
  power.type = PYX_power_get_max_bus_bw;
  printf("client power %d %llu\n", PYX_power_get(0, &power), (unsigned long long)power.max_bus_bw);
  printf("client ticks %llu\n", (unsigned long long)PYX_perf_tickr_count_to_us(19200));
  printf("client domain %u unsupported 0x%X\n", PYX_get_dsp_domain(), (unsigned)PYX_mmap_put(1));

  /* The launcher test expects a page-aligned buffer whose descriptor, given to PYX_mmap, maps back
     to the same address. */
  void* buffer = carvo_alloc(0, 0, 100);
  printf("client buffer aligned=%d mapped=%d\n", ((uintptr_t)buffer & 4095) == 0,
         PYX_mmap(0, 100, 3, 1, carvo_to_fd(buffer), 0) == buffer);
  carvo_free(buffer);

  char copy[4] = {0};
  /* memscpy copies the smaller of 4 and 8 bytes, and copy gets no terminator, so only %.4s prints
     it. */
  printf("client memscpy %u <%.4s>\n", (unsigned)memscpy(copy, sizeof copy, "abcdefgh", 8), copy);

  remote_dsp_capability capability = {0, 0, 0};
  printf("client capability %d %u\n", remote_handle_control(0, &capability, sizeof capability),
         capability.capability);

  uint32_t seven = 7, eight = 8;
  void* first = 0;
  void* second = 0;
  PYX_pls_add_lookup(1, 2, sizeof(uint32_t), counter_init, &seven, counter_done, &first);
  /* Same key as the line above: the expected "same=1 value=7" shows this add finds the first slot
     instead of storing 8. */
  PYX_pls_add_lookup(1, 2, sizeof(uint32_t), counter_init, &eight, counter_done, &second);
  printf("client pls same=%d value=%u\n", first == second, *(uint32_t*)second);
  test_util_pls_deinit();

  /* The launcher's thread has a 256 KB stack. */
  uint64_t stack = PYX_mem_available_stack();
  /* 0x40000 bytes is the launcher thread's 256 KB. */
  printf("client stack %s\n", stack > 0 && stack < 0x40000 ? "inside" : "outside");

  void* wrapped = __wrap_malloc(32);
  printf("client wrapped %s\n", wrapped ? "allocated" : "refused");
  __wrap_free(wrapped);

  /* Flushing first keeps earlier lines ahead of what the ftruncate hook prints. */
  fflush(stdout);
  printf("client ftruncate %d\n", ftruncate(1, 0));

  char line[200];
  memset(line, 0, sizeof line);
  /* Flushing around the call keeps this program's buffered lines in order with the two lines that
     zinmark_get_cmdline prints itself. */
  fflush(stdout);
  printf("client cmdline %d <%s>\n", zinmark_get_cmdline(line, sizeof line), line);
  fflush(stdout);
  return 0;
}
