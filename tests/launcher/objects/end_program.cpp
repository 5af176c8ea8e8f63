// How a program ends. argv[1] is the way, argv[2] and argv[3] the files of this
// object's and the plug-in's static std::ofstream, argv[4] the plug-in, which the
// program leaves open after registering an exit handler that uses it:
//   return       main returns 5
//   handler-closes  main returns 5; an exit handler of the program closes the plug-in
//   exit         main calls exit(4)
//   thread-exit  a second thread calls exit(4) while main waits for it
//   spin         a detached thread spins in this object while main returns 7
//   pthread-exit main ends its thread with pthread_exit while a thread still has a
//                line to write
// or argv[1] is "open-throw"/"close-throw" ("open-exit"/"close-exit") and argv[2] an
// object that throws (exits) out of its initialiser or its finaliser: the program
// tries to catch what leaves the open or the close (which it never may); or
// "end-exit": the program opens the object, leaves it open and returns 0 (the
// object's exit handler exits at the program's end, or its destructor function joins
// a thread); "close-join": the program closes an object whose destructor function
// joins a thread; or
// "bare-close", and an object without a finaliser registers an exit handler with the
// image before the program closes it.
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "end_parts.h"

END_PARTS("program")

namespace {

volatile unsigned spins;

void* spin(void*) {
  for (;;) spins = spins + 1;
  return nullptr;
}

void* exit_from_thread(void*) {
  printf("second thread calls exit\n");
  exit(4);
}

void* write_late(void*) {
  const timespec wait{0, 300000000};
  nanosleep(&wait, nullptr);
  printf("late thread line\n");
  return nullptr;
}

void (*plugin_note)();

// Registered after the plug-in was opened: runs before the plug-in's own handlers and
// static destructors.
void late_handler() { plugin_note(); }

void* plugin_handle;

// Closes the plug-in at the program's end, from an exit handler, as a program that
// keeps its plug-ins' handles may.
void close_plugin() { printf("program closed the plugin: %d\n", dlclose(plugin_handle)); }

void sleep_seconds(long seconds) {
  const timespec wait{seconds, 0};
  nanosleep(&wait, nullptr);
}

int leave_loader_code(const char* way, const char* object) {
  if (strcmp(way, "end-exit") == 0) return dlopen(object, RTLD_NOW) != nullptr ? 0 : 2;
  if (strcmp(way, "bare-close") == 0) {
    void* handle = dlopen(object, RTLD_NOW);
    auto* register_handler = handle ? reinterpret_cast<void (*)()>(dlsym(handle, "bare_register")) : nullptr;
    if (register_handler == nullptr) return 2;
    register_handler();
    printf("before the close\n");
    dlclose(handle);
    printf("after the close\n");
    return 0;
  }
  try {
    if (strncmp(way, "open-", 5) == 0) {
      printf("before the open\n");
      dlopen(object, RTLD_NOW);
    } else {
      void* handle = dlopen(object, RTLD_NOW);
      if (handle == nullptr) return 2;
      // An object with a worker thread: closed once the worker has started.
      if (auto* started = reinterpret_cast<void (*)()>(dlsym(handle, "end_worker_started"))) started();
      printf("before the close\n");
      dlclose(handle);
    }
  } catch (...) {
    printf("caught by the program\n");
  }
  printf("after the %s\n", way);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* way = argv[1];
  if (strncmp(way, "open-", 5) == 0 || strncmp(way, "close-", 6) == 0 || strcmp(way, "end-exit") == 0 ||
      strcmp(way, "bare-close") == 0)
    return argc > 2 ? leave_loader_code(way, argv[2]) : 2;
  if (argc < 5) return 2;
  start_end_parts(argv[2]);
  void* plugin = dlopen(argv[4], RTLD_NOW);
  auto* start_plugin = plugin ? reinterpret_cast<void (*)(const char*)>(dlsym(plugin, "end_plugin_start")) : nullptr;
  plugin_note = plugin ? reinterpret_cast<void (*)()>(dlsym(plugin, "end_plugin_note")) : nullptr;
  if (start_plugin == nullptr || plugin_note == nullptr) return 3;
  start_plugin(argv[3]);
  plugin_handle = plugin;
  if (strcmp(way, "handler-closes") == 0) atexit(close_plugin);
  atexit(late_handler);
  printf("main runs\n");
  pthread_t thread;
  if (strcmp(way, "exit") == 0) exit(4);
  if (strcmp(way, "thread-exit") == 0) {
    pthread_create(&thread, nullptr, exit_from_thread, nullptr);
    pthread_join(thread, nullptr);
    sleep_seconds(30);
    return 1;
  }
  if (strcmp(way, "spin") == 0) {
    pthread_create(&thread, nullptr, spin, nullptr);
    pthread_detach(thread);
    while (spins == 0) sched_yield();
    return 7;
  }
  if (strcmp(way, "pthread-exit") == 0) {
    pthread_create(&thread, nullptr, write_late, nullptr);
    pthread_detach(thread);
    pthread_exit(nullptr);
  }
  return 5;
}
