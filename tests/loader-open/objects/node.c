/* One node of a dependency graph. NODE names it; DEP names the node whose
 * function it calls; the other switches add what single tests need. Every
 * initialiser and finaliser writes an event line, so the order is visible. */
#include "open_probes.h"

#ifndef NODE
#error NODE must name the object
#endif

#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define STR2(a) #a
#define STR(a) STR2(a)

void *dlopen(const char *path, int mode);
int dlclose(void *handle);
char *dlerror(void);
void loader_lock(void);
void loader_unlock(void);
int __cxa_thread_atexit(void (*destructor)(void *), void *object, void *dso_handle);

#ifdef DEP
int CAT(DEP, _value)(void);
#endif

/* Set by the initialiser, cleared by the finaliser. */
static int node_ready;
#ifdef REENTER
/* A handle that the finaliser closes, handed over by the test. */
void *node_close_at_fini;
#endif
int CAT(NODE, _ready)(void) { return node_ready; }

#ifdef CHECKS_DEP
int CAT(DEP, _ready)(void);
/* Writes whether the library this node needs is initialised right now. */
#define REPORT_DEP(when)                                                              \
  brisco_open_event(CAT(DEP, _ready)() ? when " " STR(NODE) ": " STR(DEP) " ready"   \
                                       : when " " STR(NODE) ": " STR(DEP) " NOT ready")
#endif

int CAT(NODE, _value)(void) {
#ifdef DEP
  return CAT(DEP, _value)() + 1;
#else
  return 1;
#endif
}

#ifdef WITH_TLS
__thread int CAT(NODE, _tls) = 5;
int *CAT(NODE, _tls_address)(void) { return &CAT(NODE, _tls); }
#endif

#ifdef SHARED_WORD
/* Defined by more than one node: every reference binds to the first definition that
 * the lookup meets. */
int shared_word = SHARED_WORD;
int CAT(NODE, _shared_word)(void) { return shared_word; }
#endif

#ifdef TLS_DTOR
/* Any address inside this object names it to the runtime library. */
static char dso_marker;
static void thread_exit_destructor(void *unused) {
  (void)unused;
  brisco_open_event("thread-exit destructor " STR(NODE));
}
void CAT(NODE, _arm)(void) { __cxa_thread_atexit(thread_exit_destructor, 0, &dso_marker); }
#endif

__attribute__((constructor)) static void node_init(void) {
#ifdef SLOW
  brisco_open_pause();
#endif
  brisco_open_event("init " STR(NODE));
  node_ready = 1;
#ifdef CHECKS_DEP
  REPORT_DEP("init");
#endif
#ifdef ARM_IN_INIT
  CAT(NODE, _arm)();
#endif
#ifdef REENTER
  void *handle = dlopen(brisco_open_path("libop_c.so"), 1);
  brisco_open_event(handle ? "open from init served" : "open from init refused");
  brisco_open_event(dlerror());
  loader_lock();
  loader_unlock();
  loader_unlock(); /* unmatched: must not release the open's own hold */
  brisco_open_event("loader_lock from init returned");
#endif
}

__attribute__((destructor)) static void node_fini(void) {
  brisco_open_event("fini " STR(NODE));
  node_ready = 0;
#ifdef CHECKS_DEP
  REPORT_DEP("fini");
#endif
#ifdef REENTER
  brisco_open_event(dlclose(node_close_at_fini) == 0 ? "close from fini served" : "close from fini refused");
#endif
}
