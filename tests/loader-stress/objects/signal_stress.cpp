// Signal handlers that reach thread-local variables and make first lazy calls while
// their threads open and close objects, run by the launcher:
//   main(OBJECT_DIR, SECONDS)
// Each worker thread reloads a slot object of its own (lazily bound, so every load
// has an unbound PLT slot and no thread-local block yet) and, while it has it open,
// opens and closes a shared object again and again. The main thread sends the workers
// SIGUSR1 in turn; the handler reads this object's thread-local variables and calls
// the slot object, whose first call in a load makes the thread's block and binds the
// slot (for one worker through the global scope, a binding the loader records),
// whatever the loader was doing on that thread. The loader's progress lines go
// to /dev/null; the summary and "result: pass" (or what broke) to the first standard
// output.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kWorkers = 3;
constexpr int kChurnPerRound = 4;
// The slot object's thread-local counter starts here, and its target answers 2x + 1.
constexpr int kSlotStart = 7;

using Touch = int (*)();

struct Worker {
  pthread_t handle{};
  std::atomic<Touch> touch{nullptr};  // the slot object's function while it is open
  std::atomic<bool> ready{false};
  std::atomic<long> handled{0};  // handler calls that reached the slot object
  std::atomic<long> rounds{0};
};

Worker g_workers[kWorkers];
std::atomic<bool> g_stop{false};
std::atomic<int> g_failures{0};
std::atomic<int> g_wrong_in_handler{0};
const char* g_dir;
int g_out = 1;  // the first standard output, kept for the summary

thread_local Worker* t_worker = nullptr;
thread_local int t_handler_calls = 0;  // handler calls into the slot object's current load

void fail(const char* what, long detail) {
  if (g_failures.fetch_add(1) < 10) dprintf(g_out, "failure: %s (%ld)\n", what, detail);
}

int expected_answer(int calls_before) { return (kSlotStart + calls_before) * 2 + 1; }

void on_signal(int) {
  const int saved_errno = errno;
  Worker* worker = t_worker;
  if (worker != nullptr) {
    const Touch touch = worker->touch.load(std::memory_order_acquire);
    if (touch != nullptr) {
      const int expected = expected_answer(t_handler_calls);
      if (touch() != expected) g_wrong_in_handler.fetch_add(1);
      ++t_handler_calls;
      worker->handled.fetch_add(1);
    }
  }
  errno = saved_errno;
}

void* work(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  const int index = static_cast<int>(worker - g_workers);
  t_worker = worker;
  char slot_path[512], churn_path[512];
  snprintf(slot_path, sizeof slot_path, "%s/libsignal_slot%d.so", g_dir, index);
  snprintf(churn_path, sizeof churn_path, "%s/libsignal_churn.so", g_dir);
  worker->ready.store(true);
  while (!g_stop.load()) {
    void* slot = dlopen(slot_path, RTLD_LAZY);
    if (slot == nullptr) {
      fail(dlerror(), index);
      return nullptr;
    }
    const auto touch = reinterpret_cast<Touch>(dlsym(slot, "signal_slot_touch"));
    if (touch == nullptr) {
      fail("slot function not found", index);
      return nullptr;
    }
    t_handler_calls = 0;
    worker->touch.store(touch, std::memory_order_release);
    for (int k = 0; k < kChurnPerRound; ++k) {
      void* churn = dlopen(churn_path, k % 2 == 0 ? RTLD_LAZY : RTLD_NOW);
      if (churn == nullptr) {
        fail(dlerror(), index);
        break;
      }
      const auto churn_touch = reinterpret_cast<int (*)(int)>(dlsym(churn, "signal_churn_touch"));
      // This thread's block of the shared object starts at 11 in every load.
      if (churn_touch == nullptr || churn_touch(1) < 12) fail("shared object's thread-local wrong", index);
      if (dlclose(churn) != 0) fail("close of the shared object failed", index);
    }
    worker->touch.store(nullptr, std::memory_order_release);
    // What the handlers counted in this load is this thread's own: the next call
    // goes on from there.
    const int answer = touch();
    if (answer != expected_answer(t_handler_calls)) fail("slot's thread-local lost its handlers' counts", answer);
    if (dlclose(slot) != 0) fail("close of the slot object failed", index);
    worker->rounds.fetch_add(1);
  }
  return nullptr;
}

double seconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    printf("result: usage: OBJECT_DIR SECONDS\n");
    return 2;
  }
  g_dir = argv[1];
  const double seconds = atof(argv[2]);
  // The loader's progress lines (a dozen per open and close) go nowhere.
  fflush(stdout);
  g_out = dup(1);
  const int null_output = open("/dev/null", O_WRONLY);
  if (g_out < 0 || null_output < 0 || dup2(null_output, 1) < 0) {
    printf("result: cannot set the outputs up\n");
    return 2;
  }
  close(null_output);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);

  // The slot object that does not name the target finds it in the global scope.
  char target_path[512];
  snprintf(target_path, sizeof target_path, "%s/libsignal_target.so", g_dir);
  if (dlopen(target_path, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    dprintf(g_out, "result: cannot open the target: %s\n", dlerror());
    return 2;
  }

  for (Worker& worker : g_workers) pthread_create(&worker.handle, nullptr, work, &worker);
  for (Worker& worker : g_workers)
    while (!worker.ready.load()) usleep(1000);

  long sent = 0;
  const double end = seconds_now() + seconds;
  while (seconds_now() < end && g_failures.load() == 0) {
    for (Worker& worker : g_workers) {
      pthread_kill(worker.handle, SIGUSR1);
      ++sent;
      usleep(50);
    }
  }
  g_stop.store(true);
  for (Worker& worker : g_workers) pthread_join(worker.handle, nullptr);

  long handled = 0, rounds = 0;
  for (Worker& worker : g_workers) {
    handled += worker.handled.load();
    rounds += worker.rounds.load();
    if (worker.rounds.load() == 0) fail("a worker finished no round", static_cast<long>(&worker - g_workers));
  }
  if (g_wrong_in_handler.load() != 0) fail("slot answered wrong in a handler", g_wrong_in_handler.load());
  if (handled == 0) fail("no handler reached a slot object", sent);
  dprintf(g_out, "signals %ld, handler calls into slot objects %ld, rounds %ld\n", sent, handled, rounds);
  if (g_failures.load() == 0) dprintf(g_out, "result: pass\n");
  else dprintf(g_out, "result: %d failures\n", g_failures.load());
  return g_failures.load() == 0 ? 0 : 1;
}
