/*
 * Holds the state that the test objects and the tests share, plus helpers that inspect the
 * loader's lists. Objects write lines through brisco_open_event and get full paths through
 * brisco_open_path; the tests read those lines back through events, event_count and clear_events.
 * One mutex guards both the log and the path store, so objects writing from other threads do not
 * race the tests' reads. listed, listed_count and on_list walk the loader's object list and its
 * queue lists without locking.
 */
#include "open_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace {

std::mutex events_mutex;
std::vector<std::string> event_log;
// A deque keeps references to earlier elements valid on push_back, so every pointer returned by
// brisco_open_path stays usable, since nothing here erases entries.
std::deque<std::string> object_paths;

}  // namespace

// Exported to the objects (the image exports every brisco_ name).
extern "C" void brisco_open_event(const char* text) {
  std::lock_guard<std::mutex> g(events_mutex);
  // A null text is stored as "(null)" instead of being rejected.
  event_log.emplace_back(text != nullptr ? text : "(null)");
}

extern "C" const char* brisco_open_path(const char* file) {
  std::lock_guard<std::mutex> g(events_mutex);
  object_paths.push_back(opentest::path_of(file));
  return object_paths.back().c_str();
}

// Sleeps 20 ms without taking the event lock.
extern "C" void brisco_open_pause(void) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

namespace opentest {

void start_loader() {
  // Both are static, so the table and the name array whose addresses go to dlinitex outlive this
  // call.
  static DL_vtbl table = recording_hooks();
  static const char* names[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1",
                                "libstdc++.so"};
  // The count 5 must match the number of entries in names.
  dlinitex(5, const_cast<char**>(names), &table);
}

std::string path_of(const char* file) { return std::string(OPEN_OBJECT_DIR) + "/" + file; }

std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(events_mutex);
  return event_log;
}

void clear_events() {
  std::lock_guard<std::mutex> g(events_mutex);
  event_log.clear();
}

int event_count(const std::string& line) {
  int n = 0;
  // Counts on the copy that events() returns under the lock; each exact match adds 1.
  for (const std::string& e : events()) n += e == line;
  return n;
}

Obj_Entry* listed(const std::string& path) {
  // Returns the first match; entries with a null path are skipped. listed_count goes on to count
  // all matches, so two copies of one file give 2.
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next)
    if (obj->path != nullptr && path == obj->path) return obj;
  return nullptr;
}

int listed_count(const std::string& path) {
  int n = 0;
  for (Obj_Entry* obj = _rtld_objlist; obj != nullptr; obj = obj->next)
    n += obj->path != nullptr && path == obj->path;
  return n;
}

bool on_list(const Objlist& list, const Obj_Entry* obj) {
  for (const Objlist_Entry* e = list.sqh_first; e != nullptr; e = e->link.sqe_next)
    if (e->obj == obj) return true;
  return false;
}

bool hook_message_contains(const std::string& text) {
  for (const std::string& m : hook_messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace opentest
