// Error text, hook-table validation, initialisation and release. Each test case
// runs in its own process, so each one sees a loader that was never initialised.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "recording_hooks.h"
#include "rtld.h"

// Declared weak so that a link without a dynamic section resolves it to null;
// SelfRecordIsTheImageExportTable asserts it is non-null before walking it.
extern "C" Elf32_Dyn _DYNAMIC[] __attribute__((weak));

namespace {

// Stub hooks that only supply the signature each table slot needs. The validation cases compare
// slot contents against these addresses, so their bodies matter only where a test calls through
// them.
void fake_msg(int, const char*, int, const char*, ...) {}
int fake_verify_start(const char*, const void*, int, const void*, int, void**) { return 0; }
int fake_verify_checkseg(void*, int, const void*, size_t) { return 0; }
int fake_verify_stop(void*) { return 0; }
int fake_open(const char*, int) { return -1; }
int fake_uimg_malloc(size_t, void**, void**) { return 0; }
void fake_uimg_free(void*) {}
int fake_mprotect(void*, size_t, int, int) { return 0; }
int fake_munmap(void*, size_t, int) { return 0; }
void* fake_mmap(void*, size_t, int, int, int, off_t, int) { return SYS_MAP_FAILED; }
int fake_stream_init(void*, int, void**) { return 0; }
int fake_stream(void*, const void*, size_t) { return 0; }
int fake_finalize(void*) { return 0; }
int fake_post(dl_work_fn, void*) { return 0; }
int fake_collect(void**, int*, int, int*) { return 0; }
void fake_block() {}
int fake_sem_init(void**) { return 0; }
int fake_sem_op(void*) { return 0; }
int fake_override(const char*, const char*, void*, void**) { return 1; }
int fake_blacklist(const char*) { return 1; }

// Fills all eleven slots of the streaming group. sem_close reuses fake_sem_init and both block
// slots share fake_block, which is enough because the checks look only at null versus non-null or
// at particular slots.
void set_streaming(DL_vtbl& t) {
  t.streamverify_init = fake_stream_init;
  t.streamverify_stream = fake_stream;
  t.streamverify_finalize = fake_finalize;
  t.work_post = fake_post;
  t.work_collect = fake_collect;
  t.work_block = fake_block;
  t.work_unblock = fake_block;
  t.sem_init = fake_sem_init;
  t.sem_close = fake_sem_init;
  t.sem_down = fake_sem_op;
  t.sem_up = fake_sem_op;
}

// True when every streaming slot is null. The loader leaves the group this way when its key slot
// streamverify_init is null, or when the declared size stops before the group.
bool streaming_all_null(const DL_vtbl& t) {
  return !t.streamverify_init && !t.streamverify_stream && !t.streamverify_finalize && !t.work_post &&
         !t.work_collect && !t.work_block && !t.work_unblock && !t.sem_init && !t.sem_close && !t.sem_down &&
         !t.sem_up;
}

// True when each of the nine file and memory slots still holds its sys_dl_ default, which shows
// that a table left them untouched.
bool file_slots_default(const DL_vtbl& t) {
  return t.open == sys_dl_open && t.close == sys_dl_close && t.read == sys_dl_read && t.lseek == sys_dl_lseek &&
         t.malloc == sys_dl_malloc && t.free == sys_dl_free && t.mmap == sys_dl_mmap && t.munmap == sys_dl_munmap &&
         t.mprotect == sys_dl_mprotect;
}

}  // namespace

// Before any dlinit, dlerror answers null and _rtld_error drops its text. After init, with nothing
// recorded, dlerror answers "unknown error" instead of null.
TEST(ErrorText, NullBeforeInitUnknownAfter) {
  EXPECT_EQ(dlerror(), nullptr);
  _rtld_error("dropped before initialisation");
  EXPECT_EQ(dlerror(), nullptr);
  ASSERT_EQ(dlinit(0, nullptr), 1);
  EXPECT_STREQ(dlerror(), "unknown error");
}

// Only the first error since the last clear is kept, so "second 2" is discarded. The 200-character
// text comes back as its first 127 characters.
TEST(ErrorText, FirstErrorStaysAndLongTextIsCut) {
  ASSERT_EQ(dlinit(0, nullptr), 1);
  _rtld_error("first %d", 1);
  _rtld_error("second %d", 2);
  EXPECT_STREQ(dlerror(), "first 1");
  EXPECT_STREQ(dlerror(), "first 1") << "dlerror does not reset the text";

  _rtld_error_clear();
  EXPECT_STREQ(dlerror(), "unknown error");
  const std::string long_text(200, 'x');
  _rtld_error("%s", long_text.c_str());
  EXPECT_EQ(std::string(dlerror()), long_text.substr(0, 127));
}

// A second dlinitex returns 1 and leaves the object list head, the builtin array and its count as
// the first call set them. The table passed here would be refused on a first call, so the result 1
// shows that it is never examined and no error text is recorded.
TEST(Init, SecondCallChangesNothing) {
  char* names[] = {const_cast<char*>("libc.so")};
  ASSERT_EQ(dlinit(1, names), 1);
  Obj_Entry* head = _rtld_objlist;
  char** builtin = _trv_rtld_builtin;
  DL_vtbl refused{};
  refused.size = 20;
  refused.verify_start = fake_verify_start;  // would be refused if it were looked at
  EXPECT_EQ(dlinitex(0, nullptr, &refused), 1);
  EXPECT_EQ(_rtld_objlist, head);
  EXPECT_EQ(_trv_rtld_builtin, builtin);
  EXPECT_EQ(_trv_rtld_builtin_count, 1);
  EXPECT_STREQ(dlerror(), "unknown error");
}

// A refused table makes the first dlinitex return 0 with the group message recorded.
TEST(Init, RefusedTableFailsAndStaysFailed) {
  DL_vtbl t{};
  t.size = 20;
  t.verify_start = fake_verify_start;
  EXPECT_EQ(dlinitex(0, nullptr, &t), 0);
  EXPECT_STREQ(dlerror(), "If one verify fn ptr specified, all must be");
  // The one-time flag stays set: a later call reports success and does nothing.
  EXPECT_EQ(dlinit(0, nullptr), 1);
  // The object list is still null, so neither the refused call nor the later dlinit set up the
  // self record.
  EXPECT_EQ(_rtld_objlist, nullptr);
}

// Each builtin name is stored as the part after its last '/', so "sub/dir/" becomes an empty
// string. The array holds count + 1 entries, with a null at index 3.
TEST(Init, BuiltinNamesAreBaseNames) {
  char* names[] = {const_cast<char*>("/usr/lib/libc.so"), const_cast<char*>("libgcc.so"),
                   const_cast<char*>("sub/dir/")};
  ASSERT_EQ(dlinit(3, names), 1);
  ASSERT_EQ(_trv_rtld_builtin_count, 3);
  EXPECT_STREQ(_trv_rtld_builtin[0], "libc.so");
  EXPECT_STREQ(_trv_rtld_builtin[1], "libgcc.so");
  EXPECT_STREQ(_trv_rtld_builtin[2], "");
  EXPECT_EQ(_trv_rtld_builtin[3], nullptr);
}

// A failed copy must leave neither a non-null array nor a count that would index freed names. The
// recording hooks show that the array and the first name are released.
TEST(Init, BuiltinCopyFailureLeavesNoCountedNullAndLeaksNothing) {
  DL_vtbl t = recording_hooks();
  char* names[] = {const_cast<char*>("libc.so"), const_cast<char*>("libgcc.so")};
  fail_malloc_after(3);  // the array, the first name, then the second name fails
  EXPECT_EQ(dlinitex(2, names, &t), 0);
  EXPECT_EQ(_trv_rtld_builtin, nullptr);
  EXPECT_EQ(_trv_rtld_builtin_count, 0);
  EXPECT_EQ(hook_counts().live_allocations, 0);
}

// After a bare init the loader's own record heads every list. The object list starts and ends with
// it, and the tail points at its next field so the next append links after it. The main list holds
// it while the global list stays empty. The debugger rendezvous names its linkmap and is left
// consistent.
TEST(Init, SelfRecordHeadsEveryList) {
  ASSERT_EQ(dlinit(0, nullptr), 1);
  Obj_Entry* self = &_rtld_objself;
  EXPECT_EQ(_rtld_objlist, self);
  EXPECT_EQ(_rtld_objtail, &self->next);
  EXPECT_EQ(_rtld_objmain, self);
  ASSERT_NE(_rtld_list_main.sqh_first, nullptr);
  EXPECT_EQ(_rtld_list_main.sqh_first->obj, self);
  EXPECT_EQ(_rtld_list_global.sqh_first, nullptr);
  EXPECT_EQ(_rtld_debug.r_map, &self->linkmap);
  EXPECT_EQ(self->linkmap.l_obj, self);
  EXPECT_EQ(_rtld_debug.r_state, RT_CONSISTENT);
  EXPECT_EQ(_rtld_debug.r_brk, &_rtld_debug_state);
  EXPECT_EQ(self->refcount, 1);
  EXPECT_EQ(self->dl_refcount, 0);
  EXPECT_TRUE(self->mainprog && self->rtld && self->mainref);
  EXPECT_STREQ(self->path, "_rtld_anonymous");
  // 15 is strlen("_rtld_anonymous").
  EXPECT_EQ(self->pathlen, 15u);
  EXPECT_EQ(self->tlsindex, 1u);
  EXPECT_EQ(self->tlsalign, 8u);
  // The TLS size is the span between the _TLS_START_ and _TLS_END_ symbols.
  EXPECT_EQ(self->tlssize, static_cast<uint32_t>(_TLS_END_ - _TLS_START_));
  EXPECT_EQ(self->nmapbases, 1);
  EXPECT_EQ(self->mapbases[0].mapbase_x, nullptr);
  // One mapping with a null base and size 0xFFFFFFFF.
  EXPECT_EQ(self->mapbases[0].mapsize, 0xFFFFFFFFu);
  EXPECT_EQ(_rtld_pagesz, 4096);
  ASSERT_NE(_rtld_default_paths, nullptr);
  EXPECT_STREQ(_rtld_default_paths->sp_path, ".");
  EXPECT_EQ(_rtld_default_paths->sp_next, nullptr);
  // Under the ELF encoding this is a global, untyped, absolute (SHN_ABS) symbol with value 0.
  EXPECT_EQ(_rtld_sym_zero.st_info, 0x10);
  EXPECT_EQ(_rtld_sym_zero.st_shndx, 0xFFF1);
  EXPECT_EQ(_rtld_sym_zero.st_value, 0u);
}

// The self record's dynamic pointer is the image's own _DYNAMIC, and its symbol, string and hash
// tables come from it. Every export is found by a linear scan of nchains symbol entries.
TEST(Init, SelfRecordIsTheImageExportTable) {
  ASSERT_EQ(dlinit(0, nullptr), 1);
  const Obj_Entry* self = &_rtld_objself;
  ASSERT_NE(_DYNAMIC, nullptr);
  EXPECT_EQ(self->dynamic, _DYNAMIC);
  ASSERT_NE(self->symtab, nullptr);
  ASSERT_NE(self->strtab, nullptr);
  ASSERT_NE(self->buckets, nullptr);
  ASSERT_GT(self->nchains, 1u);

  // The loader's own entry points are among the exports, at their link addresses.
  const struct {
    const char* name;
    const void* address;
  } expected[] = {{"dlopen", reinterpret_cast<const void*>(&dlopen)},
                  {"dlerror", reinterpret_cast<const void*>(&dlerror)},
                  {"_rtld_map_object", reinterpret_cast<const void*>(&_rtld_map_object)}};
  for (const auto& e : expected) {
    bool found = false;
    // The scan stops at the first entry that matches both name and link address.
    for (uint32_t i = 0; i < self->nchains && !found; ++i)
      found = strcmp(self->strtab + self->symtab[i].st_name, e.name) == 0 &&
              self->symtab[i].st_value == reinterpret_cast<uintptr_t>(e.address);
    EXPECT_TRUE(found) << e.name;
  }
  // No REL-kind PLT table of the image is taken as RELA.
  EXPECT_EQ(self->pltrela, nullptr);

  // The image's DT_DEBUG now names the rendezvous record.
  bool saw_debug = false;
  // Walks the image's dynamic array up to DT_NULL. Init must have written &_rtld_debug into the
  // DT_DEBUG entry, which is where debuggers look for the rendezvous record.
  for (const Elf32_Dyn* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) {
      saw_debug = true;
      EXPECT_EQ(d->d_un.d_ptr, reinterpret_cast<uintptr_t>(&_rtld_debug));
    }
  }
  EXPECT_TRUE(saw_debug);
}

// dldeinit frees only the builtin copies and the registry, and it clears the three mutex words to
// 0.
TEST(Init, DeinitReleasesBuiltinNamesAndRegistry) {
  DL_vtbl t = recording_hooks();
  char* names[] = {const_cast<char*>("libc.so"), const_cast<char*>("libgcc.so")};
  ASSERT_EQ(dlinitex(2, names, &t), 1);
  const int before = hook_counts().live_allocations;
  dldeinit();
  EXPECT_EQ(hook_counts().live_allocations, before - 3);  // two names and the array
  EXPECT_EQ(dlmutex, 0u);
  EXPECT_EQ(dlmtmutex, 0u);
  EXPECT_EQ(dllinkmutex, 0u);
}

// ---------------------------------------------------------------- table validation

struct TableCase {
  const char* what;
  // Written to the table's size field. Size 0 with no fill means a null table is passed.
  int32_t size;
  // Sets slots in a zeroed table before it is offered; null leaves the table all zero.
  std::function<void(DL_vtbl&)> fill;
  // Expected return value: 1 when the table is installed, 0 when it is refused.
  int result;
  const char* message;  // recorded text when refused
  // Predicate on the installed table; null for cases that are refused.
  std::function<bool(const DL_vtbl&)> installed;
};

class TableValidation : public ::testing::Test {
 protected:
  // Init without a table, so each case starts from the default slots.
  void SetUp() override { ASSERT_EQ(dlinit(0, nullptr), 1); }
};

TEST_F(TableValidation, EveryRule) {
  const TableCase cases[] = {
      {"null table", 0, nullptr, 1, nullptr,
       [](const DL_vtbl& t) { return t.size == 144 && !t.msg && file_slots_default(t) && !t.verify_start; }},
      {"size 16 keeps msg only", 16,
       [](DL_vtbl& t) {
         // Size 16 covers msg but neither verify_start nor open, so both values set here are
         // dropped: verify_start stays null and open keeps sys_dl_open.
         t.msg = fake_msg;
         t.verify_start = fake_verify_start;
         t.open = fake_open;
       },
       1, nullptr,
       [](const DL_vtbl& t) { return t.msg == fake_msg && !t.verify_start && t.open == sys_dl_open; }},
      {"negative size keeps msg only", -1, [](DL_vtbl& t) { t.msg = fake_msg; }, 1, nullptr,
       [](const DL_vtbl& t) { return t.msg == fake_msg && file_slots_default(t) && t.size == 144; }},
      {"size 20, verify_start alone", 20, [](DL_vtbl& t) { t.verify_start = fake_verify_start; }, 0,
       "If one verify fn ptr specified, all must be", nullptr},
      {"verify trio", 144,
       [](DL_vtbl& t) {
         // A complete verify group of start, checkseg and stop is accepted. With only start set,
         // as in the size-20 case, the table is refused.
         t.verify_start = fake_verify_start;
         t.verify_checkseg = fake_verify_checkseg;
         t.verify_stop = fake_verify_stop;
       },
       1, nullptr, [](const DL_vtbl& t) { return t.verify_stop == fake_verify_stop; }},
      {"one uimg slot", 144, [](DL_vtbl& t) { t.uimg_w_free = fake_uimg_free; }, 0,
       "If one uimg fn ptr specified, all must be", nullptr},
      {"uimg group below 80 is not read", 76, [](DL_vtbl& t) { t.uimg_w_free = fake_uimg_free; }, 1, nullptr,
       [](const DL_vtbl& t) { return t.uimg_w_free == nullptr; }},
      {"all six uimg slots", 80,
       [](DL_vtbl& t) {
         // The six image-allocation slots go together. The group is read only when the size
         // reaches 80, so the same lone slot is refused at 144 and ignored at 76.
         t.uimg_x_malloc = t.uimg_w_malloc = fake_uimg_malloc;
         t.uimg_x_free = t.uimg_w_free = fake_uimg_free;
         t.uimg_x_mprotect = t.uimg_w_mprotect = fake_mprotect;
       },
       1, nullptr, [](const DL_vtbl& t) { return t.uimg_w_mprotect == fake_mprotect; }},
      {"streaming key null clears the group", 144,
       [](DL_vtbl& t) {
         // A null streamverify_init is the group's key: the other ten slots are then cleared
         // instead of causing a refusal.
         set_streaming(t);
         t.streamverify_init = nullptr;
       },
       1, nullptr, streaming_all_null},
      {"streaming key with a missing slot", 144,
       [](DL_vtbl& t) {
         // With the key set, one missing slot refuses the whole table.
         set_streaming(t);
         t.sem_up = nullptr;
       },
       0, "If one streaming hash fn ptr specified, all must be", nullptr},
      {"streaming group below 124 is not read", 108, [](DL_vtbl& t) { t.streamverify_init = fake_stream_init; }, 1,
       nullptr, streaming_all_null},
      {"complete streaming group", 124, set_streaming, 1, nullptr,
       [](const DL_vtbl& t) { return t.sem_up == fake_sem_op && t.work_post == fake_post; }},
      {"ummap without umprotect", 144,
       [](DL_vtbl& t) {
         // ummap is set but umprotect is missing, so the table is refused. The next case shows
         // that umunmap alone is simply cleared.
         t.ummap = fake_mmap;
         t.umunmap = fake_munmap;
       },
       0, "If one uimage map fn ptr specified, all must be", nullptr},
      {"umunmap without ummap is cleared", 144, [](DL_vtbl& t) { t.umunmap = fake_munmap; }, 1, nullptr,
       [](const DL_vtbl& t) { return t.umunmap == nullptr; }},
      {"uimage map trio", 144,
       [](DL_vtbl& t) {
         t.ummap = fake_mmap;
         t.umunmap = fake_munmap;
         t.umprotect = fake_mprotect;
       },
       1, nullptr, [](const DL_vtbl& t) { return t.ummap == fake_mmap && t.umprotect == fake_mprotect; }},
      {"file group at 52 keeps defaults", 52, [](DL_vtbl& t) { t.open = fake_open; }, 1, nullptr,
       [](const DL_vtbl& t) { return file_slots_default(t); }},
      {"file group at 56 takes open", 56, [](DL_vtbl& t) { t.open = fake_open; }, 1, nullptr,
       [](const DL_vtbl& t) {
         // Size 56 reaches open but not close or mprotect, so only open is taken and the rest keep
         // their defaults. At size 52 even open is out of reach.
         return t.open == fake_open && t.close == sys_dl_close && t.mprotect == sys_dl_mprotect;
       }},
      {"override at 128, block list not read", 128,
       [](DL_vtbl& t) {
         // Size 128 covers sym_override but not sym_blacklist, which ends up null although it was
         // set.
         t.sym_override = fake_override;
         t.sym_blacklist = fake_blacklist;
       },
       1, nullptr, [](const DL_vtbl& t) { return t.sym_override == fake_override && !t.sym_blacklist; }},
      {"override and block list", 144,
       [](DL_vtbl& t) {
         t.sym_override = fake_override;
         t.sym_blacklist = fake_blacklist;
       },
       1, nullptr, [](const DL_vtbl& t) { return t.sym_blacklist == fake_blacklist; }},
  };

  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Put the default table back before each case, so one case cannot leave slots that another
    // inherits.
    ASSERT_EQ(_rtld_set_vtbl(nullptr), 1);
    _rtld_error_clear();
    // Snapshot taken so a refusal can be shown to change no byte of the installed table.
    DL_vtbl before = _rtld_vtbl;
    int result;
    // The "null table" case passes a real null pointer instead of a zeroed table.
    if (c.fill == nullptr && c.size == 0) {
      result = _rtld_set_vtbl(nullptr);
    } else {
      DL_vtbl t{};
      t.size = c.size;
      if (c.fill) c.fill(t);
      result = _rtld_set_vtbl(&t);
    }
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_STREQ(dlerror(), c.message);
      EXPECT_EQ(memcmp(&before, &_rtld_vtbl, sizeof before), 0) << "a refused table changes nothing";
    } else {
      // Whatever size was declared, the installed table always records 144.
      EXPECT_EQ(_rtld_vtbl.size, 144);
      EXPECT_TRUE(c.installed(_rtld_vtbl));
      EXPECT_STREQ(dlerror(), "unknown error");
    }
  }
}

// A refused table does not replace the installed msg slot, so the refusal is announced once
// through the recording hooks. The text is prefixed by a source name, a line number and 3, the
// same form the mapper uses.
TEST_F(TableValidation, RefusalIsAnnouncedThroughTheInstalledMsgSlot) {
  DL_vtbl counting = recording_hooks();
  ASSERT_EQ(_rtld_set_vtbl(&counting), 1);
  clear_hook_messages();
  DL_vtbl broken{};
  broken.size = 144;
  broken.ummap = fake_mmap;
  EXPECT_EQ(_rtld_set_vtbl(&broken), 0);
  ASSERT_EQ(hook_messages().size(), 1u);
  EXPECT_EQ(hook_messages()[0], "rtld:688:3:If one uimage map fn ptr specified, all must be");
}

// A table whose declared size ends at an inaccessible page: nothing past the
// declared size may be read.
TEST_F(TableValidation, NeverReadsPastTheDeclaredSize) {
  // Two pages, the second made inaccessible, so any read past the table's declared end touches it.
  const long page = 4096;
  auto* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);

  const struct {
    int32_t size;
    int slot;  // a slot inside the declared size to set, or -1
    int result;
  } cases[] = {{8, -1, 1}, {16, -1, 1}, {20, 2, 0}, {52, 5, 1}, {108, 20, 1}, {128, 31, 1}, {140, 33, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Places the table so its last declared byte is the last accessible byte before the guard
    // page.
    auto* words = reinterpret_cast<uint32_t*>(area + page - c.size);
    memset(words, 0, static_cast<size_t>(c.size));
    // Word 0 is the size field. The rest stays zero apart from the one slot set below.
    words[0] = static_cast<uint32_t>(c.size);
    // Stores a function address in 32-bit word `slot`; only the {20, 2} case is expected to be
    // refused.
    if (c.slot >= 0) words[c.slot] = reinterpret_cast<uintptr_t>(&fake_verify_start);
    EXPECT_EQ(_rtld_set_vtbl(reinterpret_cast<DL_vtbl*>(words)), c.result);
  }
  // Releases both pages of the test area.
  munmap(area, 2 * page);
}
