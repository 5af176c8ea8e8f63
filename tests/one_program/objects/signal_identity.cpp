// A thread that handles a signal keeps its identity, run by the launcher: after every
// handler, the thread pointer, pthread_self, errno's address, thread-local variables
// and the loader's locks (a lookup, a lazily bound call) are the thread's own, whatever
// thread was created last and whatever the signal's source.
//   main("oldest"):   a signal from every source handled on the oldest of five threads;
//   main("together"): handlers returning on many threads at once (pthread, std::thread
//                     and the image's own threads), who also create threads meanwhile;
//   main("handlers"): queries answer the handlers and flags that were installed;
//   main("table"):    threads created until creation fails: it fails with EAGAIN before
//                     the thread-pointer descriptors run out, and every thread created
//                     keeps its identity after a handler.
// Prints "result: pass" or what broke.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "velk.h"

namespace {

thread_local int t_marker;

uintptr_t thread_pointer() {
  uintptr_t pointer;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(pointer));
  return pointer;
}

struct Identity {
  pthread_t self;
  int* error_address;
  int* marker_address;
  int marker;
  uintptr_t pointer;

  static Identity here() { return {pthread_self(), &errno, &t_marker, t_marker, thread_pointer()}; }
  bool operator==(const Identity& other) const {
    return pthread_equal(self, other.self) && error_address == other.error_address &&
           marker_address == other.marker_address && marker == other.marker && pointer == other.pointer;
  }
};

std::atomic<int> g_failures{0};

void report(const char* what, int round) {
  if (g_failures.fetch_add(1) < 10) printf("failure: %s (round %d)\n", what, round);
}

// The loader's locks are held by this thread's identity.
bool loader_answers() { return dlsym(RTLD_DEFAULT, "strlen") != nullptr; }

// Calls the function of this round, bound lazily at its first call (the loader's
// binding takes its object-list lock under the calling thread's identity).
long first_call(int round) {
  switch (round) {
    case 0: return getppid();
    case 1: return getuid();
    case 2: return geteuid();
    case 3: return getgid();
    case 4: return getegid();
    case 5: return getpgrp();
    case 6: return sched_yield();
    case 7: return sysconf(_SC_PAGESIZE);
    case 8: return getpagesize();
    case 9: return static_cast<long>(umask(022));
    default: return 0;
  }
}

std::atomic<int> g_handled_on_main{0};
thread_local std::atomic<int>* t_handled = nullptr;

void on_signal(int) {
  if (t_handled != nullptr) t_handled->fetch_add(1);
}

void install(int signal_number) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// ---- the oldest of five threads ----

std::atomic<bool> g_stop{false};

void* waiting_thread(void* marker) {
  t_marker = static_cast<int>(reinterpret_cast<intptr_t>(marker));
  while (!g_stop.load()) usleep(1000);
  return nullptr;
}

void* short_thread(void* marker) {
  t_marker = static_cast<int>(reinterpret_cast<intptr_t>(marker));
  return nullptr;
}

// One signal to this thread from source `round` % 5; waits until it was handled.
bool signal_main(int round, pthread_t main_thread) {
  const int before = g_handled_on_main.load();
  const union sigval value = {.sival_int = round};
  switch (round % 5) {
    case 0: pthread_kill(main_thread, SIGUSR1); break;
    case 1: raise(SIGUSR1); break;
    case 2: kill(getpid(), SIGUSR1); break;
    case 3: sigqueue(getpid(), SIGUSR1, value); break;
    case 4: {
      // The timer's signal goes to the process; the others block it.
      const itimerval once = {{0, 0}, {0, 1000}};
      setitimer(ITIMER_REAL, &once, nullptr);
      break;
    }
  }
  for (int wait = 0; wait < 5000 && g_handled_on_main.load() == before; ++wait) usleep(200);
  return g_handled_on_main.load() > before;
}

int oldest_of_five() {
  t_handled = &g_handled_on_main;
  t_marker = 1000;
  install(SIGUSR1);
  install(SIGALRM);
  // The workers start with the program's signals blocked, so only this thread takes
  // the timer's.
  sigset_t program_signals, previous;
  sigemptyset(&program_signals);
  sigaddset(&program_signals, SIGUSR1);
  sigaddset(&program_signals, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &program_signals, &previous);
  pthread_t workers[4];
  for (intptr_t i = 0; i < 4; ++i) pthread_create(&workers[i], nullptr, waiting_thread, reinterpret_cast<void*>(i + 1));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const pthread_t main_thread = pthread_self();
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const Identity before = Identity::here();
    if (!signal_main(round, main_thread)) report("signal not handled", round);
    if (!(Identity::here() == before)) report("identity changed", round);
    first_call(round);
    if (!loader_answers()) report("lookup failed", round);
    // A newer thread, joined at once or left running for a while.
    if (round % 20 == 0) {
      pthread_t newest;
      pthread_create(&newest, nullptr, short_thread, reinterpret_cast<void*>(intptr_t{500 + round}));
      pthread_join(newest, nullptr);
    }
  }
  g_stop.store(true);
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
  return 0;
}

// ---- many threads at once ----

constexpr int kPthreads = 4, kStdThreads = 2, kVelkThreads = 2;
constexpr int kWorkers = kPthreads + kStdThreads + kVelkThreads;
constexpr int kTogetherRounds = 300;

struct Slot {
  std::atomic<pthread_t> handle{};
  std::atomic<bool> ready{false};
  std::atomic<int> handled{0};
  std::atomic<int> done{0};  // the last round this worker checked
};
Slot g_slots[kWorkers];
std::atomic<int> g_round{0};

struct ChildReport {
  pthread_t self;
  int* error_address;
  int marker_seen;
};

void* report_child(void* argument) {
  auto* child = static_cast<ChildReport*>(argument);
  child->self = pthread_self();
  child->error_address = &errno;
  child->marker_seen = t_marker;  // fresh on a new thread
  t_marker = -1;
  return nullptr;
}

// A thread that just returned from handlers creates one: the new thread has its own.
void create_a_child(int round) {
  ChildReport child{};
  pthread_t handle;
  if (pthread_create(&handle, nullptr, report_child, &child) != 0) return report("thread creation failed", round);
  pthread_join(handle, nullptr);
  if (!pthread_equal(child.self, handle) || child.error_address == &errno || child.marker_seen != 0) {
    report("new thread without its own identity", round);
  }
}

void worker(int index) {
  Slot& slot = g_slots[index];
  t_handled = &slot.handled;
  t_marker = 2000 + index;
  slot.handle.store(pthread_self());
  slot.ready.store(true);
  const Identity own = Identity::here();
  for (int round = 1; round <= kTogetherRounds; ++round) {
    while (slot.handled.load() < round) {
      if (!(Identity::here() == own)) return report("identity changed while waiting", round);
      usleep(50);
    }
    if (!(Identity::here() == own)) return report("identity changed", round);
    if (!loader_answers()) report("lookup failed", round);
    if (round % 25 == index % 25) create_a_child(round);
    slot.done.store(round);
  }
}

void* pthread_worker(void* index) {
  worker(static_cast<int>(reinterpret_cast<intptr_t>(index)));
  return nullptr;
}

void velk_worker(void* index) { worker(static_cast<int>(reinterpret_cast<intptr_t>(index))); }

int handlers_together() {
  install(SIGUSR1);
  t_marker = 1000;
  t_handled = &g_handled_on_main;
  std::vector<pthread_t> pthreads(kPthreads);
  std::vector<std::thread> std_threads;
  std::vector<velk_thread_t> velk_threads(kVelkThreads);
  std::vector<std::vector<char>> velk_stacks(kVelkThreads, std::vector<char>(256 * 1024));
  int index = 0;
  for (pthread_t& thread : pthreads) {
    pthread_create(&thread, nullptr, pthread_worker, reinterpret_cast<void*>(intptr_t{index++}));
  }
  for (int i = 0; i < kStdThreads; ++i) std_threads.emplace_back(worker, index++);
  for (int i = 0; i < kVelkThreads; ++i) {
    velk_thread_attr_t attr;
    memset(&attr, 0, sizeof attr);
    strncpy(attr.name, "identity", sizeof attr.name);
    attr.priority = 48;
    attr.bus_priority = 255;
    attr.timetest_id = 0xFFFE;
    attr.stack_size = 256 * 1024 - 8;
    attr.stack_addr = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(velk_stacks[i].data()) + 7) & ~uintptr_t{7});
    if (velk_thread_create(&velk_threads[i], &attr, velk_worker, reinterpret_cast<void*>(intptr_t{index++})) != 0) {
      report("velk thread not created", 0);
    }
  }
  for (Slot& slot : g_slots) {
    while (!slot.ready.load()) usleep(1000);
  }
  const Identity own = Identity::here();
  for (int round = 1; round <= kTogetherRounds; ++round) {
    for (Slot& slot : g_slots) pthread_kill(slot.handle.load(), SIGUSR1);
    raise(SIGUSR1);
    for (Slot& slot : g_slots) {
      for (int wait = 0; wait < 20000 && slot.done.load() < round; ++wait) usleep(100);
    }
    if (!(Identity::here() == own)) report("main's identity changed", round);
    bool all_done = true;
    for (Slot& slot : g_slots) all_done = all_done && slot.done.load() >= round;
    if (!all_done) {
      report("a worker did not finish its round", round);
      break;
    }
  }
  for (pthread_t thread : pthreads) pthread_join(thread, nullptr);
  for (std::thread& thread : std_threads) thread.join();
  for (velk_thread_t thread : velk_threads) velk_thread_join(thread, nullptr);
  return 0;
}

// ---- more threads than there are descriptors ----

// The local descriptor table's entries.
constexpr int kDescriptorEntries = 8192;

struct TableThread {
  pthread_t handle;
  std::atomic<int> handled{0};
  std::atomic<bool> checked{false};
};

pthread_mutex_t g_release_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_released_cond = PTHREAD_COND_INITIALIZER;
bool g_released = false;  // guarded by g_release_lock

// Waits with SIGUSR1 blocked except inside sigsuspend, so the signal cannot slip in
// between the check and the wait.
void* table_thread(void* argument) {
  auto* self = static_cast<TableThread*>(argument);
  t_handled = &self->handled;
  t_marker = 3000;
  const Identity own = Identity::here();
  sigset_t usr1, waiting;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &waiting);
  sigdelset(&waiting, SIGUSR1);
  while (self->handled.load() == 0) sigsuspend(&waiting);
  if (!(Identity::here() == own)) report("identity changed on a thread of a full table", 0);
  self->checked.store(true);
  pthread_mutex_lock(&g_release_lock);
  while (!g_released) pthread_cond_wait(&g_released_cond, &g_release_lock);
  pthread_mutex_unlock(&g_release_lock);
  return nullptr;
}

int full_table() {
  install(SIGUSR1);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, PTHREAD_STACK_MIN);
  std::vector<std::unique_ptr<TableThread>> threads;
  int refused = 0;
  for (int attempt = 0; attempt < kDescriptorEntries + 100; ++attempt) {
    auto thread = std::make_unique<TableThread>();
    refused = pthread_create(&thread->handle, &small, table_thread, thread.get());
    if (refused != 0) break;
    threads.push_back(std::move(thread));
  }
  printf("created %zu threads, then: %s\n", threads.size(), strerror(refused));
  if (refused != EAGAIN) report("creation past the table not refused with EAGAIN", static_cast<int>(threads.size()));
  for (const auto& thread : threads) pthread_kill(thread->handle, SIGUSR1);
  for (const auto& thread : threads) {
    for (int wait = 0; wait < 20000 && !thread->checked.load(); ++wait) usleep(500);
    if (!thread->checked.load()) report("a thread did not handle its signal", 0);
  }
  pthread_mutex_lock(&g_release_lock);
  g_released = true;
  pthread_cond_broadcast(&g_released_cond);
  pthread_mutex_unlock(&g_release_lock);
  for (const auto& thread : threads) pthread_join(thread->handle, nullptr);
  // Ended threads give their descriptors back.
  ChildReport child{};
  pthread_t again;
  if (pthread_create(&again, &small, report_child, &child) != 0) {
    report("no thread after the others ended", 0);
  } else {
    pthread_join(again, nullptr);
    if (!pthread_equal(child.self, again)) report("the later thread has another identity", 0);
  }
  pthread_attr_destroy(&small);
  return 0;
}

// ---- what queries answer ----

void with_info(int, siginfo_t*, void*) {}
void plain(int) {}

int installed_handlers() {
  struct sigaction action, seen;
  memset(&action, 0, sizeof action);
  action.sa_handler = plain;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct Case {
    const char* what;
    bool holds;
  };
  sigaction(SIGUSR2, &action, nullptr);
  sigaction(SIGUSR2, nullptr, &seen);
  const Case plain_case{"plain handler answered",
                        seen.sa_handler == plain && (seen.sa_flags & SA_SIGINFO) == 0 && (seen.sa_flags & SA_RESTART) != 0};
  action.sa_sigaction = with_info;
  action.sa_flags = SA_SIGINFO;
  struct sigaction previous;
  sigaction(SIGUSR2, &action, &previous);
  sigaction(SIGUSR2, nullptr, &seen);
  const Case previous_case{"previous handler answered", previous.sa_handler == plain && (previous.sa_flags & SA_SIGINFO) == 0};
  const Case info_case{"SA_SIGINFO handler answered", seen.sa_sigaction == with_info && (seen.sa_flags & SA_SIGINFO) != 0};
  const Case signal_case{"signal answers the previous one", signal(SIGUSR2, plain) == reinterpret_cast<sighandler_t>(with_info)};
  const Case ignore_case{"ignoring answers the previous one", signal(SIGUSR2, SIG_IGN) == plain && signal(SIGUSR2, SIG_DFL) == SIG_IGN};
  // A handler that resets itself is gone after one signal.
  action.sa_handler = plain;
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGUSR2, &action, nullptr);
  raise(SIGUSR2);
  sigaction(SIGUSR2, nullptr, &seen);
  const Case reset_case{"a resetting handler is reset", seen.sa_handler == SIG_DFL};
  const Case invalid_case{"an invalid signal is refused", sigaction(0, &action, nullptr) == -1 && errno == EINVAL &&
                                                              sigaction(SIGKILL, &action, nullptr) == -1};
  for (const Case& c : {plain_case, previous_case, info_case, signal_case, ignore_case, reset_case, invalid_case}) {
    if (!c.holds) report(c.what, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("result: usage: oldest|together|handlers|table\n");
    return 2;
  }
  if (strcmp(argv[1], "oldest") == 0) oldest_of_five();
  else if (strcmp(argv[1], "together") == 0) handlers_together();
  else if (strcmp(argv[1], "handlers") == 0) installed_handlers();
  else if (strcmp(argv[1], "table") == 0) full_table();
  else report("unknown scenario", 0);
  if (g_failures.load() == 0) printf("result: pass\n");
  else printf("result: %d failures\n", g_failures.load());
  fflush(stdout);
  return g_failures.load() == 0 ? 0 : 1;
}
