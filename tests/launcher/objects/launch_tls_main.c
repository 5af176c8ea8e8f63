/* Opens the object named by its first argument, has a thread touch its C++
 * thread_local, closes the object while that thread still runs, then lets the
 * thread end (which runs the thread_local's destructor) and joins it. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

static int (*touch)(void);
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stage;

static void set_stage(int value) {
  pthread_mutex_lock(&mutex);
  stage = value;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

static void wait_stage(int value) {
  pthread_mutex_lock(&mutex);
  while (stage < value) pthread_cond_wait(&changed, &mutex);
  pthread_mutex_unlock(&mutex);
}

static void *worker(void *unused) {
  (void)unused;
  printf("touched %d\n", touch());
  fflush(stdout);
  set_stage(1);
  wait_stage(2);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  void *handle = dlopen(argv[1], RTLD_LAZY);
  if (!handle) {
    printf("open failed: %s\n", dlerror());
    return 1;
  }
  touch = (int (*)(void))dlsym(handle, "launch_tls_touch");
  if (!touch) return 1;
  pthread_t thread;
  if (pthread_create(&thread, 0, worker, 0) != 0) return 1;
  wait_stage(1);
  printf("closed %d\n", dlclose(handle));
  fflush(stdout);
  set_stage(2);
  pthread_join(thread, 0);
  printf("joined\n");
  fflush(stdout);
  return 0;
}
