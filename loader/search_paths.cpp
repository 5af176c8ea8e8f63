// Run-time search path lists: directories parsed from a colon-separated text.
#include <string.h>

#include "rtld.h"
#include "rtld_log.h"

namespace {

bool already_listed(const Search_Path* head, const char* dir, size_t len) {
  for (const Search_Path* p = head; p != nullptr; p = p->sp_next)
    if (p->sp_pathlen == len && memcmp(p->sp_path, dir, len) == 0) return true;
  return false;
}

}  // namespace

extern "C" void _rtld_add_paths(Search_Path** head, const char* text) {
  if (text == nullptr) return;

  // New directories go to the front in their order, or to the end after a leading ':'.
  Search_Path** insert = head;
  if (*text == ':') {
    ++text;
    while (*insert != nullptr) insert = &(*insert)->sp_next;
  }

  for (;;) {
    const char* end = strchr(text, ':');
    const bool last = (end == nullptr);
    if (last) end = text + strlen(text);
    const size_t len = static_cast<size_t>(end - text);

    if (!already_listed(*head, text, len)) {
      auto* entry = static_cast<Search_Path*>(rtld_malloc(sizeof(Search_Path)));
      char* copy = entry != nullptr ? static_cast<char*>(rtld_malloc(len + 1)) : nullptr;
      if (entry == nullptr) {
        RTLD_RECORD("paths", 114, "failed to add rpath");
      } else if (copy == nullptr) {
        // A directory is never added without its text.
        RTLD_RECORD("paths", 114, "failed to add rpath");
        RTLD_FREE(entry, "paths", 114);
      } else {
        rtld_memscpy(copy, static_cast<int32_t>(len), text, static_cast<int32_t>(len));
        copy[len] = '\0';
        entry->sp_path = copy;
        entry->sp_pathlen = static_cast<uint32_t>(len);
        entry->sp_next = *insert;
        *insert = entry;
        insert = &entry->sp_next;
        RTLD_LOG(RTLD_LEVEL_PROGRESS, "paths", 122, "added path \"%s\"", copy);
      }
    }
    if (last) break;
    text = end + 1;
  }
}
