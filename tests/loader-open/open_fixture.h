// Shared helpers of the opening and closing tests: loader start-up with the
// counting hook table, the event log that the test objects write, object paths,
// list inspection and stdout capture.
#pragma once

#include <string>
#include <vector>

#include "recording_hooks.h"
#include "loader_test_support.h"
#include "rtld.h"
#include "stdout_capture.h"

namespace opentest {

// Starts the loader once for this process with the launcher's builtin names
// and the counting hook table.
void start_loader();

// Full path of an object in the objects folder.
std::string path_of(const char* file);

// The lines the objects wrote so far, and a fresh start.
std::vector<std::string> events();
void clear_events();
// How often `line` was written.
int event_count(const std::string& line);

// The object on the object list under this path, or null; how many there are.
Obj_Entry* listed(const std::string& path);
int listed_count(const std::string& path);
bool on_list(const Objlist& list, const Obj_Entry* obj);

using ::error_text;  // the current dlerror text
// True when a message the hook table received contains `text`.
bool hook_message_contains(const std::string& text);

template <typename Fn>
Fn function_of(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

using ::StdoutCapture;  // descriptor 1 into a temporary file while it lives

}  // namespace opentest
