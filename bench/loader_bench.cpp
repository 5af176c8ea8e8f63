// Benchmarks of the loader and the platform services. Prints tables of figures:
// operation, iterations, total time, time per operation and, where it matters,
// the heap bytes left in use after the run and the mappings an object holds.
//
// The loader writes its progress lines to standard output, so the tables go to
// standard error, or to the file given with -o.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "atomic_ops.h"
#include "pyx_log.h"
#include "rtld.h"
#include "sys_layer.h"

namespace {

constexpr int kPltCount = BENCH_PLT_COUNT;
constexpr int kThreads = 4;

const char* const kBuiltinNames[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1",
                                     "libstdc++.so"};

FILE* g_out = stderr;
double g_scale = 1.0;

// ---------------------------------------------------------------- measuring

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

long scaled(long base) {
  long n = static_cast<long>(static_cast<double>(base) * g_scale);
  return n < 1 ? 1 : n;
}

long heap_now() { return static_cast<long>(sys_heap_in_use()); }

// Keeps results alive so the measured calls are not optimised away.
volatile uintptr_t g_sink;

[[noreturn]] void fail(const char* what) {
  const char* why = dlerror();
  fprintf(g_out, "loader_bench: %s failed: %s\n", what, why != nullptr ? why : "(no error text)");
  fflush(g_out);
  exit(1);
}

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(g_out, "loader_bench: wrong result: %s\n", what);
    fflush(g_out);
    exit(1);
  }
}

// ---------------------------------------------------------------- the table

void section(const char* title) {
  fprintf(g_out, "\n%s\n", title);
  fprintf(g_out, "  %-60s %10s %11s %12s %10s  %s\n", "operation", "iterations", "total ms",
          "per op us", "heap diff", "note");
  fflush(g_out);
}

constexpr long kNoHeap = 0x7fffffffL;

// One row; `heap_delta` is the heap in use after the run less before (kNoHeap: not
// meaningful for the row). Plain texts, so that building the arguments allocates
// nothing before the caller's heap figure is taken.
void row(const char* op, long iterations, uint64_t total_ns, long heap_delta = kNoHeap,
         const char* note = "") {
  char heap[32] = "";
  if (heap_delta != kNoHeap) snprintf(heap, sizeof heap, "%+ld", heap_delta);
  fprintf(g_out, "  %-60s %10ld %11.2f %12.3f %10s  %s\n", op, iterations,
          static_cast<double>(total_ns) / 1e6,
          static_cast<double>(total_ns) / 1e3 / static_cast<double>(iterations), heap, note);
  fflush(g_out);
}

// ---------------------------------------------------------------- objects

std::string object_path(const char* file) { return std::string(BENCH_OBJECT_DIR "/") + file; }

std::vector<char> read_file(const std::string& path) {
  std::vector<char> bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fprintf(g_out, "loader_bench: cannot read %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  close(fd);
  return bytes;
}

void* open_or_die(const std::string& path, int mode) {
  void* handle = dlopen(path.c_str(), mode);
  if (handle == nullptr) fail(("dlopen " + path).c_str());
  return handle;
}

void* open_buffer_or_die(const char* name, const std::vector<char>& image, int mode) {
  void* handle = dlopenbuf(name, image.data(), static_cast<int>(image.size()), mode);
  if (handle == nullptr) fail((std::string("dlopenbuf ") + name).c_str());
  return handle;
}

void close_or_die(void* handle) {
  if (dlclose(handle) != 0) fail("dlclose");
}

template <typename Fn>
Fn symbol_or_die(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  if (address == nullptr) fail((std::string("dlsym ") + name).c_str());
  return reinterpret_cast<Fn>(address);
}

// Lines of the simulator's view of this process's mappings; -1 when unreadable.
long count_mappings() {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  long lines = 0;
  for (int c; (c = fgetc(maps)) != EOF;)
    if (c == '\n') ++lines;
  fclose(maps);
  return lines;
}

long count_objects() {
  ScopedSharedLock<ObjlistGuard> guard(rtld_objlist_guard);
  long n = 0;
  for (const Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next) ++n;
  return n;
}

// ---------------------------------------------------------------- opening and closing

void bench_open_close() {
  section("Opening and closing (RTLD_LAZY; each iteration maps, relocates and unmaps)");
  const std::string small = object_path("libbench_small.so");
  const std::string tree = object_path("libbench_tree.so");
  const std::vector<char> small_image = read_file(small);
  const std::vector<char> tree_image = read_file(tree);

  struct Case {
    const char* label;
    const std::string* path;  // opened from this file, or
    const char* buffer_name;  // from this buffer under this name
    const std::vector<char>* image;
    long base_iterations;
  };
  const Case cases[] = {
      {"dlopen+dlclose small object (file)", &small, nullptr, nullptr, 1000},
      {"dlopen+dlclose object with 3 needed libraries (file)", &tree, nullptr, nullptr, 300},
      {"dlopenbuf+dlclose small object (buffer)", nullptr, "libbench_small_buf.so", &small_image,
       1000},
      {"dlopenbuf+dlclose object with 3 needed (buffer; needed: files)", nullptr,
       "libbench_tree_buf.so", &tree_image, 300},
  };
  for (const Case& c : cases) {
    const long n = scaled(c.base_iterations);
    // One round outside the measurement: first-use allocations are not per open.
    auto once = [&c] {
      void* h = c.path != nullptr ? open_or_die(*c.path, RTLD_LAZY)
                                  : open_buffer_or_die(c.buffer_name, *c.image, RTLD_LAZY);
      close_or_die(h);
    };
    once();
    const long heap0 = heap_now();
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) once();
    const uint64_t t1 = now_ns();
    row(c.label, n, t1 - t0, heap_now() - heap0);
  }

  // The mapper alone (read, map, digest, unmap): no lists, relocation or locks.
  {
    const long n = scaled(1000);
    const long heap0 = heap_now();
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      Obj_Entry* obj = _rtld_map_object(small.c_str(), nullptr, 0);
      if (obj == nullptr || _rtld_digest_dynamic(obj) != 0) fail("mapping the small object");
      _rtld_obj_free(obj);
    }
    const uint64_t t1 = now_ns();
    row("map+digest+unmap small object (mapper alone, file)", n, t1 - t0, heap_now() - heap0);
  }

  // An object that is open already: only its counts change.
  void* held = open_or_die(small, RTLD_LAZY);
  const long n = scaled(10000);
  const long heap0 = heap_now();
  const uint64_t t0 = now_ns();
  for (long i = 0; i < n; ++i) close_or_die(open_or_die(small, RTLD_LAZY));
  const uint64_t t1 = now_ns();
  row("dlopen+dlclose of an object already open (counts only)", n, t1 - t0, heap_now() - heap0);
  close_or_die(held);
}

// ---------------------------------------------------------------- symbol queries

void bench_queries() {
  section("Symbol queries");
  // RTLD_GLOBAL so that the default scope of the image's code reaches the object.
  void* small = open_or_die(object_path("libbench_small.so"), RTLD_LAZY | RTLD_GLOBAL);
  void* provider = open_or_die(object_path("libbench_plt_provider.so"), RTLD_LAZY);
  const auto* provider_obj = static_cast<const Obj_Entry*>(provider);

  struct Lookup {
    const char* label;
    void* handle;
    const char* name;
    bool hit;
  };
  char last_fn[32];
  snprintf(last_fn, sizeof last_fn, "bench_fn_%d", kPltCount - 1);
  const Lookup lookups[] = {
      {"dlsym(handle) hit, small object", small, "bench_small_value", true},
      {"dlsym(handle) hit, provider object (many symbols)", provider, last_fn, true},
      {"dlsym(handle) miss, small object", small, "bench_no_such_symbol", false},
      {"dlsym(RTLD_DEFAULT) hit in the image (atomic_Add)", RTLD_DEFAULT_HANDLE, "atomic_Add",
       true},
      {"dlsym(RTLD_DEFAULT) hit in a loaded RTLD_GLOBAL object", RTLD_DEFAULT_HANDLE,
       "bench_small_value", true},
      {"dlsym(RTLD_DEFAULT) miss", RTLD_DEFAULT_HANDLE, "bench_no_such_symbol", false},
  };
  for (const Lookup& l : lookups) {
    const long n = scaled(100000);
    const long heap0 = heap_now();
    uintptr_t found = 0;
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) found |= reinterpret_cast<uintptr_t>(dlsym(l.handle, l.name));
    const uint64_t t1 = now_ns();
    check((found != 0) == l.hit, l.label);
    g_sink = found;
    row(l.label, n, t1 - t0, heap_now() - heap0);
  }

  // dladdr scans the symbol table of the object that holds the address; an address
  // inside a function (not on a symbol) makes it scan the whole table.
  struct Address {
    const char* label;
    const void* address;
    const char* expected;
  };
  const void* small_fn = dlsym(small, "bench_small_value");
  const void* provider_fn = dlsym(provider, "bench_fn_0");
  const Address addresses[] = {
      {"dladdr inside a function of the small object", static_cast<const char*>(small_fn) + 1,
       "bench_small_value"},
      {"dladdr inside a function of the provider (many symbols)",
       static_cast<const char*>(provider_fn) + 1, "bench_fn_0"},
      {"dladdr inside a function of the image (atomic_Add)",
       reinterpret_cast<const char*>(&atomic_Add) + 1, "atomic_Add"},
  };
  char note[64];
  snprintf(note, sizeof note, "image %u symbols, provider %u", _rtld_objself.nchains,
           provider_obj->nchains);
  for (const Address& a : addresses) {
    const long n = scaled(2000);
    Dl_info info;
    check(dladdr(a.address, &info) == 1 && info.dli_sname != nullptr &&
              strcmp(info.dli_sname, a.expected) == 0,
          a.label);
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) g_sink = static_cast<uintptr_t>(dladdr(a.address, &info));
    const uint64_t t1 = now_ns();
    row(a.label, n, t1 - t0, kNoHeap, note);
  }

  close_or_die(provider);
  close_or_die(small);
}

// ---------------------------------------------------------------- PLT binding

using call_fn = int (*)(int);

// The value in the PLT slot whose entry names `symbol`.
uintptr_t plt_slot_value(void* handle, const char* symbol) {
  const auto* obj = static_cast<const Obj_Entry*>(handle);
  for (const Elf32_Rela* r = obj->pltrela; r != nullptr && r < obj->pltrelalim; ++r) {
    const Elf32_Sym& sym = obj->symtab[ELF32_R_SYM(r->r_info)];
    if (strcmp(obj->strtab + sym.st_name, symbol) != 0) continue;
    uint32_t value;
    memcpy(&value, _rtld_elfva_to_sysva_w(obj, r->r_offset), sizeof value);
    return value;
  }
  fail("finding a PLT slot");
}

int expected_plt_sum(int x) { return kPltCount * x + kPltCount * (kPltCount - 1) / 2; }

struct CallRun {
  uint64_t first_ns = 0;  // first call of each round
  uint64_t later_ns = 0;  // the further calls of each round
  long heap_delta = 0;    // heap in use after the last close less before the first open
};

// Opens `path` with `mode` `rounds` times; each round times the first call of
// `entry` (each of its PLT entries used for the first time) and `later` further
// calls, and checks every sum.
CallRun run_calls(const std::string& path, int mode, const char* entry, int (*expected)(int),
                  long rounds, long later) {
  CallRun run;
  const long heap0 = heap_now();
  for (long r = 0; r < rounds; ++r) {
    void* h = open_or_die(path, mode);
    auto call_all = symbol_or_die<call_fn>(h, entry);
    const uint64_t t0 = now_ns();
    const int first = call_all(1);
    const uint64_t t1 = now_ns();
    int sum = 0;
    for (long i = 0; i < later; ++i) sum += call_all(1);
    const uint64_t t2 = now_ns();
    check(first == expected(1) && sum == static_cast<int>(later) * expected(1), entry);
    run.first_ns += t1 - t0;
    run.later_ns += t2 - t1;
    close_or_die(h);
  }
  run.heap_delta = heap_now() - heap0;
  return run;
}

// Lazy against immediate binding of one object's PLT calls. The first call after
// an RTLD_NOW open runs through already bound slots, so what it costs is the first
// execution of freshly mapped code (under qemu: its translation); the lazy first
// call costs that plus the trampoline and the bind, and the difference is the bind.
void bench_binding(const char* target, const std::string& path, const char* entry, int imports,
                   int (*expected)(int), long rounds, long later) {
  const CallRun lazy = run_calls(path, RTLD_LAZY, entry, expected, rounds, later);
  const CallRun now = run_calls(path, RTLD_NOW, entry, expected, rounds, later);
  const long calls = rounds * imports;
  char label[96];
  char note[64];
  snprintf(note, sizeof note, "%d PLT entries, %ld rounds", imports, rounds);
  snprintf(label, sizeof label, "first call, RTLD_LAZY (trampoline + bind) -> %s", target);
  row(label, calls, lazy.first_ns, lazy.heap_delta, note);
  snprintf(label, sizeof label, "first call, RTLD_NOW (slot bound at open) -> %s", target);
  row(label, calls, now.first_ns, now.heap_delta, note);
  snprintf(label, sizeof label, "lazy bind per slot (difference of the two above) -> %s", target);
  row(label, calls, lazy.first_ns > now.first_ns ? lazy.first_ns - now.first_ns : 0, kNoHeap,
      "derived");
  snprintf(label, sizeof label, "later call (bound slot) -> %s", target);
  row(label, calls * later, lazy.later_ns, kNoHeap, note);
}

int expected_image_sum(int x) {
  // exchange (old 0) + add (x) + compare-or-add (x + 1) + compare-and-exchange (old x + 1)
  // + abs + labs + strlen("four") + strcmp (0)
  return 0 + x + (x + 1) + (x + 1) + x + x + 4 + 0;
}

void bench_plt() {
  section("PLT binding");
  const std::string caller = object_path("libbench_plt_caller.so");
  // The provider stays open, so each open of the caller finds it instead of mapping it.
  void* provider = open_or_die(object_path("libbench_plt_provider.so"), RTLD_LAZY);

  bench_binding("dependency", caller, "bench_plt_call_all", kPltCount, expected_plt_sum, scaled(40),
                20);
  bench_binding("image", object_path("libbench_image_calls.so"), "bench_image_call_all", 8,
                expected_image_sum, scaled(200), 500);

  // The same function called straight through a pointer: the cost of the call itself.
  {
    auto fn = symbol_or_die<call_fn>(provider, "bench_fn_0");
    const long n = scaled(200000);
    int sum = 0;
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) sum += fn(1);
    const uint64_t t1 = now_ns();
    check(sum == static_cast<int>(n), "direct call");
    row("direct call through a function pointer (reference)", n, t1 - t0);
  }

  // Immediate binding: the same open with every PLT slot bound during it.
  uint64_t per_open[2] = {0, 0};
  const int modes[2] = {RTLD_NOW, RTLD_LAZY};
  const char* labels[2] = {"dlopen(RTLD_NOW)+dlclose, generated caller (provider open)",
                           "dlopen(RTLD_LAZY)+dlclose, generated caller (provider open)"};
  char entries[32];
  snprintf(entries, sizeof entries, "%d PLT entries", kPltCount);
  const long n = scaled(100);
  for (int m = 0; m < 2; ++m) {
    close_or_die(open_or_die(caller, modes[m]));  // outside the measurement
    const long heap0 = heap_now();
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) close_or_die(open_or_die(caller, modes[m]));
    const uint64_t t1 = now_ns();
    per_open[m] = (t1 - t0) / static_cast<uint64_t>(n);
    row(labels[m], n, t1 - t0, heap_now() - heap0, entries);
  }
  {
    // The two rows differ in what they claim only if RTLD_NOW filled the slots and
    // RTLD_LAZY did not.
    const auto target = reinterpret_cast<uintptr_t>(dlsym(provider, "bench_fn_0"));
    void* now = open_or_die(caller, RTLD_NOW);
    check(plt_slot_value(now, "bench_fn_0") == target, "slot bound by RTLD_NOW");
    close_or_die(now);
    void* lazy = open_or_die(caller, RTLD_LAZY);
    check(plt_slot_value(lazy, "bench_fn_0") != target, "slot left for lazy binding");
    close_or_die(lazy);
  }
  const uint64_t extra = per_open[0] > per_open[1] ? per_open[0] - per_open[1] : 0;
  row("immediate binding per PLT slot ((NOW - LAZY) / PLT entries)", kPltCount, extra, kNoHeap,
      "derived from the two rows above");

  close_or_die(provider);
}

// ---------------------------------------------------------------- thread-local storage

struct TlsRun {
  int* (*first_module)(void);
  int* (*second_module)(void);
  long later;
  uint64_t malloc_ns;  // first allocation of the thread (host allocator, reference)
  uint64_t first_ns;   // first access of the thread: its thread state and the block
  uint64_t second_ns;  // first access to another module: the block only
  uint64_t later_ns;
  bool ok;
};

void* tls_thread(void* arg) {
  auto* run = static_cast<TlsRun*>(arg);
  // The host allocator sets up its per-thread arena on a thread's first allocation;
  // the block allocation below would otherwise carry that cost, which is the host's.
  const uint64_t tm = now_ns();
  free(malloc(16));
  const uint64_t t0 = now_ns();
  run->malloc_ns = t0 - tm;
  int* first = run->first_module();
  const uint64_t t1 = now_ns();
  int* second = run->second_module();
  const uint64_t t2 = now_ns();
  bool same = true;
  for (long i = 0; i < run->later; ++i) same &= run->first_module() == first;
  const uint64_t t3 = now_ns();
  run->first_ns = t1 - t0;
  run->second_ns = t2 - t1;
  run->later_ns = t3 - t2;
  run->ok = same && *first == 7 && *second == 7 && first != second;
  return nullptr;
}

void bench_tls() {
  section("Thread-local storage (__tls_get_addr through the objects' own code)");
  void* h1 = open_or_die(object_path("libbench_tls.so"), RTLD_LAZY);
  void* h2 = open_or_die(object_path("libbench_tls2.so"), RTLD_LAZY);
  auto first_module = symbol_or_die<int* (*)(void)>(h1, "bench_tls_address");
  auto second_module = symbol_or_die<int* (*)(void)>(h2, "bench_tls2_address");
  // Binds each object's PLT slot for ___tls_get_addr, here on the main thread.
  first_module();
  second_module();

  const long threads = scaled(100);
  const long later = 2000;
  TlsRun total = {first_module, second_module, later, 0, 0, 0, 0, true};
  long heap0 = 0;
  // Thread 0 is not counted: it takes the one-time costs of the first thread.
  for (long t = 0; t <= threads; ++t) {
    if (t == 1) heap0 = heap_now();
    TlsRun run = {first_module, second_module, later, 0, 0, 0, 0, false};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, tls_thread, &run) != 0) fail("pthread_create");
    pthread_join(thread, nullptr);
    check(run.ok, "thread-local addresses and initial values");
    if (t == 0) continue;
    total.malloc_ns += run.malloc_ns;
    total.first_ns += run.first_ns;
    total.second_ns += run.second_ns;
    total.later_ns += run.later_ns;
  }
  const long heap_delta = heap_now() - heap0;
  char note[64];
  snprintf(note, sizeof note, "%ld objects on the list, modules %u and %u", count_objects(),
           static_cast<const Obj_Entry*>(h1)->tlsindex,
           static_cast<const Obj_Entry*>(h2)->tlsindex);
  row("first malloc+free in a new thread (host allocator, reference)", threads, total.malloc_ns,
      kNoHeap, "before the TLS rows' first access");
  row("TLS first access in a new thread (thread state + block)", threads, total.first_ns,
      heap_delta, note);
  row("TLS first access to a second module (block only)", threads, total.second_ns, kNoHeap, note);
  row("TLS later access", threads * later, total.later_ns, kNoHeap, note);
  close_or_die(h2);
  close_or_die(h1);
}

// ---------------------------------------------------------------- services

void bench_logging() {
  section("Log sink (standard output sent to /dev/null during these rows)");
  fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved < 0 || null_fd < 0) fail("redirecting standard output");
  dup2(null_fd, 1);
  close(null_fd);

  const long n = scaled(20000);
  uint64_t took[3];
  long heap[3];
  for (int kind = 0; kind < 3; ++kind) {
    const long heap0 = heap_now();
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      switch (kind) {
        case 0:
          PYX_debug_v2(PYX_LOG_HIGH, "loader_bench", __LINE__, "bench line %ld of %s", i,
                       "the run");
          break;
        case 1:
          PYX_debug("bench line of the run", PYX_LOG_HIGH, "loader_bench", __LINE__);
          break;
        default:
          __android_log_print(PYX_LOG_HIGH, "loader_bench", "bench line %ld of %s", i, "the run");
      }
    }
    fflush(stdout);
    took[kind] = now_ns() - t0;
    heap[kind] = heap_now() - heap0;
  }
  dup2(saved, 1);
  close(saved);
  row("PYX_debug_v2 line (format twice, exact heap buffer)", n, took[0], heap[0]);
  row("PYX_debug line (no formatting of its own)", n, took[1], heap[1]);
  row("__android_log_print line (256-byte stack buffer)", n, took[2], heap[2]);
}

struct SharedWork {
  pthread_barrier_t start;
  volatile uint32_t word;
  volatile unsigned int lock;
  uint32_t guarded;  // changed only under `lock`
  long per_thread;
};

void* add_worker(void* arg) {
  auto* w = static_cast<SharedWork*>(arg);
  pthread_barrier_wait(&w->start);
  for (long i = 0; i < w->per_thread; ++i) atomic_Add(&w->word, 1);
  return nullptr;
}

void* spin_worker(void* arg) {
  auto* w = static_cast<SharedWork*>(arg);
  pthread_barrier_wait(&w->start);
  for (long i = 0; i < w->per_thread; ++i) {
    atomic_spin_lock(&w->lock);
    w->guarded = w->guarded + 1;
    atomic_spin_unlock(&w->lock);
  }
  return nullptr;
}

// Runs `worker` on kThreads threads released together; wall time from the release
// to the last join.
uint64_t run_contended(SharedWork& work, void* (*worker)(void*)) {
  pthread_barrier_init(&work.start, nullptr, kThreads + 1);
  pthread_t threads[kThreads];
  for (pthread_t& t : threads)
    if (pthread_create(&t, nullptr, worker, &work) != 0) fail("pthread_create");
  pthread_barrier_wait(&work.start);
  const uint64_t t0 = now_ns();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  const uint64_t t1 = now_ns();
  pthread_barrier_destroy(&work.start);
  return t1 - t0;
}

void bench_atomics() {
  section("Atomic operations and locks");
  const long n = scaled(1000000);
  {
    volatile uint32_t word = 0;
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) atomic_Add(&word, 1);
    const uint64_t t1 = now_ns();
    check(word == static_cast<uint32_t>(n), "atomic_Add count");
    row("atomic_Add, one thread", n, t1 - t0);
  }
  {
    volatile uint32_t word = 0;
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i)
      atomic_CompareAndExchange(&word, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i));
    const uint64_t t1 = now_ns();
    check(word == static_cast<uint32_t>(n), "atomic_CompareAndExchange chain");
    row("atomic_CompareAndExchange (succeeds), one thread", n, t1 - t0);
  }
  {
    SharedWork work{};
    work.per_thread = n / kThreads;
    const uint64_t ns = run_contended(work, add_worker);
    check(work.word == static_cast<uint32_t>(work.per_thread * kThreads),
          "contended atomic_Add count");
    row("atomic_Add, 4 threads on one word", work.per_thread * kThreads, ns, kNoHeap,
        "wall time / all adds");
  }
  {
    volatile unsigned int lock = 0;
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      atomic_spin_lock(&lock);
      atomic_spin_unlock(&lock);
    }
    const uint64_t t1 = now_ns();
    row("spin lock + unlock, one thread", n, t1 - t0);
  }
  {
    SharedWork work{};
    work.per_thread = scaled(100000);
    const uint64_t ns = run_contended(work, spin_worker);
    check(work.guarded == static_cast<uint32_t>(work.per_thread * kThreads), "spin-lock counter");
    row("spin lock + unlock, 4 threads on one lock", work.per_thread * kThreads, ns, kNoHeap,
        "wall time / all pairs");
  }
  {
    sys_mtx_t mutex = 0;
    sys_Mtxinit(&mutex);
    const uint64_t t0 = now_ns();
    for (long i = 0; i < n; ++i) {
      sys_Mtxlock(&mutex);
      sys_Mtxunlock(&mutex);
    }
    const uint64_t t1 = now_ns();
    sys_Mtxdst(&mutex);
    row("pool mutex lock + unlock, one thread (reference)", n, t1 - t0);
  }
}

// ---------------------------------------------------------------- loader memory

void bench_memory() {
  fprintf(g_out, "\nLoader memory per open (RTLD_LAZY; held while open, left after dlclose)\n");
  fprintf(g_out, "  %-44s %7s %11s %11s %8s %12s %8s %11s\n", "object", "objects", "heap B",
          "heap B/obj", "maps", "mapped B", "VMAs d", "left B");
  const std::string small = object_path("libbench_small.so");
  const std::vector<char> small_image = read_file(small);
  struct Case {
    const char* label;
    std::string path;
    bool buffer;
  };
  const Case cases[] = {
      {"libbench_small.so (file)", small, false},
      {"libbench_small.so (buffer)", "libbench_small_buf.so", true},
      {"libbench_tls.so (file)", object_path("libbench_tls.so"), false},
      {"libbench_tree.so + 3 needed (file)", object_path("libbench_tree.so"), false},
      {"libbench_plt_provider.so (generated)", object_path("libbench_plt_provider.so"), false},
      {"libbench_plt_caller.so + provider", object_path("libbench_plt_caller.so"), false},
  };
  for (const Case& c : cases) {
    const long heap0 = heap_now();
    const long vmas0 = count_mappings();
    const long objects0 = count_objects();
    void* h = c.buffer ? open_buffer_or_die(c.path.c_str(), small_image, RTLD_LAZY)
                       : open_or_die(c.path, RTLD_LAZY);
    const long heap1 = heap_now();
    const long vmas1 = count_mappings();
    long objects = 0;
    long maps = 0;
    unsigned long mapped = 0;
    {
      ScopedSharedLock<ObjlistGuard> guard(rtld_objlist_guard);
      long index = 0;
      for (const Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next, ++index) {
        if (index < objects0) continue;
        ++objects;
        for (int m = 0; m < obj->nmapbases; ++m) {
          if (obj->mapbases[m].mapbase_x == RTLD_NO_MAPPING) continue;
          ++maps;
          mapped += obj->mapbases[m].mapsize;
        }
      }
    }
    close_or_die(h);
    const long heap2 = heap_now();
    char vmas[16] = "n/a";
    if (vmas0 >= 0 && vmas1 >= 0) snprintf(vmas, sizeof vmas, "%+ld", vmas1 - vmas0);
    fprintf(g_out, "  %-44s %7ld %11ld %11ld %8ld %12lu %8s %+11ld\n", c.label, objects,
            heap1 - heap0, objects > 0 ? (heap1 - heap0) / objects : 0, maps, mapped, vmas,
            heap2 - heap0);
    fflush(g_out);
  }
}

// ---------------------------------------------------------------- exit handlers

// A close runs its object's exit handlers, however many newer ones other objects
// (here one standing for the program) registered after them.
void bench_exit_handlers() {
  section("Exit handlers (a close runs its object's __cxa_atexit handlers)");
  using register_fn = int (*)(long, long*);
  for (const long count : {1000L, 10000L, 40000L}) {
    void* closed = open_or_die(object_path("libbench_exit_closed.so"), RTLD_LAZY);
    void* newer = open_or_die(object_path("libbench_exit_newer.so"), RTLD_LAZY);
    long closed_runs = 0;
    long newer_runs = 0;
    check(symbol_or_die<register_fn>(closed, "bench_register_exit_handlers")(count, &closed_runs) == 0,
          "registering the closed object's handlers");
    check(symbol_or_die<register_fn>(newer, "bench_register_exit_handlers")(count, &newer_runs) == 0,
          "registering the newer handlers");
    char label[96];
    char note[64];
    snprintf(note, sizeof note, "%ld newer of another object; per handler", count);
    snprintf(label, sizeof label, "dlclose, %ld handlers behind as many newer ones", count);
    uint64_t t0 = now_ns();
    close_or_die(closed);
    uint64_t t1 = now_ns();
    check(closed_runs == count && newer_runs == 0, "the closed object's handlers, and only those, ran");
    row(label, count, t1 - t0, kNoHeap, note);
    snprintf(label, sizeof label, "dlclose, %ld handlers, none newer", count);
    t0 = now_ns();
    close_or_die(newer);
    t1 = now_ns();
    check(newer_runs == count, "the newer object's handlers ran at its close");
    row(label, count, t1 - t0, kNoHeap, "per handler");
  }
}

// ---------------------------------------------------------------- main

void usage() {
  fprintf(stderr,
          "usage: loader_bench [-o FILE] [--scale F] [--only SECTIONS]\n"
          "  -o FILE        write the tables to FILE (default: standard error)\n"
          "  --scale F      multiply iteration counts by F (default 1)\n"
          "  --only LIST    comma-separated sections: memory,open,query,plt,tls,log,atomic,exit\n");
}

constexpr const char* kSections[] = {"memory", "open", "query", "plt", "tls", "log", "atomic", "exit"};

// True when every name of the comma-separated list is a section.
bool known_sections(const char* list) {
  for (const char* p = list;;) {
    const char* end = strchr(p, ',');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    bool known = false;
    for (const char* name : kSections) known |= strlen(name) == len && strncmp(name, p, len) == 0;
    if (!known) return false;
    if (end == nullptr) return true;
    p = end + 1;
  }
}

bool wanted(const char* only, const char* name) {
  if (only == nullptr) return true;
  const size_t len = strlen(name);
  for (const char* p = only; (p = strstr(p, name)) != nullptr; p += len) {
    const bool starts = p == only || p[-1] == ',';
    const bool ends = p[len] == '\0' || p[len] == ',';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = nullptr;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--scale" && i + 1 < argc) {
      g_scale = atof(argv[++i]);
      if (g_scale <= 0) {
        usage();
        return 2;
      }
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (!known_sections(only)) {
        usage();
        return 2;
      }
    } else {
      usage();
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }
  if (out_path != nullptr) {
    g_out = fopen(out_path, "w");
    if (g_out == nullptr) {
      fprintf(stderr, "loader_bench: cannot write %s: %s\n", out_path, strerror(errno));
      return 1;
    }
  }

  dlinit(5, const_cast<char**>(kBuiltinNames));
  fprintf(g_out, "loader_bench: objects from %s, scale %g, %d PLT entries\n", BENCH_OBJECT_DIR,
          g_scale, kPltCount);
  fprintf(g_out, "Times under qemu-i386 are relative: compare runs on one machine.\n");

  // One open and close before any figure: the loader's first-use allocations.
  close_or_die(open_or_die(object_path("libbench_small.so"), RTLD_LAZY));

  if (wanted(only, "memory")) bench_memory();
  if (wanted(only, "open")) bench_open_close();
  if (wanted(only, "query")) bench_queries();
  if (wanted(only, "plt")) bench_plt();
  if (wanted(only, "tls")) bench_tls();
  if (wanted(only, "log")) bench_logging();
  if (wanted(only, "atomic")) bench_atomics();
  if (wanted(only, "exit")) bench_exit_handlers();

  if (g_out != stderr) fclose(g_out);
  return 0;
}
