// Finding an object by path or along the search directories.
#include <string.h>

#include "rtld.h"
#include "rtld_internal.h"
#include "rtld_log.h"

// Builds "dir/name", or just name when dirlen is 0, in a heap block, tries to get that object, and
// frees the path whether or not it was found.
extern "C" Obj_Entry* _rtld_search_and_get_object(const char* name, size_t namelen, const char* dir,
                                                  size_t dirlen, const char* buf, int len, int flags)
    REQUIRES_LOADER {
  // Room for the slash and the terminator: dir "/lib" (4) and name "libc.so" (7) need 13 bytes.
  const size_t bytes = dirlen + namelen + 2;
  auto* path = static_cast<char*>(rtld_malloc(bytes));
  if (path == nullptr) {
    RTLD_RECORD("search", 90, "%s: failed to alloc %d bytes", name, static_cast<int>(bytes));
    return nullptr;
  }
  if (dirlen == 0) {
    memcpy(path, name, namelen);
    path[namelen] = '\0';
  } else {
    memcpy(path, dir, dirlen);
    path[dirlen] = '/';
    memcpy(path + dirlen + 1, name, namelen);
    path[dirlen + 1 + namelen] = '\0';
  }
  RTLD_LOG(RTLD_LEVEL_PROGRESS, "search", 81, "try %s", path);
  // A buffer counts only when it is non-null with a nonzero length; otherwise the object is got by
  // its path alone.
  const bool with_buffer = buf != nullptr && len != 0;
  Obj_Entry* obj = _rtld_get_object(path, with_buffer ? buf : nullptr, with_buffer ? len : 0, flags);
  RTLD_FREE(path, "search", 88);
  return obj;
}

extern "C" Obj_Entry* _rtld_load_library(const char* name, const Obj_Entry* refobj, const char* buf, int len,
                                         int flags) REQUIRES_LOADER {
  Obj_Entry* obj = nullptr;
  // A name with a slash is taken as a path as it stands and is never searched for.
  if (strchr(name, '/') != nullptr) {
    // name[1] is always in bounds here: a slash lies somewhere past name[0] unless name[0] is
    // itself '/'.
    const bool path_form = name[0] == '.' || name[0] == '/' || name[1] == '/';
    if (!path_form && !_rtld_trust) {
      RTLD_RECORD("search", 115, "Absolute path or ./obj_name required for shared object %s", name);
      return nullptr;
    }
    const bool with_buffer = buf != nullptr && len != 0;
    obj = _rtld_get_object(name, with_buffer ? buf : nullptr, with_buffer ? len : 0, flags);
  } else {
    RTLD_LOG(RTLD_LEVEL_PROGRESS, "search", 122, "try to load %s from file", name);
    const size_t namelen = strlen(name);
    // The referring object's rpaths come first, then the default directories; each loop stops at
    // the first hit.
    for (const Search_Path* p = refobj != nullptr ? refobj->rpaths : nullptr; p != nullptr && obj == nullptr;
         p = p->sp_next)
      obj = _rtld_search_and_get_object(name, namelen, p->sp_path, p->sp_pathlen, buf, len, flags);
    for (const Search_Path* p = _rtld_default_paths; p != nullptr && obj == nullptr; p = p->sp_next)
      obj = _rtld_search_and_get_object(name, namelen, p->sp_path, p->sp_pathlen, buf, len, flags);
  }
  // A hit clears any error text recorded by misses along the way.
  if (obj != nullptr) _rtld_error_clear();
  return obj;
}
