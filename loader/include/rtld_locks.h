/* The loader's locks, each a capability type that the compiler checks (-Wthread-safety).
 *
 * Lock order (a thread takes them top down, never up):
 *   1. per-name lock        ObjLoading::mutex: one open of one name at a time
 *   2. initial-load gate    rtld_load_gate: only its holder maps new objects
 *   3. loader lock          rtld_loader_lock (dlmutex): opens, closes, reference counts
 *   4. object-list guard    rtld_objlist_guard: the lists that lookups walk
 *   5. link-map lock        rtld_linkmap_lock (dllinkmutex): the debugger's chain
 * Leaves, taken under any of the above and holding nothing else:
 *      loading registry     rtld_registry_lock (dlmtmutex): list_obj_loading
 *      error text           rtld_error_lock: error_message and its text
 *      streaming reader     the mapper's read lock (mt_read_mutex)
 *      override symbols     symbol.cpp's overrides_lock
 *      posted work marks    the mapper's posted_work_mutex (with its condition variable)
 *
 * The loader lock is counted per thread: initialisers and finalisers run under it, and
 * what they call sees the hold (an open or close from there is refused, a thread-exit
 * destructor count is taken without locking again). An open drops it around mapping.
 *
 * The object lists (_rtld_objlist and each object's next, _rtld_objtail, every Objlist,
 * dl_refcount) are changed with both the loader lock and the list guard (exclusive)
 * held, and read with either: lookups, lazy binding, thread-local access, dlsym,
 * dladdr and the unwinder's object lookup hold the guard shared; the loading paths
 * hold the loader lock alone. The analysis is told so: the fields are guarded by the
 * list guard, taking the loader lock counts as a shared hold of it, and a loader-lock
 * holder raises that hold to an exclusive one (ScopedUpgrade) around each change. The list guard itself is never held
 * across initialisers or finalisers, and a thread's holds of it nest.
 *
 * Signal handlers: a handler may bind a PLT slot or make a thread's first access to a
 * thread-local block, and so take the list guard shared, whatever its thread was doing
 * in the loader. The guard's word names its exclusive holder, so a shared request of
 * the holding thread (a handler's included) passes at once, and a shared request never
 * waits for a writer that only waits; the lists are whole between any two stores of a
 * change. The loader lock and the other locks are never taken on those two paths. */
#ifndef RTLD_LOCKS_H
#define RTLD_LOCKS_H

#include "sys_layer.h"
#include "thread_safety.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The object-list guard's primitives: a thread's holds nest, a thread that holds it
 * exclusive passes its own shared requests, and shared requests never wait for a
 * writer that is only waiting (see the top). */
void rtld_objlist_read_lock(void);
void rtld_objlist_read_unlock(void);
void rtld_objlist_write_lock(void);
void rtld_objlist_write_unlock(void);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <atomic>
#include <mutex>

/* The primitives under the capability types below (defined in locks.cpp). */
void rtld_lock_loader(void);
bool rtld_try_lock_loader(void);
void rtld_unlock_loader(void);
bool rtld_loader_held(void);
void rtld_drop_loader(void);
void rtld_retake_loader(void);
bool rtld_load_gate_held(void);
void rtld_take_load_gate(void);
void rtld_release_load_gate(void);
/* Creates and destroys the pool mutexes (dlinitex_pie, dldeinit). */
void rtld_init_locks(void);
void rtld_destroy_locks(void);

class CAPABILITY("mutex") ObjlistGuard;
class CAPABILITY("mutex") LoaderLock;
extern ObjlistGuard rtld_objlist_guard;
extern LoaderLock rtld_loader_lock;

/* The loader lock (dlmutex), counted per thread: see the top. */
class CAPABILITY("mutex") LoaderLock {
 public:
  void lock() ACQUIRE() ACQUIRE_SHARED(rtld_objlist_guard) { rtld_lock_loader(); }
  /* Without waiting: true when this thread holds it now (it may have held it already). */
  bool try_lock() TRY_ACQUIRE(true) TRY_ACQUIRE_SHARED(true, rtld_objlist_guard) { return rtld_try_lock_loader(); }
  void unlock() RELEASE() RELEASE_SHARED(rtld_objlist_guard) { rtld_unlock_loader(); }
  /* Releases and retakes the thread's one hold around a slow step; the hold count
   * stays, so an open or close reached from a mapping hook is still refused. */
  void drop() RELEASE() RELEASE_SHARED(rtld_objlist_guard) { rtld_drop_loader(); }
  void retake() ACQUIRE() ACQUIRE_SHARED(rtld_objlist_guard) { rtld_retake_loader(); }
  /* Whether this thread holds it (an initialiser, a finaliser, loader_lock). */
  bool held() const { return rtld_loader_held(); }
};

/* The object-list guard: see the top. */
class CAPABILITY("mutex") ObjlistGuard {
 public:
  void lock_shared() ACQUIRE_SHARED() { rtld_objlist_read_lock(); }
  void unlock_shared() RELEASE_SHARED() { rtld_objlist_read_unlock(); }
  /* From the loader lock's reading right to a writer's, and back. */
  void upgrade() REQUIRES(rtld_loader_lock) RELEASE_SHARED() ACQUIRE() { rtld_objlist_write_lock(); }
  void downgrade() RELEASE() ACQUIRE_SHARED() { rtld_objlist_write_unlock(); }
  /* An exclusive hold without the loader lock: only for code that owns the loader
   * alone (start-up, test harnesses). */
  void lock() ACQUIRE() { rtld_objlist_write_lock(); }
  void unlock() RELEASE() { rtld_objlist_write_unlock(); }
};

/* What a function called with the loader lock held relies on: the lock, and with it
 * the right to read the object lists. */
#define REQUIRES_LOADER REQUIRES(rtld_loader_lock) REQUIRES_SHARED(rtld_objlist_guard)

/* The initial-load gate (dlloadmutex): only its holder maps new objects, and an
 * object whose initial load is in progress belongs to the holder's open. Taken with
 * the loader lock held (dropped while waiting), held to the end of that open; the
 * holder is known through a thread-local flag, so the loading paths ask held(). */
class CAPABILITY("mutex") LoadGate {
 public:
  bool held() const { return rtld_load_gate_held(); }
  void take() REQUIRES(rtld_loader_lock) { rtld_take_load_gate(); }
  /* No-op unless this thread holds it. */
  void release() { rtld_release_load_gate(); }
};
extern LoadGate rtld_load_gate;

/* One pool mutex (not recursive), named by its word. */
class CAPABILITY("mutex") PoolMutex {
 public:
  constexpr explicit PoolMutex(sys_mtx_t* word) : word_(word) {}
  void lock() ACQUIRE() { sys_Mtxlock(word_); }
  void unlock() RELEASE() { sys_Mtxunlock(word_); }

 private:
  sys_mtx_t* word_;
};

/* The loading registry's lock (dlmtmutex): list_obj_loading and its entries' counts. */
extern PoolMutex rtld_registry_lock;
/* The link-map lock (dllinkmutex): _rtld_debug and the link_map chain. */
extern PoolMutex rtld_linkmap_lock;

/* The error text's lock: errors are recorded from any thread (lazy binding,
 * lookups) and from before initialisation, so it is a spin lock of its own. Its word
 * names the holding thread: a signal handler that records an error while its own
 * thread holds it goes on inside that hold instead of spinning for ever. */
void rtld_error_lock_take(std::atomic<uint32_t>* word);
void rtld_error_lock_give(std::atomic<uint32_t>* word);
class CAPABILITY("mutex") ErrorTextLock {
 public:
  void lock() ACQUIRE() { rtld_error_lock_take(&word_); }
  void unlock() RELEASE() { rtld_error_lock_give(&word_); }

 private:
  std::atomic<uint32_t> word_{0};
};
extern ErrorTextLock rtld_error_lock;

/* A mutex over one file's own state, with nothing to export (the override symbols). */
class CAPABILITY("mutex") LocalMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

#define RTLD_GUARDED_BY(cap) GUARDED_BY(cap)
#define RTLD_REQUIRES_LOADER REQUIRES_LOADER
#define RTLD_REQUIRES_SHARED(cap) REQUIRES_SHARED(cap)
#define RTLD_REQUIRES(cap) REQUIRES(cap)
#define RTLD_NO_THREAD_SAFETY_ANALYSIS NO_THREAD_SAFETY_ANALYSIS
#define RTLD_ACQUIRE_LOADER ACQUIRE(rtld_loader_lock) ACQUIRE_SHARED(rtld_objlist_guard)
#define RTLD_RELEASE_LOADER RELEASE(rtld_loader_lock) RELEASE_SHARED(rtld_objlist_guard)
#else
/* C sees the records without annotations. */
#define RTLD_GUARDED_BY(cap)
#define RTLD_REQUIRES_LOADER
#define RTLD_REQUIRES_SHARED(cap)
#define RTLD_REQUIRES(cap)
#define RTLD_NO_THREAD_SAFETY_ANALYSIS
#define RTLD_ACQUIRE_LOADER
#define RTLD_RELEASE_LOADER
#endif

#endif /* RTLD_LOCKS_H */
