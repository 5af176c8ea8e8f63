/* Linked into every object that tools/simcc builds (unless -nostartfiles).
 *
 * The loader calls only DT_INIT and DT_FINI, so _init runs the object's
 * constructor array and _fini its destructor functions. Exit handlers that the
 * object registers (atexit, and C++ static destructors through __cxa_atexit) go to
 * the image under this object's DSO handle: _fini runs those still registered
 * after the destructor functions (the object's close), and the end of the program
 * runs every object's handlers, newest first, before any finaliser. Thread-exit destructors go to the
 * image as well, which keeps the object loaded until they have run.
 */
#include <stdlib.h>

typedef void (*array_function)(void);

/* Bounds of the arrays, placed by object_sections.ld. */
extern array_function __init_array_start[] __attribute__((visibility("hidden")));
extern array_function __init_array_end[] __attribute__((visibility("hidden")));
extern array_function __fini_array_start[] __attribute__((visibility("hidden")));
extern array_function __fini_array_end[] __attribute__((visibility("hidden")));

/* This object's DSO handle, defined by the linker at the object's first byte. */
extern char __dso_handle[] __attribute__((visibility("hidden")));

/* The image's registration and run of exit handlers. The object is linked with
 * --wrap=__cxa_atexit: its own calls reach the wrapper below. */
int __real___cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);
void __cxa_finalize(void *dso_handle);

/* Set once the object has registered an exit handler: only then does its close
 * need the image's __cxa_finalize. */
static int registered_exit_handlers;

__attribute__((visibility("hidden"))) int __wrap___cxa_atexit(void (*function)(void *), void *argument,
                                                              void *dso_handle) {
  __atomic_store_n(&registered_exit_handlers, 1, __ATOMIC_RELAXED);
  return __real___cxa_atexit(function, argument, dso_handle);
}

__attribute__((visibility("hidden"))) int atexit(void (*function)(void)) {
  return __wrap___cxa_atexit((void (*)(void *))function, 0, __dso_handle);
}

__attribute__((weak, visibility("hidden"))) void _init(void) {
  for (array_function *f = __init_array_start; f < __init_array_end; ++f) (*f)();
}

/* The destructor functions, then the exit handlers still registered, as a close
 * orders them elsewhere (this loader would run those itself; another would not). */
__attribute__((weak, visibility("hidden"))) void _fini(void) {
  for (array_function *f = __fini_array_end; f > __fini_array_start;) (*--f)();
  if (__atomic_load_n(&registered_exit_handlers, __ATOMIC_RELAXED)) __cxa_finalize(__dso_handle);
}
