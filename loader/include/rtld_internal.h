/* Loader-internal helpers shared between the loader's source files. */
#ifndef RTLD_INTERNAL_H
#define RTLD_INTERNAL_H

#include <stdarg.h>

#include "rtld.h"

/* True between a successful first dlinitex_pie and dldeinit. */
extern bool rtld_initialised;

#ifdef __cplusplus
/* True when the base name of `name` is one of the builtin library names. */
bool rtld_is_builtin(const char* name);

/* Per-name loading locks, remembering which ones the calling thread holds. */
bool rtld_name_held(const ObjLoading* entry);
void rtld_lock_name(ObjLoading* entry);
void rtld_unlock_name(ObjLoading* entry);
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* _rtld_error with a va_list. */
void _rtld_verror(const char* fmt, va_list ap);

#ifdef __cplusplus
}

/* RAII holder of one pool mutex. */
class PoolLock {
 public:
  explicit PoolLock(sys_mtx_t* mutex) : mutex_(mutex) { sys_Mtxlock(mutex_); }
  ~PoolLock() { sys_Mtxunlock(mutex_); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  sys_mtx_t* mutex_;
};
#endif

#endif
