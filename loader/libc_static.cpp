// The C library's static dlopen support refers to these two entries by their
// internal names. The C library would otherwise pull in its own dl objects, whose
// __dlerror clashes with this loader's. Nothing in the system calls them: they refuse.
#include "rtld.h"
#include "rtld_log.h"

extern "C" void* __dlvsym(void* handle, const char* name, const char* version, void* caller) {
  (void)handle;
  (void)version;
  (void)caller;
  RTLD_RECORD("rtld", 0, "versioned lookup of %s is not supported", name != nullptr ? name : "");
  return nullptr;
}

extern "C" void* __dlmopen(long nsid, const char* file, int mode, void* caller) {
  (void)nsid;
  (void)mode;
  (void)caller;
  RTLD_RECORD("rtld", 0, "namespace open of %s is not supported", file != nullptr ? file : "");
  return nullptr;
}
