// The client as loaded code sees it: a real object, built by the project's driver, runs
// under the real launcher and reaches the client and the manager through the image's exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_run.h"

namespace {

TEST(KesmClientImage, LoadedCodeAcquiresWaitsAndQueries) {
  ChildResult run = run_launcher({"--", built_object("libkesm_user.so")});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> expected = {
      "callback=0\n",       "ctx_nonzero=1\n",
      "size=65536\n",       "kuvo_lock=0\n",
      "kuvo_unlock=0\n",    "release=0\n",
      "kuvo_lock_after=1\n", "all_nonzero=1\n",
      // The time-out thread runs inside the image and logs in the system's format.
      "PYX_request_async_KESM: timeout triggered:  HIGH:0x", ":ravlo_kesm_mgr_client\n",
      "async_nonzero=0\n",  "release_block=0\n",
      "query=0\n",          "total=262144 pages=1 page_size=262144\n"};
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << run.out;
    at = found + line.size();
  }
}

// One case of libkesm_contexts.so: its argument and the lines it must print, in order.
struct ContextCase {
  const char* name;
  std::vector<std::string> expected;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class KesmContextsImage : public ::testing::TestWithParam<ContextCase> {};

TEST_P(KesmContextsImage, LoadedCodeSeesTheRightOutcome) {
  const ContextCase& c = GetParam();
  ChildResult run = run_launcher({"--", built_object("libkesm_contexts.so"), c.name});
  ASSERT_FALSE(run.timed_out) << run.out;
  ASSERT_EQ(run.status, 0) << run.out;
  size_t at = 0;
  for (const std::string& line : c.expected) {
    size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << run.out;
    at = found + line.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KesmContextsImage,
    ::testing::Values(
        // The release callback asks the application thread to release and waits for it.
        ContextCase{"handshake",
                    {"held=1\n", "release=0\n", "prompt=1\n", "urgent_served=1\n",
                     "urgent_release=0\n"}},
        // The callback takes the mutex that the application holds while it releases.
        ContextCase{"handshake_mutex",
                    {"held=1\n", "release=0\n", "prompt=1\n", "callback_got_mutex=1\n",
                     "urgent_served=1\n", "urgent_release=0\n"}},
        // Identifiers are reused at once; a holder of the matrix unit may always lock it.
        // Only a grant lets a context lock the unit, and every grant does.
        ContextCase{"stress",
                    {"grants_many=1\n", "kuvo_refused=0\n", "kuvo_without_grant=0\n",
                     "avail=262144\n"}},
        ContextCase{"cached_permission",
                    {"claimed=1\n", "block=1\n", "refused=1\n", "lock_after_refusal=1\n",
                     "timed_out=1\n", "lock_after_timeout=1\n", "granted=0\n",
                     "lock_after_grant=0\n", "release=0\n"}},
        // A plain release of a context's memory is "not found" and changes nothing.
        ContextCase{"stale_release",
                    {"held=1\n", "stale_release=4\n", "other_granted=1\n", "disjoint=1\n",
                     "content_kept=1\n", "release_other=0\n", "release=0\n",
                     "avail=262144\n"}},
        ContextCase{"retained_leaves",
                    {"claims=1\n", "acquired=0\n", "cached_release=0\n", "release=0\n",
                     "release_first=0\n", "query=0\n", "avail=262144\n"}},
        ContextCase{"many_claims", {"some_claims=1\n", "block=1\n", "avail=262144\n"}},
        // The entries of a context that a cached release ended do not outlive it.
        ContextCase{"reused_id",
                    {"cached_release=0\n", "same_id=1\n", "urgent_served=1\n",
                     "second_called=1\n", "first_called=0\n", "urgent_release=0\n"}},
        // A waiter behind a more urgent reservation is served when that wait times out.
        ContextCase{"served_after_timeout",
                    {"held=1\n", "token_release=0\n", "urgent_timed_out=1\n",
                     "behind_served=1\n", "behind_prompt=1\n", "release=0\n",
                     "release_memory=0\n"}},
        // A grant that cannot be posted is taken back: the waiter's time-out ends its wait.
        ContextCase{"unposted_grant",
                    {"block=1\n", "release=0\n", "waiter_done=1\n", "waiter_got=0\n",
                     "avail=262144\n"}}),
    [](const ::testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

}  // namespace
