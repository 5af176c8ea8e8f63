/* Exit handlers of an object that tools/simcc builds, linked as a library member: only
 * into an object that registers any (atexit, or C++ static destructors through
 * __cxa_atexit), so that the others bind nothing for them. The object is linked with
 * --wrap=__cxa_atexit: its own calls reach the wrapper, which registers with the
 * image under the object's DSO handle. */

/* This object's DSO handle, defined by the linker at the object's first byte. */
extern char __dso_handle[] __attribute__((visibility("hidden")));

int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);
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

/* Through the name, which the link wraps: it also makes the linker know the name, so
 * that the wrapper's __real_ reference binds to the image's. */
__attribute__((visibility("hidden"))) int atexit(void (*function)(void)) {
  return __cxa_atexit((void (*)(void *))function, 0, __dso_handle);
}

/* Called by _fini after the destructor functions (this system's loader would run the
 * handlers itself; another loader would not). */
__attribute__((visibility("hidden"))) void __object_exit_handlers_fini(void) {
  if (__atomic_load_n(&registered_exit_handlers, __ATOMIC_RELAXED)) __cxa_finalize(__dso_handle);
}
