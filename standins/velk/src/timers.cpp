// One-shot timers served by one host thread, and the 19.2 MHz always-on counter.
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "velk.h"
#include "velk_internal.h"
#include "program_threads.h"

namespace velk {
namespace {

constexpr uint32_t kOneShot = 0;
constexpr uint64_t kNanosPerSecond = 1000000000ull;
constexpr uint64_t kLongestWaitNs = 3600 * kNanosPerSecond;

struct Timer {
  velk_timer_t id;
  uint64_t deadline_ns;
  velk_anysignal_t* signal;
  uint32_t mask;
  bool fired;
  Timer* next;
};

// Expiries are delivered while g_timer_lock is held, so a delete (which takes the
// lock) either removes a timer before it fires or returns after its delivery.
// g_timer_lock guards g_timers, g_last_timer_id and g_service_started. Timers are
// records of the stand-in's own memory, one per live timer.
pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_changed;
Timer* g_timers = nullptr;
velk_timer_t g_last_timer_id = 0;
bool g_service_started = false;
pthread_once_t g_timer_once = PTHREAD_ONCE_INIT;

class TimerGuard {
 public:
  TimerGuard() { pthread_mutex_lock(&g_timer_lock); }
  ~TimerGuard() { pthread_mutex_unlock(&g_timer_lock); }
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
};

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

void init_timer_state() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_timer_changed, &attr);
  pthread_condattr_destroy(&attr);
}

void* timer_service(void*) {
  sys_platform_thread();
  pthread_setname_np(pthread_self(), "velk_timers");
  TimerGuard guard;
  for (;;) {
    Timer* earliest = nullptr;
    for (Timer* timer = g_timers; timer; timer = timer->next) {
      // Newest first: on equal deadlines the older timer, met later, wins.
      if (!timer->fired && (!earliest || timer->deadline_ns <= earliest->deadline_ns)) earliest = timer;
    }
    if (!earliest) {
      pthread_cond_wait(&g_timer_changed, &g_timer_lock);
      continue;
    }
    uint64_t now = monotonic_ns();
    if (now >= earliest->deadline_ns) {
      earliest->fired = true;  // one-shot: stays until deleted, never fires again
      velk_anysignal_set(earliest->signal, earliest->mask);
      continue;
    }
    // Far deadlines are waited for in steps so the time always fits a timespec.
    uint64_t wake_ns = earliest->deadline_ns - now > kLongestWaitNs ? now + kLongestWaitNs
                                                                     : earliest->deadline_ns;
    timespec until;
    until.tv_sec = static_cast<time_t>(wake_ns / kNanosPerSecond);
    until.tv_nsec = static_cast<long>(wake_ns % kNanosPerSecond);
    pthread_cond_timedwait(&g_timer_changed, &g_timer_lock, &until);
  }
  return nullptr;
}

}  // namespace
}  // namespace velk

using namespace velk;

extern "C" {

void velk_timer_attr_init(velk_timer_attr_t* attr) {
  attr->duration_us = 0;
  attr->type = kOneShot;
}

void velk_timer_attr_set_duration(velk_timer_attr_t* attr, uint64_t duration_us) {
  attr->duration_us = duration_us;
}

int velk_timer_create(velk_timer_t* timer, const velk_timer_attr_t* attr, velk_anysignal_t* signal,
                      uint32_t mask) {
  if (!timer || !attr || !signal) return VELK_STANDIN_EINVAL;
  if (attr->type != kOneShot || attr->duration_us < VELK_TIMER_MIN_DURATION_US) {
    return VELK_STANDIN_EINVAL;
  }
  int injected;
  if (take_injected_failure(VELK_STANDIN_CALL_TIMER_CREATE, &injected)) return injected;

  pthread_once(&g_timer_once, init_timer_state);
  uint64_t now = monotonic_ns();
  // Durations too long to express end at the end of the clock's range.
  uint64_t delay_ns = attr->duration_us > (UINT64_MAX - now) / 1000 ? UINT64_MAX - now
                                                                     : attr->duration_us * 1000;
  TimerGuard guard;
  if (!g_service_started) {
    pthread_t service;
    UnchargedHeap uncharged;  // the service thread is the stand-in's own and never ends
    if (pthread_create(&service, nullptr, timer_service, nullptr) != 0) return VELK_STANDIN_ENOMEM;
    pthread_detach(service);
    g_service_started = true;
  }
  if (g_last_timer_id == UINT32_MAX) return VELK_STANDIN_ENOMEM;  // identifiers are not reused
  auto* created = static_cast<Timer*>(kernel_alloc(sizeof(Timer)));
  if (!created) return VELK_STANDIN_ENOMEM;  // nothing changed: a later create may succeed
  *created = Timer{g_last_timer_id + 1, now + delay_ns, signal, mask, false, g_timers};
  g_timers = created;
  *timer = ++g_last_timer_id;
  pthread_cond_signal(&g_timer_changed);
  return 0;
}

int velk_timer_delete(velk_timer_t timer) {
  TimerGuard guard;
  for (Timer** link = &g_timers; *link; link = &(*link)->next) {
    if ((*link)->id == timer) {
      Timer* deleted = *link;
      *link = deleted->next;
      kernel_free(deleted);
      return 0;
    }
  }
  return VELK_STANDIN_ENOTFOUND;
}

uint64_t velk_sysclock_get_hw_ticks(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 19.2 MHz: 19,200,000 ticks a second, 24 ticks per 1250 ns; split so nothing overflows.
  return static_cast<uint64_t>(now.tv_sec) * 19200000ull +
         static_cast<uint64_t>(now.tv_nsec) * 24ull / 1250ull;
}

}  // extern "C"
