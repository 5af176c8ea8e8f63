// dlinfo: the four requests on open handles, special handles, dependencies and
// closed objects, and every refusal with its text.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_support.h"

namespace {

class HostDlinfo : public ::testing::Test {
 protected:
  void SetUp() override { start_loader(host::plain_table()); }

  void* open(const char* file) {
    void* h = dlopen(object_path(file).c_str(), RTLD_NOW);
    EXPECT_NE(h, nullptr) << error_text();
    return h;
  }

  // A request that must fail with `text` recorded and *p as given.
  void expect_refused(void* h, int request, const char* text, int expected_out) {
    SCOPED_TRACE("request " + std::to_string(request));
    _rtld_error_clear();
    host::clear_messages();
    int out = 12345;
    EXPECT_EQ(dlinfo(h, request, &out), -1);
    EXPECT_EQ(out, expected_out);
    if (text != nullptr) {
      EXPECT_EQ(error_text(), text);
      EXPECT_TRUE(host::has_message(text));
    } else {
      EXPECT_EQ(error_text(), "unknown error");
    }
  }
};

Obj_Entry* record_of(void* h) { return static_cast<Obj_Entry*>(h); }

}  // namespace

TEST_F(HostDlinfo, AnswersTheFourRequestsForAnOpenHandle) {
  void* h = open("libhost_app.so");
  ASSERT_NE(h, nullptr);
  const mmap_info& m = record_of(h)->mapbases[0];
  int out = -7;
  EXPECT_EQ(dlinfo(h, 1, &out), 0);
  EXPECT_EQ(out, 0);
  out = -7;
  EXPECT_EQ(dlinfo(h, 2, &out), 0);
  EXPECT_EQ(out, -7) << "no member of the graph is a uimage: unchanged";
  EXPECT_EQ(dlinfo(h, 3, &out), 0);
  EXPECT_EQ(out, static_cast<int>(reinterpret_cast<uintptr_t>(m.mapbase_x)));
  EXPECT_EQ(reinterpret_cast<void*>(static_cast<uintptr_t>(out)), get_module_load_address(h));
  EXPECT_EQ(dlinfo(h, 4, &out), 0);
  EXPECT_EQ(out, static_cast<int>(m.mapsize));
  EXPECT_EQ(__dlinfo(h, 4, &out), 0);
  EXPECT_EQ(dlclose(h), 0);
}

TEST_F(HostDlinfo, SpecialHandlesAnswerZeroForImageModes) {
  for (intptr_t special : {0, -1, -2, -3}) {
    for (int request : {1, 2}) {
      SCOPED_TRACE(std::to_string(special) + " request " + std::to_string(request));
      int out = 99;
      EXPECT_EQ(dlinfo(reinterpret_cast<void*>(special), request, &out), 0);
      EXPECT_EQ(out, 0);
    }
  }
}

TEST_F(HostDlinfo, ImageModeOfTheObjectAndOfItsGraph) {
  void* user = open("libhost_uimg_user.so");
  ASSERT_NE(user, nullptr);
  int out = -7;
  EXPECT_EQ(dlinfo(user, 1, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(dlinfo(user, 2, &out), 0);
  EXPECT_EQ(out, 2) << "its dependency is a uimage";

  // The dependency is in the link map but has no handle of its own.
  Obj_Entry* dep = nullptr;
  for (const Needed_Entry* n = record_of(user)->needed; n != nullptr; n = n->next)
    if (n->obj != nullptr) dep = n->obj;
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(dep->uimg, 2);
  EXPECT_EQ(dlinfo(dep, 4, &out), 0);
  EXPECT_EQ(out, static_cast<int>(dep->mapbases[0].mapsize));
  char text[96];
  snprintf(text, sizeof text, "invalid shared object handle %p", static_cast<void*>(dep));
  expect_refused(dep, 1, text, 12345);
  EXPECT_EQ(dlclose(user), 0);
}

TEST_F(HostDlinfo, RefusesWithItsTexts) {
  void* h = open("libhost_app.so");
  ASSERT_NE(h, nullptr);

  _rtld_error_clear();
  EXPECT_EQ(dlinfo(h, 1, nullptr), -1);
  EXPECT_EQ(error_text(), "NULL output pointer in dlinfo");
  _rtld_error_clear();
  EXPECT_EQ(dlinfo(h, 7, nullptr), -1);
  EXPECT_EQ(error_text(), "NULL output pointer in dlinfo") << "checked before the request";

  for (int request : {0, -1, 5, 7, 0x7fffffff}) expect_refused(h, request, "unrecognized request", 12345);

  int not_an_object = 0;
  char text[96];
  snprintf(text, sizeof text, "invalid shared object handle %p", static_cast<void*>(&not_an_object));
  expect_refused(&not_an_object, 1, text, 12345);
  expect_refused(&not_an_object, 2, text, 12345);
  expect_refused(&not_an_object, 3, nullptr, 0);
  expect_refused(&not_an_object, 4, nullptr, 0);

  // A record with more than one mapping has no single load address.
  Obj_Entry* obj = record_of(h);
  mmap_info two[2] = {obj->mapbases[0], obj->mapbases[0]};
  mmap_info* own = obj->mapbases;
  obj->mapbases = two;
  obj->nmapbases = 2;
  expect_refused(h, 3, "can't calc load address, elf split into multiple blocks", 0);
  int out = 0;
  EXPECT_EQ(dlinfo(h, 4, &out), 0);
  EXPECT_EQ(out, static_cast<int>(2 * two[0].mapsize));
  obj->mapbases = own;
  obj->nmapbases = 1;

  EXPECT_EQ(dlclose(h), 0);
  snprintf(text, sizeof text, "invalid shared object handle %p", h);
  expect_refused(h, 1, text, 12345);
  expect_refused(h, 3, nullptr, 0);
  expect_refused(h, 4, nullptr, 0);
}

// Queries on one object while another is opened and closed on a second thread.
TEST_F(HostDlinfo, QueriesWhileObjectsComeAndGo) {
  void* h = open("libhost_app.so");
  ASSERT_NE(h, nullptr);
  const int size = static_cast<int>(record_of(h)->mapbases[0].mapsize);
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::string churn_error;
  std::atomic<bool> churn_failed{false};
  std::thread churn([&] {
    while (!stop.load()) {
      void* other = dlopen(object_path("libhost_uimg_user.so").c_str(), RTLD_NOW);
      if (other == nullptr) {
        churn_error = error_text();
        churn_failed = true;
        break;
      }
      dlclose(other);
      ++cycles;
    }
  });
  int failures = 0, queries = 0;
  // Until the other thread has opened and closed its object 30 times (or failed).
  while (cycles.load() < 30 && !churn_failed.load()) {
    int out = 0, mode = -1;
    if (dlinfo(h, 4, &out) != 0 || out != size) ++failures;
    if (dlinfo(h, 1, &mode) != 0 || mode != 0) ++failures;
    ++queries;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(cycles.load(), 30) << churn_error;
  EXPECT_GT(queries, 0);
  EXPECT_EQ(dlclose(h), 0);
}

// Loaded code runs only after initialisation, but a host may ask too early: every
// request is refused without touching the link-map lock that does not exist yet.
TEST(HostDlinfoBeforeInit, EveryRequestIsRefused) {
  for (int request = 1; request <= 4; ++request) {
    int out = 7;
    EXPECT_EQ(dlinfo(nullptr, request, &out), -1) << "request " << request;
    EXPECT_EQ(out, 7) << "request " << request;
  }
}
