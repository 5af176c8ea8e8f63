/* Linked into every object that tools/simcc builds (unless -nostartfiles).
 *
 * The loader calls only DT_INIT and DT_FINI, so _init runs the object's
 * constructor array and _fini its destructor functions. Exit handlers that the
 * object registers (atexit, and C++ static destructors through __cxa_atexit) go to
 * the image under this object's DSO handle (object_exit.c): _fini has those still
 * registered run after the destructor functions (the object's close), and the end
 * of the program runs every object's handlers, newest first, before any finaliser.
 * Thread-exit destructors go to the image as well, which keeps the object loaded
 * until they have run.
 */
typedef void (*array_function)(void);

/* Bounds of the arrays, placed by object_sections.ld. */
extern array_function __init_array_start[] __attribute__((visibility("hidden")));
extern array_function __init_array_end[] __attribute__((visibility("hidden")));
extern array_function __fini_array_start[] __attribute__((visibility("hidden")));
extern array_function __fini_array_end[] __attribute__((visibility("hidden")));

/* Hands the object's exit handlers still registered back to the image: defined by
 * object_exit.c, which the link takes only for an object that registers any. */
extern void __object_exit_handlers_fini(void) __attribute__((weak, visibility("hidden")));

__attribute__((weak, visibility("hidden"))) void _init(void) {
  for (array_function *f = __init_array_start; f < __init_array_end; ++f) (*f)();
}

/* The destructor functions, then the exit handlers still registered, as a close
 * orders them elsewhere. */
__attribute__((weak, visibility("hidden"))) void _fini(void) {
  for (array_function *f = __fini_array_end; f > __fini_array_start;) (*--f)();
  if (__object_exit_handlers_fini) __object_exit_handlers_fini();
}
