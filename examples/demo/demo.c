/* Uses a needed library, thread-local variables on two threads, lazily bound calls
 * and dlsym/dladdr from loaded code. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

extern int greet(const char* who);
extern __thread int greet_seed;

static __thread int worker_number = 100;

static void* worker(void* arg) {
  worker_number += (int)(long)arg;
  greet_seed = 1000;
  int value = greet("worker");
  printf("demo: worker %d sees greet value %d\n", worker_number, value);
  return NULL;
}

int main(int argc, char** argv) {
  (void)argc;
  printf("demo: %s starting\n", argv[0]);

  int first = greet("main");  /* first call goes through the lazy-binding trampoline */
  int second = greet("main"); /* second call goes straight to the bound slot */
  printf("demo: main sees greet values %d and %d\n", first, second);

  pthread_t thread;
  pthread_create(&thread, NULL, worker, (void*)1L);
  pthread_join(thread, NULL);
  printf("demo: main thread still has worker_number %d and greet_seed %d\n", worker_number,
         greet_seed);

  int (*found)(const char*) = (int (*)(const char*))dlsym(RTLD_DEFAULT, "greet");
  Dl_info info;
  memset(&info, 0, sizeof info);
  if (found != NULL && dladdr((void*)found, &info) != 0) {
    const char* slash = strrchr(info.dli_fname, '/');
    printf("demo: dlsym found greet in %s as %s\n", slash ? slash + 1 : info.dli_fname,
           info.dli_sname ? info.dli_sname : "(unnamed)");
  } else {
    printf("demo: lookup failed: %s\n", dlerror());
    return 1;
  }
  return 0;
}
