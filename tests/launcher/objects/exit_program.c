/* The program of the exit-handler tests. argv[1] is the way, the rest the plug-ins:
 *   quick-closed A    a plug-in registers a quick-exit handler and is closed; quick_exit(4)
 *   quick-open A      the plug-in's quick-exit handler between two of the program's, the
 *                     plug-in left open; quick_exit(3)
 *   mixed-close A     the plug-in registers atexit, on_exit and atexit handlers and is
 *                     closed; the program returns 0
 *   mixed-exit        the program registers atexit, on_exit and atexit handlers; exit(5)
 *   interleaved A B   the program and two plug-ins register numbered handlers in turns
 *                     (two of them register another as they run); A is closed; exit(0)
 *   bare BARE         an object built without the start-up support registers handlers
 *                     of each kind and is closed; quick_exit(6)
 *   threads A         the plug-in registers counted handlers and is closed while four
 *                     threads register the program's; return 0 */
#define OBJECT_NAME "program"
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include "exit_parts.h"

static void *open_plugin(const char *path) {
  void *handle = dlopen(path, RTLD_LAZY);
  if (handle == NULL) {
    say("cannot open %s: %s\n", path, dlerror());
    exit(2);
  }
  return handle;
}

static void *entry(void *handle, const char *name) {
  void *function = dlsym(handle, name);
  if (function == NULL) {
    say("no %s\n", name);
    exit(2);
  }
  return function;
}

static void close_plugin(void *handle, const char *name) {
  say("closing %s\n", name);
  const int result = dlclose(handle);
  say("closed %s: %d\n", name, result);
}

enum { kRegisteringThreads = 4, kPluginCounted = 3000 };
static long program_registered[kRegisteringThreads];
static long program_run;
static int stop_registering;

static void *register_until_stopped(void *argument) {
  long *registered = (long *)argument;
  while (!__atomic_load_n(&stop_registering, __ATOMIC_ACQUIRE)) {
    register_counted(1, &program_run);
    __atomic_store_n(registered, *registered + 1, __ATOMIC_RELEASE);
  }
  return NULL;
}

/* Registered first, so it runs after every counted handler of the program. */
static void report_program_counts(void) {
  long registered = 0;
  for (int i = 0; i < kRegisteringThreads; ++i) registered += program_registered[i];
  say("program handlers: registered %ld, run %ld\n", registered, __atomic_load_n(&program_run, __ATOMIC_RELAXED));
}

/* Until every thread has registered `count` more. */
static void wait_for_registrations(long count) {
  long start[kRegisteringThreads];
  for (int i = 0; i < kRegisteringThreads; ++i) start[i] = __atomic_load_n(&program_registered[i], __ATOMIC_ACQUIRE);
  for (int i = 0; i < kRegisteringThreads; ++i)
    while (__atomic_load_n(&program_registered[i], __ATOMIC_ACQUIRE) - start[i] < count) sched_yield();
}

static void close_while_threads_register(void *plugin) {
  atexit(report_program_counts);
  long plugin_run = 0;
  ((void (*)(long, long *))entry(plugin, "exit_plugin_counted"))(kPluginCounted, &plugin_run);
  pthread_t threads[kRegisteringThreads];
  for (int i = 0; i < kRegisteringThreads; ++i)
    pthread_create(&threads[i], NULL, register_until_stopped, &program_registered[i]);
  wait_for_registrations(100);
  dlclose(plugin);
  say("plugin handlers: registered %d, run at its close %ld\n", kPluginCounted, plugin_run);
  wait_for_registrations(100);
  __atomic_store_n(&stop_registering, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < kRegisteringThreads; ++i) pthread_join(threads[i], NULL);
}

static void never_at_quick_exit(void) { say("program atexit handler at quick_exit\n"); }

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *way = argv[1];
  if (strcmp(way, "mixed-exit") == 0) {
    register_mixed();
    exit(5);
  }
  if (argc < 3) return 2;
  void *plugin = open_plugin(argv[2]);
  if (strcmp(way, "quick-closed") == 0 || strcmp(way, "quick-open") == 0) {
    atexit(never_at_quick_exit);
    at_quick_exit(first_quick_handler);
    ((void (*)(void))entry(plugin, "exit_plugin_quick"))();
    at_quick_exit(second_quick_handler);
    if (strcmp(way, "quick-open") == 0) quick_exit(3);
    close_plugin(plugin, "a");
    quick_exit(4);
  }
  if (strcmp(way, "mixed-close") == 0) {
    ((void (*)(void))entry(plugin, "exit_plugin_mixed"))();
    close_plugin(plugin, "a");
    return 0;
  }
  if (strcmp(way, "interleaved") == 0 && argc > 3) {
    void *other = open_plugin(argv[3]);
    void (*const a_numbered)(int, int) = (void (*)(int, int))entry(plugin, "exit_plugin_numbered");
    void (*const b_numbered)(int, int) = (void (*)(int, int))entry(other, "exit_plugin_numbered");
    register_numbered(1, 0);
    a_numbered(1, 0);
    b_numbered(1, 0);
    a_numbered(2, 3);
    register_numbered(2, 3);
    b_numbered(2, 0);
    close_plugin(plugin, "a");
    exit(0);
  }
  if (strcmp(way, "threads") == 0) {
    close_while_threads_register(plugin);
    return 0;
  }
  if (strcmp(way, "bare") == 0) {
    ((void (*)(void))entry(plugin, "exit_bare_register"))();
    close_plugin(plugin, "bare");
    quick_exit(6);
  }
  return 2;
}
