/* What the mapper shares with the memory-image file operations and streaming
 * verification: the memory-image test, the helper for work posted to the host's
 * pool, and the streaming jobs of one map. Loader-internal, C++ only. */
#ifndef RTLD_MAP_H
#define RTLD_MAP_H

#include <condition_variable>
#include <mutex>

#include "rtld.h"

/* True when `t` reads a memory image (its mmap slot is buf_mmap) and `addr`
 * lies inside the image of context `ctx`. */
bool rtld_image_holds(const DL_vtbl* t, int ctx, const void* addr);

/* ---------------------------------------------------------------- posted work
 *
 * Work posted to the host's pool is a record whose first member is what the host
 * is given (the posted argument is the record's address), and a completion mark.
 * The host's collect hook is its own bookkeeping: before a poster releases what
 * the work uses, it also waits for the marks, so no posted work outlives its
 * poster's frame (or the caller's buffer and path), whether or not the host
 * could collect it. */

/* Guards the `finished` mark of every PostedWork. */
inline std::mutex rtld_posted_work_mutex;
inline std::condition_variable rtld_posted_work_done;

template <typename Params, void (*Body)(void*)>
struct PostedWork {
  Params params;  // first: the posted argument is its address
  bool finished;  // guarded by rtld_posted_work_mutex

  // What the host's worker runs: the body, then the completion mark.
  static void run(void* arg) {
    auto* work = static_cast<PostedWork*>(arg);
    Body(&work->params);
    std::lock_guard<std::mutex> lock(rtld_posted_work_mutex);
    work->finished = true;
    rtld_posted_work_done.notify_all();
  }
};

/* Posts `work` through the work_post slot of `t`; its result (0: posted). */
template <typename Work>
int rtld_post_work(const DL_vtbl* t, Work* work) {
  work->finished = false;
  return t->work_post(Work::run, work);
}

/* Calls the work_collect slot of `t` over the `n` posted `items` and their flags
 * `dones` until `until(completed)` holds. `before()` runs before each call and
 * `after(completed)` after each call that succeeded: the callers' log lines.
 * False as soon as a call fails. */
template <typename Until, typename Before, typename After>
bool rtld_collect_work(const DL_vtbl* t, void** items, int* dones, int n, Until until, Before before,
                       After after) {
  int completed = 0;
  do {
    before();
    if (t->work_collect(items, dones, n, &completed) != 0) return false;
    after(completed);
  } while (!until(completed));
  return true;
}

/* Waits until each of the `n` posted works at `works` has finished. */
template <typename Work>
void rtld_wait_for_work(const Work* works, int n) {
  std::unique_lock<std::mutex> lock(rtld_posted_work_mutex);
  rtld_posted_work_done.wait(lock, [works, n] {
    for (int i = 0; i < n; ++i)
      if (!works[i].finished) return false;
    return true;
  });
}

/* ---------------------------------------------------------------- streaming jobs */

/* A verification job as the mapper posts it. */
using StreamJob = PostedWork<verify_seg_params, mt_verify_seg>;

/* The streaming jobs of one map, in the mapper's frame for the whole map. */
struct StreamJobs {
  DL_vtbl* vtbl;
  int32_t* fd;       // the map's descriptor variable
  const char* path;  // the name in the map's messages
  void* verify;      // the map's verification context
  int blocks = 0;    // work_block calls made; the mapper undoes them at its end
  int count = 0;     // jobs posted
  StreamJob jobs[RTLD_MAX_PHDRS];
  void* items[RTLD_MAX_PHDRS];  // each job's posted argument, as collected
  int dones[RTLD_MAX_PHDRS];    // the host's completion flags
};

/* Makes the shared read lock and clears the job lists before the first post. */
void rtld_stream_prepare(StreamJobs& s, DL_vtbl* t, int32_t* fd, const char* path, void* verify);
/* Posts the verification job of program header `phindex`, whose segment sits at
 * execute-view `x` and write-view `w`; false (recorded) when posting fails. */
bool rtld_stream_post(StreamJobs& s, int phindex, const Elf32_Phdr& ph, caddr_t x, caddr_t w);
/* Collects every posted job and waits until each has ended; false (recorded) when
 * the host could not collect them. */
bool rtld_stream_collect(StreamJobs& s);
/* False (recorded) when a collected job's segment did not verify. */
bool rtld_stream_results(const StreamJobs& s);

#endif
