/* The referring object: PLT calls into the image, its dependency and the global
 * list; data relocations of every kind; thread-local variables; queries. */
#include <stddef.h>

#include "probes.h"

typedef struct {
  const char *dli_fname;
  void *dli_fbase;
  const char *dli_sname;
  void *dli_saddr;
} Dl_info;
void *dlsym(void *handle, const char *name);
int dladdr(const void *addr, Dl_info *info);

int lt_dep_value(void);
extern int lt_dep_counter;
/* Weak: the immediate-binding tests load this object without the global objects. */
int lt_weak_twice(void) __attribute__((weak));
extern char lt_missing_weak __attribute__((weak));

int lt_call_strong(void) { return brisco_probe_strong(); }
int lt_call_weak(void) { return brisco_probe_weak(); }
int lt_call_dep(void) { return lt_dep_value(); }
int lt_call_weak_twice(void) { return lt_weak_twice(); }
int lt_call_counted(void) { return brisco_probe_counted(); }
int lt_call_regparm(int a, int b, int c) { return brisco_probe_regparm(a, b, c); }

/* R_TRV_32 against a symbol of the dependency and against a missing weak one. */
int *lt_ptr_dep_counter = &lt_dep_counter;
char *lt_ptr_missing_plus_16 = &lt_missing_weak + 16;

/* R_TRV_RELATIVE: a pointer to a local object. */
static int lt_local = 77;
int *lt_ptr_local = &lt_local;

/* R_TRV_GLOB_DAT: the dependency's variable read through the GOT. */
int lt_read_dep_counter(void) { return lt_dep_counter; }

/* General-dynamic TLS: R_TRV_DTPMOD_32 and R_TRV_DTPREL_32 for ___tls_get_addr. */
__thread int lt_tls_init = 42;
__thread int lt_tls_zero;
int *lt_tls_init_addr(void) { return &lt_tls_init; }
int *lt_tls_zero_addr(void) { return &lt_tls_zero; }

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return 0;
}

/* Queries from code of this object. */
void *lt_dlsym(void *handle, const char *name) { return dlsym(handle, name); }
int lt_dladdr(const void *addr, Dl_info *info) { return dladdr(addr, info); }
int lt_self_only(void) { return 400; }
/* Also defined by the dependency. */
int lt_both(void) { return 402; }
