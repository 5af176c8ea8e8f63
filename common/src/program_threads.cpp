// Which threads are the program's: the C library counts every live thread of the
// process; the start-up thread and the platform's own threads are not the program's.
#include <pthread.h>

#include <atomic>

#include "program_threads.h"

// The C library's count of live threads (the start-up thread included); it drops a
// thread once its thread-exit destructors and key destructors have run.
extern "C" unsigned int __nptl_nthreads;

namespace {

std::atomic<uint32_t> platform_threads{0};

pthread_once_t mark_once = PTHREAD_ONCE_INIT;
// Set on a platform thread; its destructor gives the count back when the thread
// ends, whichever way it ends (return, velk_thread_exit, pthread_exit), and before
// the C library drops the thread from its own count.
pthread_key_t platform_mark;

void platform_thread_ended(void*) { platform_threads.fetch_sub(1, std::memory_order_acq_rel); }

void make_platform_mark() { pthread_key_create(&platform_mark, platform_thread_ended); }

}  // namespace

extern "C" void sys_platform_thread(void) {
  pthread_once(&mark_once, make_platform_mark);
  if (pthread_getspecific(platform_mark) != nullptr) return;
  platform_threads.fetch_add(1, std::memory_order_acq_rel);
  static char marked;
  pthread_setspecific(platform_mark, &marked);
}

extern "C" uint32_t sys_program_threads(void) {
  const uint32_t live = __atomic_load_n(&__nptl_nthreads, __ATOMIC_ACQUIRE);
  const uint32_t others = 1 + platform_threads.load(std::memory_order_acquire);
  return live > others ? live - others : 0;
}
