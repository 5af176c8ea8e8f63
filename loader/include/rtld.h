/* The dynamic linker's records, hook table, global state and entry points.
 *
 * Everything here lives in the image's 32-bit address space: pointers and
 * addresses are 32 bits wide, ELF structures are the ELF32 ones. */
#ifndef RTLD_H
#define RTLD_H

#include <elf.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "rtld_locks.h"
#include "sys_layer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An address of an object's execute or write view. */
typedef char* caddr_t;

typedef struct Struct_Obj_Entry Obj_Entry;

/* ---------------------------------------------------------------- dlopen mode bits */

/* The host C library may have defined some of these with other values. */
#undef RTLD_LAZY
#undef RTLD_NOW
#undef RTLD_GLOBAL
#undef RTLD_LOCAL
#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0x200
#define RTLD_BIMG 0x400
#define RTLD_MAINLIST 0x800
#define RTLD_UIMG 0x20000

/* Special handles of dlsym. */
#define RTLD_SELF_HANDLE ((void*)0)
#define RTLD_NEXT_HANDLE ((void*)-1)
#define RTLD_DEFAULT_HANDLE ((void*)-2)
#define RTLD_SELF_THEN_NEXT_HANDLE ((void*)-3)

/* Protection bits of segments and mapping hooks. */
#define RTLD_PROT_READ 1
#define RTLD_PROT_WRITE 2
#define RTLD_PROT_EXEC 4

/* ---------------------------------------------------------------- hook table */

typedef void (*dl_msg_fn)(int level, const char* file, int line, const char* format, ...);
typedef int (*dl_verify_start_fn)(const char* name, const void* header, int header_len,
                                  const void* hash, int hash_len, void** out_ctx);
typedef int (*dl_verify_checkseg_fn)(void* ctx, int segnum, const void* addr, size_t length);
typedef int (*dl_verify_stop_fn)(void* ctx);
typedef int (*dl_open_fn)(const char* path, int flags);
typedef int (*dl_close_fn)(int fd);
typedef size_t (*dl_read_fn)(int fd, void* buffer, size_t count);
typedef off_t (*dl_lseek_fn)(int fd, off_t offset, int whence);
typedef void* (*dl_malloc_fn)(size_t size);
typedef void (*dl_free_fn)(void* memory);
typedef void* (*dl_mmap_fn)(void* addr, size_t length, int prot, int flags, int fd, off_t offset,
                            int ctx);
typedef int (*dl_munmap_fn)(void* addr, size_t length, int ctx);
typedef int (*dl_mprotect_fn)(void* addr, size_t length, int prot, int ctx);
typedef int (*dl_uimg_malloc_fn)(size_t length, void** out_x, void** out_w);
typedef void (*dl_uimg_free_fn)(void* memory);
typedef int (*dl_streamverify_init_fn)(void* verify_ctx, int segnum, void** out_hash);
typedef int (*dl_streamverify_stream_fn)(void* hash, const void* bytes, size_t count);
typedef int (*dl_streamverify_finalize_fn)(void* hash);
typedef void (*dl_work_fn)(void* arg);
typedef int (*dl_work_post_fn)(dl_work_fn fn, void* arg);
typedef int (*dl_work_collect_fn)(void** items, int* statuses, int count, int* out_completed);
typedef void (*dl_work_block_fn)(void);
typedef int (*dl_sem_init_fn)(void** out_sem);
typedef int (*dl_sem_close_fn)(void** sem);
typedef int (*dl_sem_op_fn)(void* sem);
typedef int (*dl_sym_override_fn)(const char* refpath, const char* name, void* current,
                                  void** out_new);
typedef int (*dl_sym_blacklist_fn)(const char* name);

/* 36 words; slot n occupies bytes 4n..4n+3. The declared size counts the bytes
 * that the caller filled; an installed table always says 144. */
typedef struct DL_vtbl {
  int32_t size;                                        /*  0 */
  dl_msg_fn msg;                                       /*  1 */
  dl_verify_start_fn verify_start;                     /*  2 */
  dl_verify_checkseg_fn verify_checkseg;               /*  3 */
  dl_verify_stop_fn verify_stop;                       /*  4 */
  dl_open_fn open;                                     /*  5 */
  dl_close_fn close;                                   /*  6 */
  dl_read_fn read;                                     /*  7 */
  dl_lseek_fn lseek;                                   /*  8 */
  dl_malloc_fn malloc;                                 /*  9 */
  dl_free_fn free;                                     /* 10 */
  dl_mmap_fn mmap;                                     /* 11 */
  dl_munmap_fn munmap;                                 /* 12 */
  dl_mprotect_fn mprotect;                             /* 13 */
  dl_uimg_malloc_fn uimg_x_malloc;                     /* 14 */
  dl_uimg_free_fn uimg_x_free;                         /* 15 */
  dl_mprotect_fn uimg_x_mprotect;                      /* 16 */
  dl_uimg_malloc_fn uimg_w_malloc;                     /* 17 */
  dl_uimg_free_fn uimg_w_free;                         /* 18 */
  dl_mprotect_fn uimg_w_mprotect;                      /* 19 */
  dl_streamverify_init_fn streamverify_init;           /* 20 */
  dl_streamverify_stream_fn streamverify_stream;       /* 21 */
  dl_streamverify_finalize_fn streamverify_finalize;   /* 22 */
  dl_work_post_fn work_post;                           /* 23 */
  dl_work_collect_fn work_collect;                     /* 24 */
  dl_work_block_fn work_block;                         /* 25 */
  dl_work_block_fn work_unblock;                       /* 26 */
  dl_sem_init_fn sem_init;                             /* 27 */
  dl_sem_close_fn sem_close;                           /* 28 */
  dl_sem_op_fn sem_down;                               /* 29 */
  dl_sem_op_fn sem_up;                                 /* 30 */
  dl_sym_override_fn sym_override;                     /* 31 */
  dl_sym_blacklist_fn sym_blacklist;                   /* 32 */
  dl_mmap_fn ummap;                                    /* 33 */
  dl_munmap_fn umunmap;                                /* 34 */
  dl_mprotect_fn umprotect;                            /* 35 */
} DL_vtbl;

#define DL_VTBL_SIZE 144
#ifdef __cplusplus
static_assert(sizeof(DL_vtbl) == DL_VTBL_SIZE, "DL_vtbl is 36 words");
#else
_Static_assert(sizeof(DL_vtbl) == DL_VTBL_SIZE, "DL_vtbl is 36 words");
#endif

/* ---------------------------------------------------------------- records */

/* One mapping of an object. mapbase_x all ones marks an entry without mapping. */
typedef struct mmap_info {
  Elf32_Addr va;
  caddr_t mapbase_x;
  caddr_t mapbase_w;
  uint32_t mapsize;
  dl_munmap_fn munmap;
  dl_mprotect_fn mprotect;
} mmap_info;

#define RTLD_NO_MAPPING ((caddr_t)(uintptr_t)0xFFFFFFFFu)

/* One loadable segment. */
typedef struct seg_info {
  caddr_t addr;
  uint64_t memsz;
  int flags;
  dl_mprotect_fn mprotect;
  int mctx;
} seg_info;

typedef struct Struct_Needed_Entry {
  struct Struct_Needed_Entry* next;
  Obj_Entry* obj;
  Elf32_Word name; /* offset in the owning object's strtab */
} Needed_Entry;

/* One object that a binding of the owning object reaches outside its dependencies.
 * `obj` and `next` never change once the entry is pushed; `counted` (loader lock) is
 * set once the entry holds a reference of `obj`; `mapped` when the entry is a mapping
 * of its own (made in a signal handler) rather than heap memory. */
typedef struct Struct_Binding_Ref {
  struct Struct_Binding_Ref* next;
  Obj_Entry* obj;
  uint16_t counted;
  uint16_t mapped;
} Binding_Ref;

typedef struct Struct_Objlist_Entry {
  struct {
    struct Struct_Objlist_Entry* sqe_next RTLD_GUARDED_BY(rtld_objlist_guard);
  } link;
  Obj_Entry* obj;
} Objlist_Entry;

/* Singly linked tail queue. Every Objlist is one that lookups walk. */
typedef struct Struct_Objlist {
  Objlist_Entry* sqh_first RTLD_GUARDED_BY(rtld_objlist_guard);
  Objlist_Entry** sqh_last RTLD_GUARDED_BY(rtld_objlist_guard);
} Objlist;

typedef struct Struct_Search_Path {
  struct Struct_Search_Path* sp_next;
  char* sp_path;
  uint32_t sp_pathlen;
} Search_Path;

/* Node of the debugger chain. */
struct link_map {
  caddr_t l_addr;
  const char* l_name;
  Elf32_Dyn* l_ld;
  struct link_map* l_next RTLD_GUARDED_BY(rtld_linkmap_lock);
  struct link_map* l_prev RTLD_GUARDED_BY(rtld_linkmap_lock);
  Obj_Entry* l_obj;
};

enum { RT_CONSISTENT = 0, RT_ADD = 1, RT_DELETE = 2 };

/* Debugger rendezvous. */
struct r_debug {
  int32_t r_version;
  struct link_map* r_map;
  void (*r_brk)(void);
  int32_t r_state;
};

struct Struct_Obj_Entry {
  Obj_Entry* next RTLD_GUARDED_BY(rtld_objlist_guard); /*  1 */
  char* path;                      /*  2 */
  int32_t uimg;                    /*  3 */
  int32_t refcount RTLD_GUARDED_BY(rtld_loader_lock);        /*  4 */
  int32_t cxa_refcount RTLD_GUARDED_BY(rtld_loader_lock);    /*  5 */
  /* Open handles: dlsym and dlinfo check it under the list guard alone. */
  int32_t dl_refcount RTLD_GUARDED_BY(rtld_objlist_guard);   /*  6 */
  int32_t so_initial_load RTLD_GUARDED_BY(rtld_loader_lock); /*  7 */
  int32_t mctx;                    /*  8 */
  void (*mctx_free)(int ctx);      /*  9 */
  mmap_info* mapbases;             /* 10 */
  int32_t nmapbases;               /* 11 */
  seg_info* segs;                  /* 12 */
  int32_t nsegs;                   /* 13 */
  Elf32_Dyn* dynamic;              /* 14 */
  caddr_t entry;                   /* 15 */
  uint32_t pathlen;                /* 16 */
  Elf32_Addr* pltgot;              /* 17 */
  const Elf32_Rel* rel;            /* 18 */
  const Elf32_Rel* rellim;         /* 19 */
  const Elf32_Rela* rela;          /* 20 */
  const Elf32_Rela* relalim;       /* 21 */
  const Elf32_Rel* pltrel;         /* 22 */
  const Elf32_Rel* pltrellim;      /* 23 */
  const Elf32_Rela* pltrela;       /* 24 */
  const Elf32_Rela* pltrelalim;    /* 25 */
  const Elf32_Sym* symtab;         /* 26 */
  const char* strtab;              /* 27 */
  uint32_t strsize;                /* 28 */
  const Elf32_Word* buckets;       /* 29 */
  uint32_t nbuckets;               /* 30 */
  const Elf32_Word* chains;        /* 31 */
  uint32_t nchains;                /* 32 */
  Search_Path* rpaths;             /* 33 */
  Needed_Entry* needed;            /* 34 */
  void (*init)(void);              /* 35 */
  void (*fini)(void);              /* 36 */
  uint32_t mainprog : 1;           /* 37 */
  uint32_t rtld : 1;
  uint32_t textrel : 1;
  uint32_t symbolic : 1;
  uint32_t printed : 1;
  uint32_t isdynamic : 1;
  uint32_t mainref : 1;
  uint32_t globalref : 1;
  uint32_t tls_done : 1;
  /* Slot of the object's name filter in the lookup's static pool, 0 for none. Set
   * before the object is listed and cleared after it has left every list. */
  uint32_t filter_slot : 9;
  /* Its tables are complete and it is not the image: a lookup walks its chains
   * without further checks. Set with the filter; 0 sends lookups the long way. */
  uint32_t lookup_plain : 1;
  /* Its initialiser step has begun (with or without an initialiser): from then on
   * the end of the program finalises it, once. */
  uint32_t init_called : 1;
  /* Scratch mark of a close's walk over what is still reached (loader lock held; clear
   * outside that walk). */
  uint32_t reached : 1;
  struct link_map linkmap;         /* 38 */
  const char* interp;              /* 39 */
  Objlist dldags;                  /* 40 */
  Objlist dagmembers;              /* 41 */
  /* The file it was mapped from (device, inode); ino 0 for a caller's buffer or
   * descriptor. Set before it is listed, never changed. */
  uint64_t dev;                    /* 42 */
  uint64_t ino;                    /* 43 */
  uint32_t tlsindex;               /* 44 */
  caddr_t tlsinit;                 /* 45 */
  uint32_t tlsinitsize;            /* 46 */
  uint32_t tlssize;                /* 47 */
  uint32_t tlsoffset;              /* 48 */
  uint32_t tlsalign;               /* 49 */
  /* Objects outside its own dependencies that its relocations or PLT slots were
   * bound to (through the main or global list): each is kept loaded while this one
   * is. Pushed lock-free under the list guard (binding_refs.cpp), read by the loader
   * lock's holder, freed with the record. */
  struct Struct_Binding_Ref* bindings;
  /* Its number among the listed objects (0: none), and the mark of the numbered
   * objects it needs directly or indirectly: a binding to one of those records
   * nothing. Set under the loader lock before its relocation, fixed afterwards. */
  uint32_t dep_number;
  uint32_t dep_mark_words;
  uint32_t* dep_marks;
  /* Non-zero once another object's binding named it (set under the list guard). */
  uint32_t binding_target;
};

/* Result of dladdr. */
typedef struct Dl_info {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
} Dl_info;

/* TLS index record passed to __tls_get_addr. */
typedef struct tlsinfo {
  uint32_t index;
  uint32_t offset;
} tlsinfo;

/* A map posted to the host's worker pool. */
typedef struct map_params_t {
  DL_vtbl* vtbl;
  const char* path;
  int32_t mctx;
  void (*mctx_free)(int ctx);
  Obj_Entry* obj;
} map_params_t;

/* A caller's file operations for _rtld_load_object_ex. */
struct map_object_fns {
  dl_read_fn read;
  dl_lseek_fn lseek;
  dl_mmap_fn mmap;
  dl_munmap_fn munmap;
  dl_mprotect_fn mprotect;
};

/* Context of one buffer-backed map; its address is the descriptor and mctx. */
typedef struct buf_ctx {
  const char* addr;
  int32_t len;
  off_t pos;
} buf_ctx;

/* ELF note header view as the mapper reads it. */
typedef struct note_type {
  int32_t sizename;
  int32_t sizedesc;
  int32_t type;
  char name[24];
  int32_t desc[3];
} note_type;

/* Streaming reader arguments and one verification job. */
typedef struct read_params {
  int32_t* fd;
  const char* path;
  caddr_t addr;
  caddr_t addr_w;
  uint32_t offset;
  uint64_t filesz;
  DL_vtbl* vtbl;
  volatile int32_t total_read;
  void* psem;
} read_params;

typedef struct verify_seg_params {
  int32_t segnum;
  read_params rp;
  void* verify;
  int32_t verify_ret;
} verify_seg_params;

#define RTLD_MAX_PHDRS 10
/* Largest thread-local block an object may ask for: every thread that touches
 * the object gets one block of this size, so a larger TLS segment is refused. */
#define RTLD_MAX_TLS_SIZE 0x1000000u
/* Largest block an object's loadable segments (or its hash or note segment) may
 * span: every byte past the file's is zero-filled by the loader, and a larger
 * object would take a large share of the 32-bit address space. */
#define RTLD_MAX_OBJECT_SIZE 0x10000000u
#define RTLD_STREAM_CHUNK 16384

/* One entry of the per-name loading registry. */
typedef struct ObjLoading {
  struct ObjLoading* next RTLD_GUARDED_BY(rtld_registry_lock);
  sys_mtx_t mutex; /* the per-name lock */
  int32_t refcount RTLD_GUARDED_BY(rtld_registry_lock);
  char* name;
  uint8_t reserved;
} ObjLoading;

/* ---------------------------------------------------------------- global state */

/* Which lock guards what: rtld_locks.h. Globals without a guard are written during
 * initialisation only (or are atomics: the TLS index and generation). */
extern Obj_Entry* _rtld_objlist RTLD_GUARDED_BY(rtld_objlist_guard);
extern Obj_Entry** _rtld_objtail RTLD_GUARDED_BY(rtld_objlist_guard);
extern Obj_Entry _rtld_objself;
extern Obj_Entry* _rtld_objmain;
extern Objlist _rtld_list_main;
extern Objlist _rtld_list_global;
extern Search_Path* _rtld_default_paths;
extern int32_t _rtld_pagesz;
extern bool _rtld_trust;
extern Elf32_Sym _rtld_sym_zero;
extern uint32_t _rtld_tls_max_index;
extern uint32_t _rtld_tls_dtv_generation;
extern struct r_debug _rtld_debug RTLD_GUARDED_BY(rtld_linkmap_lock);
extern mmap_info dl_mmap_info;
extern const char default_message[];
extern char* error_message RTLD_GUARDED_BY(rtld_error_lock);
extern sys_mtx_t dlmutex;     /* the loader lock's word */
extern sys_mtx_t dlmtmutex;   /* the loading registry's */
extern sys_mtx_t dllinkmutex; /* the link map's */

extern DL_vtbl _rtld_vtbl;
extern char** _trv_rtld_builtin;
extern int32_t _trv_rtld_builtin_count;
extern ObjLoading* list_obj_loading RTLD_GUARDED_BY(rtld_registry_lock);

/* The image's thread-local block, defined by the image link recipe. */
extern char _TLS_START_[];
extern char _TLS_DATA_END_[];
extern char _TLS_END_[];

/* ---------------------------------------------------------------- error text */

void _rtld_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void _rtld_error_clear(void);
char* dlerror(void);
char* __dlerror(void);

/* ---------------------------------------------------------------- initialisation */

int dlinit(int libc, char** libv);
int dlinitex(int libc, char** libv, DL_vtbl* vtbl);
int dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base);
void dldeinit(void);
int __dlinit(int libc, char** libv);
int __dlinitex(int libc, char** libv, DL_vtbl* vtbl);
int __dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base);
void __dldeinit(void);
int _rtld_set_vtbl(DL_vtbl* vtbl);
int _rtld_init_builtin(int libc, char** libv);
void _rtld_deinit_builtin(void);

/* ---------------------------------------------------------------- opening */

void* dlopen(const char* name, int flags);
void* dlopenbuf(const char* name, const char* buf, int len, int flags);
void* dlopen_ex(const char* name, const char* buf, int len, int flags);
void* __dlopen(const char* name, int flags);
void* __dlopenbuf(const char* name, const char* buf, int len, int flags);
ObjLoading* _rtld_add_loading_lib(const char* name);
int _rtld_remove_loading_lib(const char* name);
Obj_Entry* _rtld_load_library(const char* name, const Obj_Entry* refobj, const char* buf, int len,
                              int flags) RTLD_REQUIRES_LOADER;
Obj_Entry* _rtld_search_and_get_object(const char* name, size_t namelen, const char* dir,
                                       size_t dirlen, const char* buf, int len,
                                       int flags) RTLD_REQUIRES_LOADER;
Obj_Entry* _rtld_get_object(const char* filepath, const char* buf, int len,
                            int flags) RTLD_REQUIRES_LOADER;
int _rtld_load_needed_objects(Obj_Entry* first, int flags) RTLD_REQUIRES_LOADER;
void _rtld_init_dag1(Obj_Entry* root, Obj_Entry* obj) RTLD_REQUIRES_LOADER;
void _rtld_call_init_functions(Obj_Entry* first) RTLD_REQUIRES_LOADER;

/* ---------------------------------------------------------------- lists, paths, views */

int _rtld_objlist_add(Objlist* list, Obj_Entry* obj) RTLD_REQUIRES_LOADER;
Objlist_Entry* _rtld_objlist_find(Objlist* list, const Obj_Entry* obj)
    RTLD_REQUIRES_SHARED(rtld_objlist_guard);
void _rtld_objlist_remove(Objlist* list, Obj_Entry* obj) RTLD_REQUIRES_LOADER;
void _rtld_add_paths(Search_Path** head, const char* text);
caddr_t _rtld_elfva_to_sysva(const Obj_Entry* obj, Elf32_Addr va);
caddr_t _rtld_elfva_to_sysva_w(const Obj_Entry* obj, Elf32_Addr va);
Obj_Entry* _rtld_obj_from_addr(const void* addr) RTLD_REQUIRES_SHARED(rtld_objlist_guard);
void _rtld_linkmap_add(Obj_Entry* obj);
void _rtld_linkmap_delete(Obj_Entry* obj);
void _rtld_debug_state(void);
void _rtld_debug_load(uint32_t load, const char* path, caddr_t base);
int rtld_memscpy(void* dst, int32_t dstsize, const void* src, int32_t srcsize);
int rtld_memsmove(void* dst, int32_t dstsize, const void* src, int32_t srcsize);

/* ---------------------------------------------------------------- mapping */

Obj_Entry* _rtld_map_object(const char* path, const char* buf, int len);
void call_map_object(void* ud);
Obj_Entry* _rtld_map_object_ex(const char* fullpath, DL_vtbl* vtbl, int mctx,
                               void (*mctx_free)(int));
Obj_Entry* _rtld_obj_new(int mctx, void (*mctx_free)(int));
void _rtld_obj_free(Obj_Entry* obj);
int _rtld_verify_headers(const uint8_t* hdrs, const char* path);
int _rtld_gethashsegment(uint8_t* pHdrs, int* hashoffset, int* cbHashFile, int* cbHashMem);
int _rtld_getnotesegment(uint8_t* pHdrs, int nNote, int* noteoffset, int* cbNoteFile,
                         int* cbNoteMem);
void* _rtld_obj_entry_point(Obj_Entry* pobj);
int _rtld_load_object_ex(const char* name, struct map_object_fns* fns, int ctx, int nosig,
                         Obj_Entry** pobj, Elf32_Addr* addr);

/* Memory-image file operations. */
size_t buf_read(int fd, void* addr, size_t size);
off_t buf_lseek(int fd, off_t off, int whence);
void* buf_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset, int ctx);
int buf_mprotect(void* addr, size_t length, int prot, int ctx);
int buf_munmap(void* addr, size_t length, int ctx);
int buf_close(int fd);
void buf_free(int ctx);

/* Streaming verification jobs. */
void mt_verify_seg(void* udata);
void mt_read_seg(void* udata);

/* ---------------------------------------------------------------- dynamic section */

int _rtld_digest_dynamic(Obj_Entry* obj);

/* ---------------------------------------------------------------- relocation */

/* Walks `first` and the objects after it on the object list. */
int _rtld_relocate_objects(Obj_Entry* first, bool bind_now) RTLD_REQUIRES_SHARED(rtld_objlist_guard);
int _rtld_relocate_nonplt_objects(const Obj_Entry* obj);
int _rtld_relocate_plt_lazy(const Obj_Entry* obj);
int _rtld_relocate_plt_objects(const Obj_Entry* obj);
caddr_t _rtld_bind(const Obj_Entry* obj, Elf32_Word reloff);
void _rtld_bind_start(void);
int _rtld_relocate_tls(const Obj_Entry* obj);
void _rtld_setup_pltgot(const Obj_Entry* obj);
void _rtld_relocate_nonplt_self(Elf32_Dyn* dynp, Elf32_Addr relocbase);

/* ---------------------------------------------------------------- symbol lookup */

unsigned long _rtld_elf_hash(const char* name);
const Elf32_Sym* _rtld_symlook_obj(const char* name, unsigned long hash, const Obj_Entry* obj,
                                   bool in_plt);
const Elf32_Sym* _rtld_symlook_list(const char* name, unsigned long hash, const Objlist* objlist,
                                    const Obj_Entry** defobj_out, bool in_plt);
const Elf32_Sym* _rtld_find_symdef(unsigned long symnum, const Obj_Entry* refobj,
                                   const Obj_Entry** defobj_out, bool in_plt);
/* The same for a caller that holds the list guard (a relocation pass): no hold of its own. */
const Elf32_Sym* _rtld_find_symdef_held(unsigned long symnum, const Obj_Entry* refobj,
                                        const Obj_Entry** defobj_out, bool in_plt)
    RTLD_REQUIRES_SHARED(rtld_objlist_guard);
const Elf32_Sym* _rtld_symlook_default(const char* name, unsigned long hash,
                                       const Obj_Entry* refobj, const Obj_Entry** defobj_out,
                                       bool in_plt);
/* A filter over a small object's names, so most lookups that miss it take one test
 * (built when the object has been digested, before it is listed; nothing when the
 * object is large or the pool is full), and the object's lookup_plain mark. The
 * release gives the slot back. */
void _rtld_filter_build(Obj_Entry* obj);
void _rtld_filter_release(Obj_Entry* obj);

/* ---------------------------------------------------------------- symbol queries */

void* dlsym(void* handle, const char* name);
void* __dlsym(void* handle, const char* name);
void* brisco_dlsym(void* handle, const char* name);
int dladdr(const void* addr, Dl_info* info);
int __dladdr(const void* addr, Dl_info* info);

/* ---------------------------------------------------------------- thread-local storage */

void* __tls_get_addr(void* arg);
void* _rtld_tls_get_addr(size_t idx, size_t offset);
void* _rtld_tls_find_module(size_t idx);

/* ---------------------------------------------------------------- closing */

int dlclose(void* handle);
int __dlclose(void* handle);
void __dl_cxa_refcount(void* addr, ssize_t delta);
void loader_lock(void) RTLD_ACQUIRE_LOADER;
void loader_unlock(void) RTLD_RELEASE_LOADER;
void _rtld_unload_object(Obj_Entry* root, bool do_fini_funcs) RTLD_REQUIRES_LOADER;
Obj_Entry* _rtld_dlcheck(void* handle);
/* The end of the program: runs every loaded object's exit handlers, then the
 * finaliser of every object still loaded whose initialiser has run and that is not
 * finalised yet, once each, an object before the objects it needs and otherwise in the
 * order of first mapping; again for objects opened meanwhile, until none is left. From
 * its start on, a close only gives back its handle: nothing is mapped out any more.
 * Called by exit (which a return from the program's main calls as well). */
void rtld_finalise_loaded_objects(void);
/* Non-zero when the calling thread holds the loader lock (runs an initialiser or a
 * finaliser, or is inside loader_lock). */
int rtld_loader_held_by_caller(void);

/* ---------------------------------------------------------------- object information */

int dlinfo(void* handle, int request, void* p);
int __dlinfo(void* handle, int request, void* p);
void* get_module_load_address(void* handle) RTLD_REQUIRES(rtld_linkmap_lock);
int get_module_load_size(void* handle) RTLD_REQUIRES(rtld_linkmap_lock);
void visit_dag(const Objlist* objlist, int (*pfn)(const Obj_Entry*, void*), void* ctx)
    RTLD_REQUIRES_SHARED(rtld_objlist_guard);

#ifdef __cplusplus
}
#endif

/* ================================================================ linking
 * Declarations of the relocation, lookup and TLS side go here, inside the
 * include guard and inside their own extern "C" block. */
#ifdef __cplusplus
extern "C" {
#endif

/* Called by the lazy-binding trampoline when _rtld_bind found no target:
 * reports the failure and ends the program (never returns). */
void _rtld_bind_failed(const Obj_Entry* obj, Elf32_Word reloff) __attribute__((noreturn));

/* Entry of clang's general-dynamic TLS calls: the tlsinfo pointer in %eax. */
void ___tls_get_addr(void);

#ifdef __cplusplus
}

#endif

#endif /* RTLD_H */
