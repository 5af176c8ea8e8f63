// The pool of 64 priority-inheritance, non-recursive mutexes. A word names its mutex
// by handle (pool index + 1), so 0 is never a valid handle.
#include <pthread.h>

#include "fatal_stop.h"
#include "sys_layer.h"

namespace {

constexpr unsigned kPoolSize = 64;

struct PoolEntry {
  pthread_mutex_t mutex;
  bool in_use;
};

PoolEntry g_pool[kPoolSize];
// Guards the in_use flags only; the pool mutexes themselves are not touched under it.
pthread_mutex_t g_pool_guard = PTHREAD_MUTEX_INITIALIZER;

struct PoolGuard {
  PoolGuard() { pthread_mutex_lock(&g_pool_guard); }
  ~PoolGuard() { pthread_mutex_unlock(&g_pool_guard); }
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
};

[[noreturn]] void stop(const char* function, const char* why, sys_mtx_t handle) {
  brolt_fatal_stop("%s: %s (handle 0x%X)", function, why, static_cast<unsigned>(handle));
}

// A word that does not name a mutex taken from the pool is a program error that
// would otherwise corrupt another mutex: stop at once.
pthread_mutex_t* pool_mutex(const char* function, const sys_mtx_t* word) {
  if (word == nullptr) stop(function, "null mutex word", 0);
  sys_mtx_t handle = *word;
  if (handle == 0 || handle > kPoolSize) stop(function, "invalid mutex handle", handle);
  return &g_pool[handle - 1].mutex;
}

}  // namespace

extern "C" void sys_Mtxinit(sys_mtx_t* word) {
  if (word == nullptr) stop("sys_Mtxinit", "null mutex word", 0);
  unsigned index = kPoolSize;
  {
    PoolGuard guard;
    for (unsigned i = 0; i < kPoolSize; ++i) {
      if (!g_pool[i].in_use) {
        g_pool[i].in_use = true;
        index = i;
        break;
      }
    }
  }
  if (index == kPoolSize) brolt_fatal_stop("sys_Mtxinit: mutex pool exhausted (all %u mutexes in use)", kPoolSize);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  int status = pthread_mutex_init(&g_pool[index].mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (status != 0) stop("sys_Mtxinit", "cannot create a priority-inheritance mutex", index + 1);
  *word = index + 1;
}

extern "C" void sys_Mtxdst(sys_mtx_t* word) {
  pthread_mutex_t* mutex = pool_mutex("sys_Mtxdst", word);
  pthread_mutex_destroy(mutex);
  {
    PoolGuard guard;
    g_pool[*word - 1].in_use = false;
  }
  *word = 0;
}

extern "C" void sys_Mtxlock(sys_mtx_t* word) {
  // A second lock by the holder blocks for ever (non-recursive, as on the DSP).
  pthread_mutex_lock(pool_mutex("sys_Mtxlock", word));
}

extern "C" void sys_Mtxunlock(sys_mtx_t* word) {
  pthread_mutex_unlock(pool_mutex("sys_Mtxunlock", word));
}

extern "C" int sys_Mtxtrylock(sys_mtx_t* word) {
  return pthread_mutex_trylock(pool_mutex("sys_Mtxtrylock", word)) == 0 ? 1 : 0;
}

extern "C" void lockMutex(sys_mtx_t* word) { sys_Mtxlock(word); }
extern "C" void unlockMutex(sys_mtx_t* word) { sys_Mtxunlock(word); }
