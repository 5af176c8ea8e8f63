/* Registers exit handlers under this object's DSO handle, as an object with many static
 * destructors does; each handler counts itself in the caller's counter. Built twice:
 * one object is closed behind the other's newer handlers. */
extern char __dso_handle[];
int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);

static void count_run(void *counter) { ++*(long *)counter; }

int bench_register_exit_handlers(long count, long *counter) {
  for (long i = 0; i < count; ++i)
    if (__cxa_atexit(count_run, counter, __dso_handle) != 0) return -1;
  return 0;
}
