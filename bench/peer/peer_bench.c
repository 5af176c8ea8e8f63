/* The measuring program of the peer benchmark. The same source is built twice: as a
 * loadable object that the launcher runs (its dlopen is the image's loader) and as an
 * ordinary i386 program linked against the host's libdl. It opens the objects that
 * bench/peer/run generated in OBJECT_DIR and prints one "name value" line per figure
 * (microseconds per operation; median of the rounds) on standard error.
 *
 *   peer_bench OBJECT_DIR [ROUNDS] [wall]
 *
 * Times are the measuring thread's processor time (what a busy machine disturbs least:
 * time spent waiting for a processor is not counted, time the kernel spends for the
 * thread is), or with "wall" the monotonic clock.
 *
 * Every figure is checked for the right result (sums, non-null handles) before it is
 * printed; a wrong one stops the program with a message. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_ROUNDS 64
#define SMALL_COUNT 200
#define QUERY_COUNT 2000

static const char* g_dir;
static int g_rounds = 7;
static clockid_t g_clock = CLOCK_THREAD_CPUTIME_ID;

static double now_us(void) {
  struct timespec ts;
  clock_gettime(g_clock, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static void fail(const char* what, const char* name) {
  const char* why = dlerror();
  fprintf(stderr, "peer_bench: %s %s failed: %s\n", what, name, why ? why : "(no error text)");
  exit(1);
}

static void path_of(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", g_dir, name);
}

static void* open_or_die(const char* name, int mode) {
  char path[512];
  path_of(path, sizeof path, name);
  void* h = dlopen(path, mode);
  if (h == NULL) fail("dlopen", path);
  return h;
}

static void close_or_die(void* h, const char* name) {
  if (dlclose(h) != 0) fail("dlclose", name);
}

static void* sym_or_die(void* h, const char* name) {
  void* p = dlsym(h, name);
  if (p == NULL) fail("dlsym", name);
  return p;
}

static void figure(const char* name, double value) { fprintf(stderr, "%s %.3f\n", name, value); }

/* dlopen and dlclose of one object (with what it needs), timed apart; one warm-up
 * round first. `check` names a function of the object that must return `expect`
 * for argument 1 (null: no check). */
static void open_close(const char* fig, const char* name, int mode, const char* check,
                       int expect) {
  double open_t[MAX_ROUNDS], close_t[MAX_ROUNDS], both_t[MAX_ROUNDS];
  for (int r = -1; r < g_rounds; ++r) {
    double t0 = now_us();
    void* h = open_or_die(name, mode);
    double t1 = now_us();
    if (check != NULL) {
      int (*fn)(int) = (int (*)(int))sym_or_die(h, check);
      if (fn(1) != expect) {
        fprintf(stderr, "peer_bench: %s returned a wrong value\n", check);
        exit(1);
      }
    }
    double t2 = now_us();
    close_or_die(h, name);
    double t3 = now_us();
    if (r < 0) continue;
    open_t[r] = t1 - t0;
    close_t[r] = t3 - t2;
    both_t[r] = (t1 - t0) + (t3 - t2);
  }
  char key[128];
  snprintf(key, sizeof key, "%s.open", fig);
  figure(key, median(open_t, g_rounds));
  snprintf(key, sizeof key, "%s.close", fig);
  figure(key, median(close_t, g_rounds));
  snprintf(key, sizeof key, "%s.open+close", fig);
  figure(key, median(both_t, g_rounds));
}

/* 200 small objects opened one after another, then closed; per dlopen and dlclose. */
static void many_small(void) {
  static void* handles[SMALL_COUNT];
  double open_t[MAX_ROUNDS], close_t[MAX_ROUNDS];
  char name[64];
  for (int r = -1; r < g_rounds; ++r) {
    double t0 = now_us();
    for (int i = 0; i < SMALL_COUNT; ++i) {
      snprintf(name, sizeof name, "libpeer_small%d.so", i);
      handles[i] = open_or_die(name, RTLD_LAZY);
    }
    double t1 = now_us();
    int sum = 0;
    for (int i = 0; i < SMALL_COUNT; ++i) {
      snprintf(name, sizeof name, "small_fn_%d", i);
      sum += ((int (*)(void))sym_or_die(handles[i], name))();
    }
    if (sum != SMALL_COUNT * (SMALL_COUNT - 1) / 2) {
      fprintf(stderr, "peer_bench: small objects returned a wrong sum\n");
      exit(1);
    }
    double t2 = now_us();
    for (int i = SMALL_COUNT - 1; i >= 0; --i) close_or_die(handles[i], "small");
    double t3 = now_us();
    if (r < 0) continue;
    open_t[r] = (t1 - t0) / SMALL_COUNT;
    close_t[r] = (t3 - t2) / SMALL_COUNT;
  }
  figure("small200.open", median(open_t, g_rounds));
  figure("small200.close", median(close_t, g_rounds));
}

/* dlsym through the big object's handle: hits spread over its table, and misses. */
static void queries(void) {
  static char hit_names[QUERY_COUNT][24];
  static char miss_names[QUERY_COUNT][24];
  for (int i = 0; i < QUERY_COUNT; ++i) {
    snprintf(hit_names[i], sizeof hit_names[i], "big_fn_%d", (i * 7) % 5000);
    snprintf(miss_names[i], sizeof miss_names[i], "not_there_%d", i);
  }
  void* h = open_or_die("libpeer_big.so", RTLD_LAZY);
  double hit_t[MAX_ROUNDS], miss_t[MAX_ROUNDS];
  for (int r = -1; r < g_rounds; ++r) {
    unsigned long sum = 0;
    double t0 = now_us();
    for (int i = 0; i < QUERY_COUNT; ++i) sum += (unsigned long)dlsym(h, hit_names[i]);
    double t1 = now_us();
    unsigned long misses = 0;
    for (int i = 0; i < QUERY_COUNT; ++i) misses += dlsym(h, miss_names[i]) == NULL;
    double t2 = now_us();
    if (sum == 0 || misses != QUERY_COUNT) {
      fprintf(stderr, "peer_bench: dlsym gave wrong results\n");
      exit(1);
    }
    if (r < 0) continue;
    hit_t[r] = (t1 - t0) / QUERY_COUNT;
    miss_t[r] = (t2 - t1) / QUERY_COUNT;
  }
  close_or_die(h, "libpeer_big.so");
  figure("dlsym.hit", median(hit_t, g_rounds));
  figure("dlsym.miss", median(miss_t, g_rounds));
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peer_bench OBJECT_DIR [ROUNDS] [wall]\n");
    return 2;
  }
  g_dir = argv[1];
  if (argc > 2) g_rounds = atoi(argv[2]);
  if (argc > 3 && strcmp(argv[3], "wall") == 0) g_clock = CLOCK_MONOTONIC;
  if (g_rounds < 1) g_rounds = 1;
  if (g_rounds > MAX_ROUNDS) g_rounds = MAX_ROUNDS;

  /* big_check(1) calls all 2000 imports once: sum of (1 + i) over i < 2000. */
  open_close("big.lazy", "libpeer_big.so", RTLD_LAZY, NULL, 0);
  open_close("big.now", "libpeer_big.so", RTLD_NOW, "big_check", 2000 + 1999 * 2000 / 2);
  open_close("diamond.lazy", "libpeer_root.so", RTLD_LAZY, "root_check", 2);
  many_small();
  open_close("grow1k.lazy", "libpeer_grow1000.so", RTLD_LAZY, NULL, 0);
  open_close("grow5k.lazy", "libpeer_grow5000.so", RTLD_LAZY, NULL, 0);
  open_close("grow20k.lazy", "libpeer_grow20000.so", RTLD_LAZY, NULL, 0);
  queries();
  return 0;
}
