/* Loader-internal helpers shared between the loader's source files. */
#ifndef RTLD_INTERNAL_H
#define RTLD_INTERNAL_H

#include <stdarg.h>

#ifdef __cplusplus
#include <stddef.h>

#include <vector>

#include "fatal_stop.h"
#endif

#include "rtld.h"

/* True between a successful first dlinitex_pie and dldeinit. */
extern bool rtld_initialised;

#ifdef __cplusplus
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* block);

/* Storage of the loader's working lists (orders of objects, walks over the graphs),
 * which live for one call. It comes from the C library's allocator beside the
 * program's heap limit, as the runtime's own bookkeeping does: a program that has
 * filled its heap can still close objects, and no allocation failure throws out of
 * the loader with its locks held. With no memory at all the program stops: a close
 * cannot be given up halfway. */
template <class T>
struct WorkAllocator {
  using value_type = T;
  WorkAllocator() = default;
  template <class U>
  WorkAllocator(const WorkAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    void* block = count <= SIZE_MAX / sizeof(T) ? __libc_malloc(count * sizeof(T)) : nullptr;
    if (block == nullptr) brolt_fatal_stop("loader: no memory for a working list of %zu entries", count);
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { __libc_free(block); }
  template <class U>
  bool operator==(const WorkAllocator<U>&) const noexcept { return true; }
};
template <class T>
using WorkList = std::vector<T, WorkAllocator<T>>;

/* True when the base name of `name` is one of the builtin library names. */
bool rtld_is_builtin(const char* name);

/* Set once an object's finaliser step has run (with or without a finaliser):
 * its finaliser never runs again and a new open does not hand it out. */
inline bool rtld_finalised(const Obj_Entry* obj) { return obj->printed != 0; }
inline void rtld_mark_finalised(Obj_Entry* obj) { obj->printed = 1; }

/* Whether `addr` lies in one of the object's mappings, its first byte included (where
 * the linker puts the object's DSO handle). */
bool rtld_object_holds(const Obj_Entry* obj, const void* addr);

/* Runs an object's initialiser or finaliser. An exception that leaves it ends the
 * program through std::terminate, as one leaving any noexcept function does: it
 * never unwinds through the loader's frames, whose locks and per-thread state it
 * would leave held. */
void rtld_call_object_code(void (*function)(void)) noexcept;

/* Runs the finaliser of every object that `due` picks (the loader lock held), once
 * each (each is marked finalised first), an object before the libraries it needs, and
 * otherwise in the order of first mapping (as the C library's own loader orders the
 * end of a program). An object's exit handlers that are still registered run right
 * after its finaliser. */
void rtld_run_finalisers(bool (*due)(const Obj_Entry*)) REQUIRES_LOADER;

/* Whether the loader lock's holder is running finalisers (or the exit handlers a
 * finaliser run includes): a dlclose from one of them is deferred to the end of that
 * run (rtld_finish_deferred_closes). Guarded by the loader lock. */
bool rtld_in_finalisers(void) REQUIRES_LOADER;

/* Thread-exit destructors that ended while another thread held the loader lock (a
 * finaliser may be waiting for their thread, as one that joins its worker does): their
 * reports wait in a queue instead of for the lock. The holder settles them before it
 * lets the lock go, and a sweep before it decides what to keep (`in_walk`: an object
 * let go is then freed by that sweep, not unloaded at once). */
void rtld_settle_destructor_reports(bool in_walk) REQUIRES_LOADER;
bool rtld_destructor_reports_waiting(void);

/* Whether the end of the program has begun (it runs exit handlers and finalisers
 * without the loader lock): a close then only gives back its handle (its unload is
 * deferred, see below, and never finished), and nothing is freed. */
bool rtld_program_ending(void) REQUIRES_LOADER;

/* A dlclose from a finaliser gives back its handle at once; the object's unload, with
 * its finaliser, follows once the finaliser run that asked for it has ended, as a close
 * from a finaliser does elsewhere. This unloads the closes deferred meanwhile, without
 * the sweep; true when there were any (the caller sweeps). */
bool rtld_finish_deferred_closes(void) REQUIRES_LOADER;

/* Reorders `objs`, given in the order preferred where nothing else decides, so
 * that each object comes after the objects it needs among them; objects that
 * need each other keep the preferred order among themselves. */
void rtld_dependency_order(WorkList<Obj_Entry*>& objs);

/* Bindings that keep their definitions loaded (binding_refs.cpp). */
/* True when a binding of `user` to a definition in `definer` must keep `definer` loaded
 * while `user` is: not the image (builtin names included), not `user` itself, not one
 * of the objects `user` needs directly or indirectly. O(1), no lock: the hot path of
 * every relocation and lazy binding. */
inline bool rtld_binding_reaches_outside(const Obj_Entry* user, const Obj_Entry* definer) {
  if (definer == _rtld_objmain || definer == user) return false;
  const uint32_t n = definer->dep_number;
  return n / 32 >= user->dep_mark_words || ((user->dep_marks[n / 32] >> (n % 32)) & 1u) == 0;
}
/* Records the binding once per pair (no lock; a reference of `definer` follows at the
 * next settle). The caller holds the list guard since the lookup that found `definer`,
 * so that it is still listed. */
void rtld_record_binding(const Obj_Entry* user, const Obj_Entry* definer)
    REQUIRES_SHARED(rtld_objlist_guard);
inline void rtld_note_binding(const Obj_Entry* user, const Obj_Entry* definer)
    REQUIRES_SHARED(rtld_objlist_guard) {
  if (rtld_binding_reaches_outside(user, definer)) rtld_record_binding(user, definer);
}
/* The bindings an object recorded, newest first; read by the loader lock's holder. */
inline const Binding_Ref* rtld_bindings_of(const Obj_Entry* obj) {
  return __atomic_load_n(&obj->bindings, __ATOMIC_ACQUIRE);
}
/* Gives an object its number as it is listed, and the objects of an open (from `first`
 * to the end of the list) their dependency marks once their needed objects are loaded. */
void rtld_number_object(Obj_Entry* obj) REQUIRES_LOADER;
void rtld_mark_dependencies(Obj_Entry* first) REQUIRES_LOADER;
/* Counts the references of bindings recorded since the last settle. Called before
 * anything drops references or decides what to unload. */
void rtld_settle_bindings() REQUIRES_LOADER;
/* An object that leaves the object list leaves every other object's bindings (list
 * guard held exclusive: no binding is recorded meanwhile). */
void rtld_forget_binding_target(Obj_Entry* obj) REQUIRES(rtld_objlist_guard);
/* Frees an object's bindings and marks and gives its number back (with its record). */
void rtld_bindings_release(Obj_Entry* obj);

/* Gives back the threads' blocks of an unloaded object's thread-local module:
 * the calling thread's now, the others' at their next access or their end.
 * Called once the object can no longer be found on the object list. */
void rtld_tls_release_module(const Obj_Entry* obj);

/* Refuses (with the error recorded) an open or close on a thread that holds the
 * loader lock already: it would wait for itself. */
bool rtld_refuse_reentry(const char* what);

/* After a failed open: lets go of what that open mapped and still references. */
void rtld_discard_failed_load(void) REQUIRES_LOADER;

/* Equal C strings, compared in place: the C library's compare is a vector routine that
 * costs more to bring in under the simulator (every routine first run is translated)
 * than the few names the loader compares. */
inline bool rtld_same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

/* One file, one object (load.cpp, map_object.cpp). An object mapped from a file
 * keeps the file's device and inode in its record (`dev`, `ino`), taken from the
 * descriptor the mapper opened; `ino` is 0 for one mapped from a caller's buffer or
 * descriptor, which is known by its name alone. */
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
/* True when an object on the object list was mapped from that file (finalised ones
 * too). Takes the list guard shared: the mapper runs without the loader lock. */
bool rtld_file_listed(const FileIdentity& file);
/* _rtld_map_object, except when `listed` is given and the file the mapper opens is
 * one that rtld_file_listed knows: then nothing is mapped or recorded, *listed
 * receives the file's identity and the result is null. */
Obj_Entry* rtld_map_unless_listed(const char* path, const char* buf, int len, FileIdentity* listed);

/* Address views (address_views.cpp) beyond the exported translations. */
/* The execute (_w: write) view of `va` as _rtld_elfva_to_sysva(_w) gives it, or null
 * when no mapping holds it, with nothing recorded: for a check that only asks whether
 * an address lies inside the object, or a miss that fails nothing. Recorded text is
 * the reason of a failure, so a call that succeeds must not leave any behind. */
caddr_t rtld_elfva_to_sysva_quiet(const Obj_Entry* obj, Elf32_Addr va);
caddr_t rtld_elfva_to_sysva_w_quiet(const Obj_Entry* obj, Elf32_Addr va);
/* The bytes of all an object's mappings. */
uint32_t rtld_mapped_size(const Obj_Entry* obj);
/* True when the word at ELF address `va` lies wholly inside the mapping that
 * _rtld_elfva_to_sysva(_w) picks for `va`. */
bool rtld_word_fits(const Obj_Entry* obj, Elf32_Addr va);
/* The execute view of the first mapping, or null without one (inline: dladdr). */
inline caddr_t rtld_first_base(const Obj_Entry* obj) {
  return (obj->mapbases != nullptr && obj->nmapbases > 0) ? obj->mapbases[0].mapbase_x : nullptr;
}
/* The execute-view address of a definition, without recording an error (past
 * every mapping: relative to the first). */
caddr_t rtld_symbol_address_quiet(const Elf32_Sym* def, const Obj_Entry* defobj);
/* The mapping whose execute view holds `p`, or null. */
const mmap_info* rtld_mapping_holding(const Obj_Entry* obj, const void* p);
/* True when the ELF range [va, va + size) lies inside one mapping of the object. */
bool rtld_range_mapped(const Obj_Entry* obj, Elf32_Addr va, uint64_t size);
/* Bytes from `p` to the end of the mapping that holds it (0 when none does). */
uint64_t rtld_bytes_to_mapping_end(const Obj_Entry* obj, const void* p);

/* The final protection (protection.cpp). */
/* True when every page of [start, start + length) in the object's execute view
 * keeps all rights in `prot` (RTLD_PROT_*) once rtld_protect_segments has run: the
 * rights it asks are the ones that function sets, computed the same way. An object
 * without segment records (the image) always passes. */
bool rtld_range_allows(const Obj_Entry* obj, const void* start, uint64_t length, int prot);
/* Gives every segment its final protection, in table order; -1 (logged) when a
 * protect call fails. */
int rtld_protect_segments(const Obj_Entry* obj);
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* _rtld_error with a va_list. */
void _rtld_verror(const char* fmt, va_list ap);

#ifdef __cplusplus
}

#endif

#endif
