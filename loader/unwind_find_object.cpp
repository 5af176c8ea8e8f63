// The unwinder's object lookup, _dl_find_object. The image is linked with
// --wrap=_dl_find_object, so the unwinder comes here: an address inside a loaded
// object is answered from the loader's records, any other from the C library's
// lookup, which knows the image alone.
#include <dlfcn.h>

#include "rtld_unwind.h"

extern "C" int __real__dl_find_object(void* pc, struct dl_find_object* result);

extern "C" int __wrap__dl_find_object(void* pc, struct dl_find_object* result) {
  rtld_unwind_object obj;
  switch (rtld_unwind_lookup(pc, &obj)) {
    case RtldUnwindAnswer::kNotLoaded:
      return __real__dl_find_object(pc, result);
    case RtldUnwindAnswer::kNoTables:
      return -1;
    case RtldUnwindAnswer::kFound:
      break;
  }
  *result = dl_find_object{};
  result->dlfo_map_start = obj.map_start;
  result->dlfo_map_end = obj.map_end;
  result->dlfo_link_map = static_cast<struct link_map*>(obj.link_map);
  result->dlfo_eh_frame = const_cast<void*>(obj.eh_frame_hdr);
#if DLFO_STRUCT_HAS_EH_DBASE
  // On i386 data-relative values count from the GOT, as the C library gives it.
  result->dlfo_eh_dbase = obj.got;
#endif
  return 0;
}
