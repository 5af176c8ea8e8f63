/* Takes every byte of the heap in its initialiser, then makes its first calls
 * through PLT entries that are still unbound, so each one is bound lazily while
 * no allocation can succeed. Every block stays reachable (a chain through the
 * blocks themselves), so the compiler cannot drop the allocations or the loop. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exported by the test image. */
__attribute__((regparm(3))) int brisco_stress_regparm(int a, int b, int c);
int brisco_stress_counted(void);

struct hs_report {
  int heap_full;   /* a one-byte request failed once the heap was taken */
  int length;      /* strlen of "exhausted" */
  int formatted;   /* snprintf's result */
  char text[16];   /* snprintf's text */
  int regparm;     /* register arguments through the trampoline */
};

struct hs_report hs_init_report;

static void *held;         /* chain of blocks big enough to hold a link */
static void *held_tiny[8]; /* the last few bytes, in blocks too small for a link */
static int held_count;

static void take_whole_heap(void) {
  size_t block = 1u << 20;
  while (block >= sizeof(void *)) {
    void **p = malloc(block);
    if (p == NULL) {
      block /= 2;
      continue;
    }
    *p = held;
    held = p;
    ++held_count;
  }
  for (int i = 0; i < 8; ++i) {
    held_tiny[i] = malloc(1);
    if (held_tiny[i] != NULL) ++held_count;
  }
}

__attribute__((constructor)) static void hs_take_heap_then_call(void) {
  take_whole_heap();
  void *probe = malloc(1);
  hs_init_report.heap_full = probe == NULL;
  /* Every call below is the object's first call of its function. */
  hs_init_report.length = (int)strlen("exhausted");
  hs_init_report.formatted =
      snprintf(hs_init_report.text, sizeof hs_init_report.text, "%d-%s", 42, "ok");
  hs_init_report.regparm = brisco_stress_regparm(1, 2, 3);
}

/* First calls made later, by the test. */
int hs_call_counted(void) { return brisco_stress_counted(); }
int hs_compare(const char *a, const char *b) { return memcmp(a, b, 4); }

/* Gives the heap back; returns the number of blocks freed. */
int hs_release(void) {
  int freed = 0;
  while (held != NULL) {
    void *next = *(void **)held;
    free(held);
    held = next;
    ++freed;
  }
  for (int i = 0; i < 8; ++i) {
    if (held_tiny[i] != NULL) ++freed;
    free(held_tiny[i]);
    held_tiny[i] = NULL;
  }
  held_count -= freed;
  return freed;
}

int hs_held_count(void) { return held_count; }
