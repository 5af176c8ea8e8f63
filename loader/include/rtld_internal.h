/* Loader-internal helpers shared between the loader's source files. */
#ifndef RTLD_INTERNAL_H
#define RTLD_INTERNAL_H

#include <stdarg.h>

#ifdef __cplusplus
#include <vector>
#endif

#include "rtld.h"

/* True between a successful first dlinitex_pie and dldeinit. */
extern bool rtld_initialised;

#ifdef __cplusplus
/* True when the base name of `name` is one of the builtin library names. */
bool rtld_is_builtin(const char* name);

/* Set once an object's finaliser step has run (with or without a finaliser):
 * its finaliser never runs again and a new open does not hand it out. */
inline bool rtld_finalised(const Obj_Entry* obj) { return obj->printed != 0; }
inline void rtld_mark_finalised(Obj_Entry* obj) { obj->printed = 1; }

/* Reorders `objs`, given in the order preferred where nothing else decides, so
 * that each object comes after the objects it needs among them; objects that
 * need each other keep the preferred order among themselves. */
void rtld_dependency_order(std::vector<Obj_Entry*>& objs);

/* Gives back the threads' blocks of an unloaded object's thread-local module:
 * the calling thread's now, the others' at their next access or their end.
 * Called once the object can no longer be found on the object list. */
void rtld_tls_release_module(const Obj_Entry* obj);

/* The loader lock, with the calling thread's holds counted: initialisers and
 * finalisers run under it, and what they call must know it is already held. */
void rtld_lock_loader(void);
void rtld_unlock_loader(void);
bool rtld_loader_held(void);
/* Releases and retakes the calling thread's one hold around a slow step. */
void rtld_drop_loader(void);
void rtld_retake_loader(void);

/* The initial-load gate: only its holder maps new objects, and an object whose
 * initial load is in progress belongs to the holder's open. Taken after a
 * per-name lock and before the loader lock; held to the end of that open. */
bool rtld_load_gate_held(void);
/* Called with the loader lock held; it is released while waiting for the gate
 * and held again on return. */
void rtld_take_load_gate(void);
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
