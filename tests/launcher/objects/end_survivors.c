/* What the C library, a thread or a signal still calls in a program's object while the
 * program ends. argv[1] is the way it ends ("return": main returns 3, "exit": main
 * calls exit(4)); argv[2] what it leaves to the end:
 *   on-exit        an on_exit handler between two atexit handlers
 *   setvbuf        a file (argv[3]) given this object's static buffer, written, left open
 *   cookie         a stream whose write function is this object's, written, left open
 *   thread         an exit handler starts a thread that keeps running this object's code
 *   timer          a periodic timer whose SIGALRM handler is this object's, left armed
 *   open-in-handler, open-in-destructor
 *                  an exit handler or the destructor function opens argv[3] and leaves it
 *                  open
 *   open-fails-in-handler
 *                  an exit handler opens argv[3], which fails to bind, twice
 *   close-during-handler
 *                  argv[3] is a plug-in whose exit handler is slow; another thread closes
 *                  the plug-in while that handler runs
 * Every case registers, first, an exit handler that reports whether it runs on main's
 * thread (its identity and its thread-local value). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static pthread_t main_thread;
static __thread int main_mark;
static const char *late_object;

static void nap(void) {
  const struct timespec pause = {0, 1000000};
  nanosleep(&pause, NULL);
}

/* Waits (at most 10 s) until *counter has moved on by a few steps; says which. */
static void wait_for_progress(volatile int *counter, const char *what) {
  const int from = *counter;
  for (int i = 0; i < 10000 && *counter < from + 3; ++i) nap();
  printf("%s %s\n", what, *counter >= from + 3 ? "goes on" : "stopped");
}

static void report_thread(void) {
  printf("exit handler: on main's thread %d, thread-local value %d\n",
         pthread_equal(pthread_self(), main_thread) != 0, main_mark);
}

/* on_exit among atexit handlers. */
static void handler_a(void) { printf("handler a\n"); }
static void handler_b(void) { printf("handler b\n"); }
static void handler_o(int status, void *argument) {
  printf("on_exit handler: status %d, argument %s\n", status, (const char *)argument);
}

/* A stream with this object's buffer. */
static char file_buffer[BUFSIZ];

/* A stream with this object's write function. */
static ssize_t cookie_write(void *cookie, const char *text, size_t size) {
  printf("%s writes: %.*s", (const char *)cookie, (int)size, text);
  return (ssize_t)size;
}

/* A thread started by an exit handler, running this object's code until the process
 * ends. */
static volatile int worker_steps;
static int worker_started;

static void *keep_working(void *unused) {
  (void)unused;
  for (;;) {
    worker_steps = worker_steps + 1;
    nap();
  }
  return NULL;
}

static void start_worker(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, keep_working, NULL) != 0) return;
  worker_started = 1;
  wait_for_progress(&worker_steps, "a thread started by an exit handler");
}

/* A periodic timer whose handler is this object's. */
static volatile int ticks;
static int timer_armed;

static void tick(int signal_number) {
  (void)signal_number;
  ticks = ticks + 1;
}

static void arm_timer(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = tick;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, NULL);
  const struct itimerval every_millisecond = {{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every_millisecond, NULL);
  timer_armed = 1;
}

static void timer_in_handler(void) { wait_for_progress(&ticks, "the timer in an exit handler"); }

/* An object opened while the program ends. */
static void open_late(const char *who) {
  printf("%s opens the late object\n", who);
  if (dlopen(late_object, RTLD_NOW) == NULL) printf("late object not opened: %s\n", dlerror());
}

static void open_in_handler(void) { open_late("an exit handler"); }

static void open_failing_twice(void) {
  for (int i = 1; i <= 2; ++i) {
    void *handle = dlopen(late_object, RTLD_NOW);
    printf("open %d while ending: %s\n", i, handle == NULL ? dlerror() : "opened");
  }
}

/* A plug-in closed by another thread while its exit handler runs. */
static volatile int plugin_handler_running;
static volatile int plugin_closed;
static void *plugin;

static void *close_plugin(void *unused) {
  (void)unused;
  while (!plugin_handler_running) nap();
  printf("another thread closes the plug-in: %d\n", dlclose(plugin));
  plugin_closed = 1;
  return NULL;
}

static int start_close_race(const char *path) {
  plugin = dlopen(path, RTLD_NOW);
  void (*start)(volatile int *, volatile int *) =
      plugin != NULL ? (void (*)(volatile int *, volatile int *))dlsym(plugin, "end_slow_start") : NULL;
  if (start == NULL) return -1;
  start(&plugin_handler_running, &plugin_closed);
  pthread_t thread;
  return pthread_create(&thread, NULL, close_plugin, NULL) == 0 ? 0 : -1;
}

static int open_in_destructor;

__attribute__((destructor)) static void destructor_function(void) {
  if (worker_started) wait_for_progress(&worker_steps, "the thread in the destructor function");
  if (timer_armed) wait_for_progress(&ticks, "the timer in the destructor function");
  printf("program destructor function\n");
  if (open_in_destructor) open_late("the destructor function");
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const char *way = argv[1];
  const char *what = argv[2];
  main_thread = pthread_self();
  main_mark = 42;
  atexit(report_thread);

  if (strcmp(what, "on-exit") == 0) {
    atexit(handler_a);
    on_exit(handler_o, "given");
    atexit(handler_b);
  } else if (strcmp(what, "setvbuf") == 0 && argc > 3) {
    FILE *file = fopen(argv[3], "w");
    if (file == NULL || setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer) != 0) return 2;
    fputs("text in the object's buffer\n", file);
  } else if (strcmp(what, "cookie") == 0) {
    const cookie_io_functions_t functions = {NULL, cookie_write, NULL, NULL};
    FILE *stream = fopencookie("the object's cookie stream", "w", functions);
    if (stream == NULL) return 2;
    fputs("text left in its buffer\n", stream);
  } else if (strcmp(what, "thread") == 0) {
    atexit(start_worker);
  } else if (strcmp(what, "timer") == 0) {
    arm_timer();
    atexit(timer_in_handler);
  } else if (strcmp(what, "open-in-handler") == 0 && argc > 3) {
    late_object = argv[3];
    atexit(open_in_handler);
  } else if (strcmp(what, "open-fails-in-handler") == 0 && argc > 3) {
    late_object = argv[3];
    atexit(open_failing_twice);
  } else if (strcmp(what, "open-in-destructor") == 0 && argc > 3) {
    late_object = argv[3];
    open_in_destructor = 1;
  } else if (strcmp(what, "close-during-handler") == 0 && argc > 3) {
    if (start_close_race(argv[3]) != 0) return 2;
  } else {
    return 2;
  }
  printf("main runs\n");
  if (strcmp(way, "exit") == 0) exit(4);
  return 3;
}
