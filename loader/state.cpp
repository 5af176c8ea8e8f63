// The loader's global state (which lock guards what: rtld_locks.h) and the error
// text that dlerror returns.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

extern "C" {

Obj_Entry* _rtld_objlist = nullptr;
Obj_Entry** _rtld_objtail = &_rtld_objlist;
Obj_Entry _rtld_objself;
Obj_Entry* _rtld_objmain = nullptr;
Objlist _rtld_list_main = {nullptr, &_rtld_list_main.sqh_first};
Objlist _rtld_list_global = {nullptr, &_rtld_list_global.sqh_first};
Search_Path* _rtld_default_paths = nullptr;
int32_t _rtld_pagesz = 0;
bool _rtld_trust = false;
Elf32_Sym _rtld_sym_zero;
uint32_t _rtld_tls_max_index = 1;
uint32_t _rtld_tls_dtv_generation = 1;
struct r_debug _rtld_debug;
mmap_info dl_mmap_info;
const char default_message[] = "unknown error";
char* error_message = nullptr;

DL_vtbl _rtld_vtbl;
ObjLoading* list_obj_loading = nullptr;

}  // extern "C"


// Not exported: the recorded error text.
static char root_msg[128] GUARDED_BY(rtld_error_lock);

// True between a successful first dlinitex_pie and dldeinit.
bool rtld_initialised = false;

// ---------------------------------------------------------------- error text

extern "C" void _rtld_verror(const char* fmt, va_list ap) {
  {
    // The first error stays (and before init there is none): a later one needs no
    // text, and a lookup that misses again and again formats nothing.
    ScopedLock<ErrorTextLock> lock(rtld_error_lock);
    if (error_message != default_message) return;
  }
  char text[sizeof root_msg];
  rtld_format_text(text, sizeof text, fmt, ap);

  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  if (error_message != default_message) return;  // the first error stays; none before init
  rtld_memscpy(root_msg, sizeof root_msg - 1, text, static_cast<int32_t>(strnlen(text, 127)));
  root_msg[strnlen(text, 127)] = '\0';
  error_message = root_msg;
}

extern "C" void _rtld_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  _rtld_verror(fmt, ap);
  va_end(ap);
}

extern "C" void _rtld_error_clear(void) {
  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  error_message = const_cast<char*>(default_message);
}

extern "C" char* dlerror(void) {
  ScopedLock<ErrorTextLock> lock(rtld_error_lock);
  return error_message;
}
extern "C" char* __dlerror(void) { return dlerror(); }
