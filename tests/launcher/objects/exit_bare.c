/* Built without the start-up support: no finaliser and no atexit of its own, so its
 * registrations reach the image's functions without a handle. Its close must still run
 * its exit handlers in order and drop its quick-exit handler. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void say(const char *text) { write(1, text, strlen(text)); }
static void first_atexit_handler(void) { say("bare atexit handler 1\n"); }
static void second_atexit_handler(void) { say("bare atexit handler 2\n"); }
static void status_handler(int status, void *argument) {
  (void)argument;
  say(status == 0 ? "bare on_exit handler status 0\n" : "bare on_exit handler status not 0\n");
}
static void quick_handler(void) { say("bare quick handler\n"); }

void exit_bare_register(void) {
  atexit(first_atexit_handler);
  on_exit(status_handler, 0);
  atexit(second_atexit_handler);
  at_quick_exit(quick_handler);
}
