// A library with a worker thread: started by its constructor function, stopped and
// joined by its destructor function. The worker has a thread_local with a destructor,
// which reports to the loader when the worker ends.
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <string>

namespace {

pthread_t worker;
std::atomic<bool> stop{false};
std::atomic<bool> started{false};

struct WorkerState {
  std::string text = "worker";
  ~WorkerState() { printf("worker thread_local destroyed\n"); }
};
thread_local WorkerState state;

void* work(void*) {
  state.text += " runs";  // registers the thread_local's destructor
  started.store(true);
  const timespec nap{0, 1000000};
  while (!stop.load()) nanosleep(&nap, nullptr);
  return nullptr;
}

__attribute__((constructor)) void start_worker() { pthread_create(&worker, nullptr, work, nullptr); }

__attribute__((destructor)) void join_worker() {
  stop.store(true);
  pthread_join(worker, nullptr);
  printf("worker joined\n");
}

}  // namespace

// Returns once the worker has registered its thread_local destructor. (Waiting in the
// constructor would wait for the open itself, which the registration waits for.)
extern "C" void end_worker_started() {
  const timespec nap{0, 1000000};
  while (!started.load()) nanosleep(&nap, nullptr);
}
