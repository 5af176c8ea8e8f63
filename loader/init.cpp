// The hook table (_rtld_set_vtbl) and the loader's initialisation and teardown.
#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

// The image's own dynamic section (absent in a program linked without one).
extern "C" Elf32_Dyn _DYNAMIC[] __attribute__((weak));

// The one-time flag of dlinitex_pie.
static uint8_t init_once = 0;

// ---------------------------------------------------------------- hook table

namespace {

// Fills the nine file and memory slots with the sys_dl_ defaults; _rtld_set_vtbl calls it before
// copying the caller's slots, so any file slot the caller leaves null keeps its default.
void set_file_defaults(DL_vtbl* t) {
  t->open = sys_dl_open;
  t->close = sys_dl_close;
  t->read = sys_dl_read;
  t->lseek = sys_dl_lseek;
  t->malloc = sys_dl_malloc;
  t->free = sys_dl_free;
  t->mmap = sys_dl_mmap;
  t->munmap = sys_dl_munmap;
  t->mprotect = sys_dl_mprotect;
}

// True when every argument is non-null; paired with all_null, it accepts a group only when it is
// wholly set or wholly empty.
template <typename... Slots>
bool all_set(Slots... slots) {
  return (... && (slots != nullptr));
}
template <typename... Slots>
bool all_null(Slots... slots) {
  return (... && (slots == nullptr));
}

}  // namespace

// Builds the new table in the local `next` and stores it into _rtld_vtbl only on success, so a
// table refused with 0 leaves the installed one as it was; a null vtbl installs the file defaults
// alone.
extern "C" int _rtld_set_vtbl(DL_vtbl* vtbl) {
  DL_vtbl next{};
  if (vtbl == nullptr) {
    set_file_defaults(&next);
    next.size = DL_VTBL_SIZE;
    _rtld_vtbl = next;
    return 1;
  }

  // size and msg are always present; every other slot is read only when the
  // declared size covers the last slot of its group.
  const int32_t size = vtbl->size;
  next.msg = vtbl->msg;
  // Each group is read only when the declared size reaches past its last slot: with size 60, for
  // example, the verify group (above 16) and the file slots (above 52) are read, while the uimg,
  // streaming, symbol and uimage map slots stay null.
  if (size > 16) {
    // A partial group is refused: verify_start set with verify_stop null is neither all set nor
    // all null, so the error is recorded and 0 returned.
    if (!all_set(vtbl->verify_start, vtbl->verify_checkseg, vtbl->verify_stop) &&
        !all_null(vtbl->verify_start, vtbl->verify_checkseg, vtbl->verify_stop)) {
      RTLD_RECORD("rtld", 612, "If one verify fn ptr specified, all must be");
      return 0;
    }
    next.verify_start = vtbl->verify_start;
    next.verify_checkseg = vtbl->verify_checkseg;
    next.verify_stop = vtbl->verify_stop;
  }
  if (size > 124) next.sym_override = vtbl->sym_override;
  if (size > 128) next.sym_blacklist = vtbl->sym_blacklist;
  if (size > 76) {
    if (!all_set(vtbl->uimg_x_malloc, vtbl->uimg_x_free, vtbl->uimg_x_mprotect,
                 vtbl->uimg_w_malloc, vtbl->uimg_w_free, vtbl->uimg_w_mprotect) &&
        !all_null(vtbl->uimg_x_malloc, vtbl->uimg_x_free, vtbl->uimg_x_mprotect,
                  vtbl->uimg_w_malloc, vtbl->uimg_w_free, vtbl->uimg_w_mprotect)) {
      RTLD_RECORD("rtld", 638, "If one uimg fn ptr specified, all must be");
      return 0;
    }
    next.uimg_x_malloc = vtbl->uimg_x_malloc;
    next.uimg_x_free = vtbl->uimg_x_free;
    next.uimg_x_mprotect = vtbl->uimg_x_mprotect;
    next.uimg_w_malloc = vtbl->uimg_w_malloc;
    next.uimg_w_free = vtbl->uimg_w_free;
    next.uimg_w_mprotect = vtbl->uimg_w_mprotect;
  }
  // The streaming group hangs on streamverify_init: when it is null the other ten slots are not
  // read at all, and when it is set every one of them must be set too.
  if (size > 120 && vtbl->streamverify_init != nullptr) {
    if (!all_set(vtbl->streamverify_stream, vtbl->streamverify_finalize, vtbl->work_post,
                 vtbl->work_collect, vtbl->work_block, vtbl->work_unblock, vtbl->sem_init,
                 vtbl->sem_close, vtbl->sem_down, vtbl->sem_up)) {
      RTLD_RECORD("rtld", 665, "If one streaming hash fn ptr specified, all must be");
      return 0;
    }
    next.streamverify_init = vtbl->streamverify_init;
    next.streamverify_stream = vtbl->streamverify_stream;
    next.streamverify_finalize = vtbl->streamverify_finalize;
    next.work_post = vtbl->work_post;
    next.work_collect = vtbl->work_collect;
    next.work_block = vtbl->work_block;
    next.work_unblock = vtbl->work_unblock;
    next.sem_init = vtbl->sem_init;
    next.sem_close = vtbl->sem_close;
    next.sem_down = vtbl->sem_down;
    next.sem_up = vtbl->sem_up;
  }
  // Likewise ummap decides whether umunmap and umprotect are read, and when ummap is set both must
  // be set.
  if (size > 140 && vtbl->ummap != nullptr) {
    if (!all_set(vtbl->umunmap, vtbl->umprotect)) {
      RTLD_RECORD("rtld", 688, "If one uimage map fn ptr specified, all must be");
      return 0;
    }
    next.ummap = vtbl->ummap;
    next.umunmap = vtbl->umunmap;
    next.umprotect = vtbl->umprotect;
  }
  // Unlike the groups above, each file slot is taken on its own, so a caller may replace only read
  // and keep the default for the rest.
  set_file_defaults(&next);
  if (size > 52) {
    if (vtbl->open) next.open = vtbl->open;
    if (vtbl->close) next.close = vtbl->close;
    if (vtbl->read) next.read = vtbl->read;
    if (vtbl->lseek) next.lseek = vtbl->lseek;
    if (vtbl->malloc) next.malloc = vtbl->malloc;
    if (vtbl->free) next.free = vtbl->free;
    if (vtbl->mmap) next.mmap = vtbl->mmap;
    if (vtbl->munmap) next.munmap = vtbl->munmap;
    if (vtbl->mprotect) next.mprotect = vtbl->mprotect;
  }
  // The stored size is always this loader's own, whatever size the caller declared.
  next.size = DL_VTBL_SIZE;
  _rtld_vtbl = next;
  return 1;
}

// ---------------------------------------------------------------- initialisation

namespace {

// Start-up: no other thread reaches the loader yet.
void build_self_record(void* base) NO_THREAD_SAFETY_ANALYSIS {
  // Describes the loader's own image as one mapping from base to the top of the 32-bit space: base
  // 0x10000 gives mapsize 0xFFFEFFFF, and a null base (dlinit) gives 0xFFFFFFFF.
  Obj_Entry* self = &_rtld_objself;
  caddr_t b = static_cast<caddr_t>(base);
  self->path = const_cast<char*>("_rtld_anonymous");
  self->pathlen = 15;

  dl_mmap_info.va = 0;
  dl_mmap_info.mapbase_x = b;
  dl_mmap_info.mapbase_w = b;
  dl_mmap_info.mapsize = 0xFFFFFFFFu - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b));
  dl_mmap_info.munmap = nullptr;
  dl_mmap_info.mprotect = nullptr;
  self->mapbases = &dl_mmap_info;
  self->nmapbases = 1;
  self->segs = nullptr;
  self->nsegs = 0;
  self->dynamic = _DYNAMIC;
  // Empty queues: sqh_last points at the queue's own sqh_first, so the first add through *sqh_last
  // stores into sqh_first.
  self->dldags = {nullptr, &self->dldags.sqh_first};
  self->dagmembers = {nullptr, &self->dagmembers.sqh_first};
  self->tlsindex = 1;
  self->mainprog = 1;
  self->rtld = 1;
  _rtld_objmain = self;

  // tlssize spans the whole thread-local region and tlsinitsize only its initialised data; both
  // are offsets from the start symbol.
  const auto start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_START_));
  self->tlssize = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_END_)) - start;
  self->tlsinitsize = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_TLS_DATA_END_)) - start;
  self->tlsalign = 8;
  self->tlsinit = _rtld_elfva_to_sysva(self, start);
}

}  // namespace

// Runs once, before any other thread can reach the loader: it takes no locks.
extern "C" int dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base) NO_THREAD_SAFETY_ANALYSIS {
  // Repeated calls return 1 without doing any work again.
  if (init_once) return 1;
  init_once = 1;

  list_obj_loading = nullptr;
  rtld_init_locks();
  _rtld_error_clear();

  // The hook table goes in first because the builtin names are copied with rtld_malloc, which
  // allocates through that table.
  if (!_rtld_set_vtbl(vtbl)) return 0;
  if (_rtld_init_builtin(libc, libv) != 1) return 0;

  build_self_record(base);
  Obj_Entry* self = &_rtld_objself;
  (void)_rtld_digest_dynamic(self);
  (void)_rtld_relocate_plt_objects(self);
  // Of the three steps on the loader's own record, only the thread-local relocation's result is
  // looked at, and a non-zero one is only logged.
  int tls = _rtld_relocate_tls(self);
  if (tls != 0) RTLD_LOG(RTLD_LEVEL_PROGRESS, "rtld", 162, "ERROR: _rtld_relocate_tls returns: %d", tls);

  _rtld_add_paths(&_rtld_default_paths, ".");
  _rtld_debug.r_brk = _rtld_debug_state;
  _rtld_debug.r_state = RT_CONSISTENT;
  _rtld_pagesz = 4096;

  // The loader's record heads the object list; the path and file lookups start after the head, so
  // they never hand it out.
  _rtld_objlist = self;
  _rtld_objtail = &self->next;
  _rtld_linkmap_add(self);

  // mainref marks it as already on the main list, so a later open with RTLD_MAINLIST does not add
  // it again.
  self->refcount = 1;
  self->mainref = 1;
  (void)_rtld_objlist_add(&_rtld_list_main, self);

  // An absolute global symbol (SHN_ABS) whose value is minus the execute base: adding that base
  // back gives 0 in 32-bit arithmetic, e.g. base 0x10000 gives 0xFFFF0000.
  _rtld_sym_zero.st_info = 0x10;
  _rtld_sym_zero.st_shndx = 0xFFF1;
  _rtld_sym_zero.st_value = 0u - static_cast<Elf32_Addr>(reinterpret_cast<uintptr_t>(self->mapbases[0].mapbase_x));

  rtld_initialised = true;
  _rtld_debug_state();
  return 1;
}

// The plain entries install the default hook table and pass a null base.
extern "C" int dlinit(int libc, char** libv) { return dlinitex_pie(libc, libv, nullptr, nullptr); }
extern "C" int dlinitex(int libc, char** libv, DL_vtbl* vtbl) {
  return dlinitex_pie(libc, libv, vtbl, nullptr);
}
extern "C" int __dlinit(int libc, char** libv) { return dlinit(libc, libv); }
extern "C" int __dlinitex(int libc, char** libv, DL_vtbl* vtbl) { return dlinitex(libc, libv, vtbl); }
extern "C" int __dlinitex_pie(int libc, char** libv, DL_vtbl* vtbl, void* base) {
  return dlinitex_pie(libc, libv, vtbl, base);
}

// Runs after every other thread has left the loader: it takes no locks.
extern "C" void dldeinit(void) NO_THREAD_SAFETY_ANALYSIS {
  // Each registry entry's next is read before the entry is freed; the locks are destroyed only
  // after the registry is emptied.
  _rtld_deinit_builtin();
  for (ObjLoading* e = list_obj_loading; e != nullptr;) {
    ObjLoading* next = e->next;
    RTLD_FREE(e->name, "rtld", 576);
    RTLD_FREE(e, "rtld", 577);
    e = next;
  }
  list_obj_loading = nullptr;
  rtld_destroy_locks();
  rtld_initialised = false;
}

extern "C" void __dldeinit(void) { dldeinit(); }
