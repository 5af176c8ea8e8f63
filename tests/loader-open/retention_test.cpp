// Objects with pending thread-exit destructors: retained by dlclose until the
// last destructor ran, counted through __dl_cxa_refcount, and its errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "open_fixture.h"

using namespace opentest;

namespace {

// A thread that runs one step, then waits until it is let go and ends, which
// runs its thread-exit destructors.
class ParkedThread {
 public:
  explicit ParkedThread(std::function<void()> step)
      : thread_([this, step] {
          step();
          std::unique_lock<std::mutex> lock(mutex_);
          stepped_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stepped_; });
  }
  ~ParkedThread() { finish(); }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stepped_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace

TEST(Retention, PendingDestructorKeepsTheObjectAndWhatItNeedsUntilItRan) {
  start_loader();
  const HookCounts before = hook_counts();
  const std::string tls_path = path_of("libop_tls.so");
  const std::string c_path = path_of("libop_c.so");
  void* tls = dlopen(tls_path.c_str(), RTLD_LAZY);
  ASSERT_NE(tls, nullptr) << error_text();
  auto arm = function_of<void (*)()>(tls, "op_tls_arm");
  ASSERT_NE(arm, nullptr);

  ParkedThread worker(arm);
  auto* obj = static_cast<Obj_Entry*>(tls);
  EXPECT_EQ(obj->cxa_refcount, 1);
  EXPECT_EQ(obj->refcount, 1);  // the destructor took no reference of its own

  clear_events();
  EXPECT_EQ(dlclose(tls), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_tls", "fini op_c"}));
  EXPECT_EQ(error_text(), "TLS dtor reference, library is retained\n");
  EXPECT_EQ(listed(tls_path), obj);
  Obj_Entry* kept_c = listed(c_path);
  EXPECT_NE(kept_c, nullptr);  // its destructor may still call into C
  EXPECT_EQ(dlclose(tls), -1);  // the handle is gone all the same

  // A new open of a finalised object maps a fresh copy and initialises it.
  clear_events();
  void* c_again = dlopen(c_path.c_str(), RTLD_LAZY);
  ASSERT_NE(c_again, nullptr) << error_text();
  EXPECT_NE(c_again, kept_c);
  EXPECT_EQ(events(), std::vector<std::string>{"init op_c"});
  EXPECT_EQ(listed_count(c_path), 2);
  // Another name of the file gives that copy, never the finalised one; with only
  // the finalised one left, another fresh copy.
  ASSERT_EQ(chdir(OPEN_OBJECT_DIR), 0);
  EXPECT_EQ(dlopen("./libop_c.so", RTLD_LAZY), c_again);
  EXPECT_EQ(dlclose(c_again), 0);
  EXPECT_EQ(dlclose(c_again), 0);
  void* c_dotted = dlopen("./libop_c.so", RTLD_LAZY);
  ASSERT_NE(c_dotted, nullptr) << error_text();
  EXPECT_NE(c_dotted, kept_c);
  EXPECT_EQ(event_count("init op_c"), 2);
  EXPECT_EQ(dlclose(c_dotted), 0);

  clear_events();
  worker.finish();
  EXPECT_EQ(events(), std::vector<std::string>{"thread-exit destructor op_tls"});
  EXPECT_EQ(listed(tls_path), nullptr);
  EXPECT_EQ(listed(c_path), nullptr);
  EXPECT_EQ(hook_counts(), before);
}

TEST(Retention, ObjectsBehindARetainedOneAreStillFreed) {
  start_loader();
  void* tls = dlopen(path_of("libop_tls.so").c_str(), RTLD_LAZY);
  void* d = dlopen(path_of("libop_d.so").c_str(), RTLD_LAZY);
  ASSERT_NE(tls, nullptr);
  ASSERT_NE(d, nullptr);
  ParkedThread worker(function_of<void (*)()>(tls, "op_tls_arm"));
  EXPECT_EQ(dlclose(tls), 0);

  // D lies behind the retained object and is freed; C, which the retained
  // object needs, is finalised but stays mapped for its destructor.
  clear_events();
  EXPECT_EQ(dlclose(d), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_d", "fini op_c"}));
  EXPECT_EQ(listed(path_of("libop_d.so")), nullptr);
  EXPECT_NE(listed(path_of("libop_c.so")), nullptr);

  // A failed open behind the retained object leaves nothing findable either.
  clear_events();
  EXPECT_EQ(dlopen(path_of("libop_missing.so").c_str(), RTLD_LAZY), nullptr);
  EXPECT_EQ(listed(path_of("libop_missing.so")), nullptr);
  EXPECT_TRUE(events().empty());
  // And the tail still ends at the last object.
  Obj_Entry* last = _rtld_objlist;
  while (last->next != nullptr) last = last->next;
  EXPECT_EQ(_rtld_objtail, &last->next);
}

TEST(Retention, DestructorArmedByTheInitialiserIsCounted) {
  start_loader();
  void* handle = nullptr;
  ParkedThread worker([&handle] { handle = dlopen(path_of("libop_tls_init.so").c_str(), RTLD_LAZY); });
  ASSERT_NE(handle, nullptr) << error_text();
  auto* obj = static_cast<Obj_Entry*>(handle);
  EXPECT_EQ(obj->cxa_refcount, 1);
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(listed(path_of("libop_tls_init.so")), obj);
  worker.finish();
  EXPECT_EQ(event_count("thread-exit destructor op_tls_init"), 1);
  EXPECT_EQ(event_count("fini op_tls_init"), 1);
  EXPECT_EQ(listed(path_of("libop_tls_init.so")), nullptr);
}

TEST(Retention, DestructorsOfAnOpenObjectGiveBackNoReference) {
  start_loader();
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  ASSERT_NE(c, nullptr);
  void* inside = dlsym(c, "op_c_value");
  auto* obj = static_cast<Obj_Entry*>(c);
  __dl_cxa_refcount(inside, 1);
  __dl_cxa_refcount(inside, 1);
  EXPECT_EQ(obj->cxa_refcount, 2);
  __dl_cxa_refcount(inside, -1);
  __dl_cxa_refcount(inside, -1);
  EXPECT_EQ(obj->cxa_refcount, 0);
  EXPECT_EQ(obj->refcount, 1);
  EXPECT_EQ(obj->dl_refcount, 1);
  EXPECT_EQ(listed(path_of("libop_c.so")), obj);
  EXPECT_EQ(event_count("fini op_c"), 0);
  EXPECT_EQ(function_of<int (*)()>(c, "op_c_value")(), 1);
}

TEST(Retention, CountErrorsChangeNothing) {
  start_loader();
  void* c = dlopen(path_of("libop_c.so").c_str(), RTLD_LAZY);
  ASSERT_NE(c, nullptr);
  void* inside = dlsym(c, "op_c_value");
  auto* obj = static_cast<Obj_Entry*>(c);

  struct Case {
    int32_t count_before;
    ssize_t delta;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, "unknown error"},
      {3, 2, "Reference count input error, delta out of range"},
      {3, -2, "Reference count input error, delta out of range"},
      {0, -1, "Reference count underflow"},
      {-1 /* 0xFFFFFFFF */, 1, "Reference count overflow"},
  };
  for (const Case& k : cases) {
    _rtld_error_clear();
    obj->cxa_refcount = k.count_before;
    __dl_cxa_refcount(inside, k.delta);
    EXPECT_EQ(obj->cxa_refcount, k.count_before) << k.delta;
    EXPECT_EQ(obj->refcount, 1);
    EXPECT_EQ(error_text(), k.error);
  }
  obj->cxa_refcount = 0;

  StdoutCapture out;
  __dl_cxa_refcount(nullptr, 1);
  EXPECT_NE(out.text().find("TLS_DTOR: __dl_cxa_refcount No object"), std::string::npos) << out.text();
}

// The runtime reports the image's own thread-exit destructors too, some before the
// loader exists (a thread_local of the image touched before dlinit).
TEST(Retention, DestructorsRegisteredBeforeInitialisationAreIgnored) {
  static thread_local std::string image_thread_local = "registered before dlinit";
  EXPECT_FALSE(image_thread_local.empty());
  static int image_word;
  __dl_cxa_refcount(&image_word, +1);
  __dl_cxa_refcount(&image_word, -1);
  EXPECT_EQ(dlerror(), nullptr);
  ASSERT_EQ(dlinit(0, nullptr), 1);
  EXPECT_STREQ(dlerror(), "unknown error");
}

// The compiler registers a thread_local's destructor with the linker's
// __dso_handle, which sits on the first byte of the object's first mapping.
TEST(Retention, CompilerRegisteredThreadLocalDestructorKeepsItsObject) {
  start_loader();
  const HookCounts before = hook_counts();
  const std::string path = path_of("libop_cxx_tls_plain.so");
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  auto touch = function_of<int (*)()>(handle, "cxx_touch");
  ASSERT_NE(touch, nullptr);
  auto* obj = static_cast<Obj_Entry*>(handle);

  ParkedThread worker([touch] { EXPECT_EQ(touch(), 7); });
  EXPECT_EQ(obj->cxa_refcount, 1);
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(listed(path), obj);

  clear_events();
  worker.finish();
  EXPECT_EQ(events(), std::vector<std::string>{"thread_local destroyed"});
  EXPECT_EQ(listed(path), nullptr);
  EXPECT_EQ(hook_counts(), before);
}

// The retained object's destructor calls into its needed library B through a
// PLT slot that is still lazily bound, and B binds its own call into C.
TEST(Retention, RetainedObjectStillBindsIntoWhatItNeeds) {
  start_loader();
  const HookCounts before = hook_counts();
  const std::string path = path_of("libop_cxx_tls_dep.so");
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << error_text();
  auto touch = function_of<int (*)()>(handle, "cxx_touch");
  ASSERT_NE(touch, nullptr);
  ParkedThread worker([touch] { EXPECT_EQ(touch(), 7); });

  clear_events();
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"fini op_b", "fini op_c"}));
  EXPECT_NE(listed(path), nullptr);
  EXPECT_NE(listed(path_of("libop_b.so")), nullptr);
  EXPECT_NE(listed(path_of("libop_c.so")), nullptr);

  clear_events();
  worker.finish();
  EXPECT_EQ(events(), std::vector<std::string>{"thread_local destroyed, op_b_value 2"});
  EXPECT_EQ(_rtld_objlist->next, nullptr);
  EXPECT_EQ(hook_counts(), before);
}

// Pending destructors keep alive an object that only the closed one needed: it
// gets a graph of its own to bind through, also when it was on the main list.
TEST(Retention, RetainedDependencyBindsThroughAGraphOfItsOwn) {
  start_loader();
  const HookCounts before = hook_counts();
  for (int flags : {RTLD_LAZY, RTLD_LAZY | RTLD_MAINLIST}) {
    SCOPED_TRACE(flags);
    void* user = dlopen(path_of("libop_tls_user.so").c_str(), flags);
    ASSERT_NE(user, nullptr) << error_text();
    Obj_Entry* tls = listed(path_of("libop_tls.so"));
    ASSERT_NE(tls, nullptr);
    // Taken from the record: the object has no handle of its own.
    auto arm = reinterpret_cast<void (*)()>(brisco_dlsym(tls, "op_tls_arm"));
    auto tls_value = reinterpret_cast<int (*)()>(brisco_dlsym(tls, "op_tls_value"));
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(tls_value, nullptr);
    ParkedThread worker(arm);

    EXPECT_EQ(dlclose(user), 0);
    EXPECT_EQ(listed(path_of("libop_tls_user.so")), nullptr);
    EXPECT_EQ(listed(path_of("libop_tls.so")), tls);
    // Its first call into C binds only now, after the close.
    EXPECT_EQ(tls_value(), 2);
    clear_events();
    worker.finish();
    EXPECT_EQ(events(), std::vector<std::string>{"thread-exit destructor op_tls"});
    EXPECT_EQ(_rtld_objlist->next, nullptr);
  }
  EXPECT_EQ(hook_counts(), before);
}
