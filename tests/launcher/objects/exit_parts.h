/* Handlers for the exit-handler tests' objects: each prints "<OBJECT_NAME> ..." as it
 * runs, straight to the descriptor, since quick_exit flushes no stream. Included once
 * by each object; everything here is the object's own (static), so no object binds
 * another's. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char __dso_handle[];
int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);

static void say(const char *format, ...) {
  char line[160];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) write(1, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

static void first_atexit_handler(void) { say(OBJECT_NAME " atexit handler 1\n"); }
static void second_atexit_handler(void) { say(OBJECT_NAME " atexit handler 2\n"); }
static void status_handler(int status, void *argument) {
  say(OBJECT_NAME " on_exit handler (%s) status %d\n", (const char *)argument, status);
}
static void first_quick_handler(void) { say(OBJECT_NAME " quick handler 1\n"); }
static void second_quick_handler(void) { say(OBJECT_NAME " quick handler 2\n"); }

/* atexit, on_exit and atexit again. */
static void register_mixed(void) {
  atexit(first_atexit_handler);
  on_exit(status_handler, "its argument");
  atexit(second_atexit_handler);
}

/* A numbered handler under the object's DSO handle (as C++ static destructors are);
 * one with a follower registers it when it runs. */
struct numbered {
  int number, follower;
};
static struct numbered numbered_slots[8];
static int numbered_used;

static void register_numbered(int number, int follower);

static void numbered_handler(void *argument) {
  const struct numbered *slot = (const struct numbered *)argument;
  say(OBJECT_NAME " handler %d\n", slot->number);
  if (slot->follower != 0) register_numbered(slot->follower, 0);
}

static void register_numbered(int number, int follower) {
  struct numbered *slot = &numbered_slots[numbered_used++];
  slot->number = number;
  slot->follower = follower;
  __cxa_atexit(numbered_handler, slot, __dso_handle);
}

/* Handlers that only count themselves in `*counter`. */
static void counted_handler(void *counter) { __atomic_add_fetch((long *)counter, 1, __ATOMIC_RELAXED); }

static void register_counted(long count, long *counter) {
  for (long i = 0; i < count; ++i) __cxa_atexit(counted_handler, counter, __dso_handle);
}

__attribute__((destructor)) static void destructor_function(void) { say(OBJECT_NAME " destructor function\n"); }
