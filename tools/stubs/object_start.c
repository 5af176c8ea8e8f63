/* Linked into every object that tools/simcc builds (unless -nostartfiles).
 *
 * The loader calls only DT_INIT and DT_FINI, so _init runs the object's
 * constructor array and _fini its destructors. Exit handlers that the object
 * registers (C++ static destructors through __cxa_atexit, and atexit) are kept
 * here and run by _fini, which the object's close or the end of the program
 * reaches: registered with the image they would run after the object has been
 * closed and mapped out. Thread-exit destructors still go to the image, which
 * keeps the object loaded until they have run.
 */
#include <stdlib.h>

typedef void (*array_function)(void);

/* Bounds of the arrays, placed by object_sections.ld. */
extern array_function __init_array_start[] __attribute__((visibility("hidden")));
extern array_function __init_array_end[] __attribute__((visibility("hidden")));
extern array_function __fini_array_start[] __attribute__((visibility("hidden")));
extern array_function __fini_array_end[] __attribute__((visibility("hidden")));

struct exit_handler {
  void (*with_argument)(void *);
  void (*plain)(void);
  void *argument;
  struct exit_handler *next;
};

static struct exit_handler *exit_handlers;

static int push_exit_handler(struct exit_handler *handler) {
  handler->next = __atomic_load_n(&exit_handlers, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&exit_handlers, &handler->next, handler, 1,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  return 0;
}

__attribute__((visibility("hidden"))) int __cxa_atexit(void (*function)(void *), void *argument,
                                                       void *dso_handle) {
  (void)dso_handle;
  struct exit_handler *handler = malloc(sizeof *handler);
  if (!handler) return -1;
  handler->with_argument = function;
  handler->plain = 0;
  handler->argument = argument;
  return push_exit_handler(handler);
}

__attribute__((visibility("hidden"))) int atexit(void (*function)(void)) {
  struct exit_handler *handler = malloc(sizeof *handler);
  if (!handler) return -1;
  handler->with_argument = 0;
  handler->plain = function;
  handler->argument = 0;
  return push_exit_handler(handler);
}

__attribute__((weak, visibility("hidden"))) void _init(void) {
  for (array_function *f = __init_array_start; f < __init_array_end; ++f) (*f)();
}

__attribute__((weak, visibility("hidden"))) void _fini(void) {
  /* Handlers registered while others run are run as well, newest first. */
  struct exit_handler *handler;
  while ((handler = __atomic_exchange_n(&exit_handlers, 0, __ATOMIC_ACQ_REL)) != 0) {
    while (handler) {
      struct exit_handler *next = handler->next;
      if (handler->with_argument)
        handler->with_argument(handler->argument);
      else
        handler->plain();
      free(handler);
      handler = next;
    }
  }
  for (array_function *f = __fini_array_end; f > __fini_array_start;) (*--f)();
}
