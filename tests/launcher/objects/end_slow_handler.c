/* A plug-in whose exit handler is slow: it says that it runs, then goes on running this
 * object's code until another thread has closed the plug-in, and a little longer. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile int *handler_running;
static volatile int *closed;
static volatile int steps;

static void step(void) {
  const struct timespec pause = {0, 1000000};
  nanosleep(&pause, NULL);
  steps = steps + 1;
}

static void slow_handler(void) {
  printf("plug-in exit handler starts\n");
  *handler_running = 1;
  for (int i = 0; i < 10000 && !*closed; ++i) step();
  for (int i = 0; i < 20; ++i) step();
  printf("plug-in exit handler ends %s the close\n", *closed ? "after" : "without");
}

__attribute__((destructor)) static void destructor_function(void) { printf("plug-in destructor function\n"); }

/* Registers the handler; the program's flags say when it runs and when the plug-in is
 * closed. */
void end_slow_start(volatile int *running, volatile int *closed_flag) {
  handler_running = running;
  closed = closed_flag;
  atexit(slow_handler);
}
