/* Loaded code that exercises contexts through the image's exports: release callbacks
 * that hand the release to the application thread, the matrix-unit permission under
 * concurrent acquires, and memory ownership and reuse. argv[1] names the case; each case
 * prints "name=value" lines. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "compute_resource.h"
#include "velk.h"
#include "velk_standin.h"

#define KB 1024u

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A velk thread at a chosen priority (lower is more urgent). */
static velk_thread_t start_at(int priority, void (*entry)(void*), void* arg) {
  velk_thread_attr_t attr;
  memset(&attr, 0, sizeof attr);
  strcpy(attr.name, "ctx_case");
  attr.priority = (uint32_t)priority;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  velk_thread_t id = 0;
  if (velk_thread_create(&id, &attr, entry, arg) != 0) return 0;
  return id;
}

/* ---- Release handshake: the callback hands the release to the application thread. ---- */

static pthread_mutex_t hs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t app_mutex = PTHREAD_MUTEX_INITIALIZER;
static volatile int hs_asked, hs_released, hs_entered, hs_got_mutex;
static volatile unsigned int hs_urgent_ctx;

/* Waits up to three seconds for a flag; 1 when it was set. */
static int wait_flag(volatile int* flag) {
  double until = now_s() + 3.0;
  while (!__atomic_load_n(flag, __ATOMIC_ACQUIRE)) {
    if (now_s() > until) return 0;
    usleep(1000);
  }
  return 1;
}

/* Asks the application thread to release and waits for it to be done. */
static int ask_app_to_release(unsigned int id, void* ctx) {
  (void)id;
  (void)ctx;
  __atomic_store_n(&hs_asked, 1, __ATOMIC_RELEASE);
  wait_flag(&hs_released);
  return 0;
}

/* Takes the application's own mutex, which the application holds while it releases. */
static int take_app_mutex(unsigned int id, void* ctx) {
  (void)id;
  (void)ctx;
  __atomic_store_n(&hs_entered, 1, __ATOMIC_RELEASE);
  double until = now_s() + 3.0;
  while (pthread_mutex_trylock(&app_mutex) != 0) {
    if (now_s() > until) return 0;
    usleep(1000);
  }
  __atomic_store_n(&hs_got_mutex, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&app_mutex);
  return 0;
}

/* A more urgent request for the whole KESM: the holder is asked to give its memory back. */
static void urgent_request(void* arg) {
  (void)arg;
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 256 * KB, 0);
  hs_urgent_ctx = compute_resource_acquire(&attr, 10u * 1000u * 1000u);
}

static int handshake(int by_mutex) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 64 * KB, 0);
  releaseCb callback = by_mutex ? take_app_mutex : ask_app_to_release;
  if (compute_resource_attr_set_release_callback(&attr, callback, NULL) != 0) return 1;
  /* A waiting acquire asks at this thread's priority, so a more urgent one can outrank it. */
  unsigned int ctx = compute_resource_acquire(&attr, 1000000u);
  printf("held=%d\n", ctx != 0);
  if (by_mutex) pthread_mutex_lock(&app_mutex);
  velk_thread_t urgent = start_at(10, urgent_request, NULL);
  double start = now_s();
  if (by_mutex) {
    wait_flag(&hs_entered);
    printf("release=%d\n", compute_resource_release(ctx));
    pthread_mutex_unlock(&app_mutex);
  } else {
    wait_flag(&hs_asked);
    printf("release=%d\n", compute_resource_release(ctx));
    __atomic_store_n(&hs_released, 1, __ATOMIC_RELEASE);
  }
  /* The release did not wait for the callback that is waiting for it. */
  printf("prompt=%d\n", now_s() - start < 2.0);
  velk_thread_join(urgent, NULL);
  if (by_mutex) printf("callback_got_mutex=%d\n", hs_got_mutex);
  printf("urgent_served=%d\n", hs_urgent_ctx != 0);
  printf("urgent_release=%d\n", compute_resource_release(hs_urgent_ctx));
  return 0;
}

/* ---- Six threads acquire the matrix unit with time-outs and release it. ---- */

static volatile int stress_refused, stress_grants, stress_unheld_locks;
static double stress_until;

/* Threads 0 to 2: fresh contexts with the matrix unit, acquired with time-outs. */
static void stress_fresh(unsigned int n) {
  while (now_s() < stress_until) {
    compute_res_attr_t attr;
    compute_resource_attr_init(&attr);
    compute_resource_attr_set_kuvo_param(&attr, 1);
    if (n % 2) compute_resource_attr_set_kesm_param(&attr, 4 * KB, 0);
    unsigned int ctx = compute_resource_acquire(&attr, 2000u + 3000u * n);
    if (ctx == 0) continue;
    __atomic_add_fetch(&stress_grants, 1, __ATOMIC_RELAXED);
    /* A granted context holds the matrix unit, so it may always lock it. */
    if (compute_resource_kuvo_lock(ctx) == 1)
      __atomic_add_fetch(&stress_refused, 1, __ATOMIC_RELAXED);
    else
      compute_resource_kuvo_unlock(ctx);
    compute_resource_release(ctx);
  }
}

/* Threads 3 to 5: one cacheable context each, taken back and given back with time-outs. */
static void stress_cached(unsigned int n) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kuvo_param(&attr, 1);
  compute_resource_attr_set_kesm_param(&attr, 4 * KB, 0);
  compute_resource_attr_set_cache_mode(&attr, 1);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  if (ctx == 0) return;
  while (now_s() < stress_until) {
    if (compute_resource_acquire_cached(ctx, 2000u + 3000u * n) == 0) {
      __atomic_add_fetch(&stress_grants, 1, __ATOMIC_RELAXED);
      if (compute_resource_kuvo_lock(ctx) == 1)
        __atomic_add_fetch(&stress_refused, 1, __ATOMIC_RELAXED);
      else
        compute_resource_kuvo_unlock(ctx);
      compute_resource_release_cached(ctx);
    } else if (compute_resource_kuvo_lock(ctx) != 1) {
      /* Refused or timed out: the context does not hold the unit. */
      __atomic_add_fetch(&stress_unheld_locks, 1, __ATOMIC_RELAXED);
      compute_resource_kuvo_unlock(ctx);
    }
  }
  compute_resource_release(ctx);
}

static void* stress_worker(void* arg) {
  unsigned int n = (unsigned int)(uintptr_t)arg;
  if (n < 3)
    stress_fresh(n);
  else
    stress_cached(n);
  return NULL;
}

static int stress(void) {
  pthread_t threads[6];
  stress_until = now_s() + 3.0;
  for (unsigned int i = 0; i < 6; ++i)
    pthread_create(&threads[i], NULL, stress_worker, (void*)(uintptr_t)i);
  for (int i = 0; i < 6; ++i) pthread_join(threads[i], NULL);
  printf("grants_many=%d\n", stress_grants > 6);
  printf("kuvo_refused=%d\n", stress_refused);
  printf("kuvo_without_grant=%d\n", stress_unheld_locks);
  unsigned int avail = 0, page = 0, pages = 0;
  PYX_query_avail_KESM(&avail, &page, &pages);
  printf("avail=%u\n", avail);
  return 0;
}

/* ---- Permission follows the grant: a refused or timed-out cached acquire. ---- */

static int cached_permission(void) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 64 * KB, 0);
  compute_resource_attr_set_kuvo_param(&attr, 1);
  compute_resource_attr_set_cache_mode(&attr, 1);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  printf("claimed=%d\n", ctx != 0);
  /* A plain block of the whole KESM takes the claimed bytes and cannot be asked back. */
  void* all = PYX_request_KESM(256 * KB, 0);
  printf("block=%d\n", all != NULL);
  printf("refused=%d\n", compute_resource_acquire_cached(ctx, 0) != 0);
  printf("lock_after_refusal=%d\n", compute_resource_kuvo_lock(ctx));
  printf("timed_out=%d\n", compute_resource_acquire_cached(ctx, 200000u) != 0);
  printf("lock_after_timeout=%d\n", compute_resource_kuvo_lock(ctx));
  PYX_release_KESM(all);
  printf("granted=%d\n", compute_resource_acquire_cached(ctx, 0));
  int locked = compute_resource_kuvo_lock(ctx);
  printf("lock_after_grant=%d\n", locked);
  if (locked == 0) compute_resource_kuvo_unlock(ctx);
  printf("release=%d\n", compute_resource_release(ctx));
  return 0;
}

/* ---- A plain release of a context's memory: another object's stale pointer. ---- */

static int stale_release(void) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 64 * KB, 0);
  unsigned int ctx = compute_resource_acquire(&attr, 0);
  unsigned char* mine = attr.attr.pKesm;
  printf("held=%d\n", ctx != 0 && mine != NULL);
  memset(mine, 0x5A, 64 * KB);
  printf("stale_release=%d\n", PYX_release_KESM(mine));
  unsigned char* other = PYX_request_KESM(64 * KB, 0);
  printf("other_granted=%d\n", other != NULL);
  printf("disjoint=%d\n", other + 64 * KB <= mine || mine + 64 * KB <= other);
  printf("content_kept=%d\n", mine[0] == 0x5A && mine[64 * KB - 1] == 0x5A);
  printf("release_other=%d\n", PYX_release_KESM(other));
  printf("release=%d\n", compute_resource_release(ctx));
  unsigned int avail = 0, page = 0, pages = 0;
  PYX_query_avail_KESM(&avail, &page, &pages);
  printf("avail=%u\n", avail);
  return 0;
}

/* ---- A cacheable claim over two pieces, fully released after a cached release. ---- */

static int retained_leaves(void) {
  compute_res_attr_t small, whole;
  compute_resource_attr_init(&small);
  compute_resource_attr_set_kesm_param(&small, 64 * KB, 0);
  compute_resource_attr_set_cache_mode(&small, 1);
  compute_resource_attr_init(&whole);
  compute_resource_attr_set_kesm_param(&whole, 256 * KB, 0);
  compute_resource_attr_set_cache_mode(&whole, 1);
  unsigned int first = compute_resource_acquire(&small, 0);
  unsigned int spanning = compute_resource_acquire(&whole, 0);
  printf("claims=%d\n", first != 0 && spanning != 0);
  printf("acquired=%d\n", compute_resource_acquire_cached(spanning, 0));
  printf("cached_release=%d\n", compute_resource_release_cached(spanning));
  printf("release=%d\n", compute_resource_release(spanning));
  printf("release_first=%d\n", compute_resource_release(first));
  unsigned int avail = 0, page = 0, pages = 0;
  printf("query=%d\n", PYX_query_avail_KESM(&avail, &page, &pages));
  printf("avail=%u\n", avail);
  return 0;
}

/* ---- Many cacheable claims of the whole KESM, then a small block. ---- */

static int many_claims(void) {
  unsigned int ids[65];
  int claims = 0;
  for (int i = 0; i < 65; ++i) {
    compute_res_attr_t attr;
    compute_resource_attr_init(&attr);
    compute_resource_attr_set_kesm_param(&attr, 256 * KB, 0);
    compute_resource_attr_set_cache_mode(&attr, 1);
    unsigned int id = compute_resource_acquire(&attr, 0);
    if (id != 0) ids[claims++] = id;
  }
  printf("some_claims=%d\n", claims > 0);
  void* block = PYX_request_KESM(4 * KB, 0);
  printf("block=%d\n", block != NULL);
  if (block) PYX_release_KESM(block);
  for (int i = 0; i < claims; ++i) compute_resource_release(ids[i]);
  unsigned int avail = 0, page = 0, pages = 0;
  PYX_query_avail_KESM(&avail, &page, &pages);
  printf("avail=%u\n", avail);
  return 0;
}

/* ---- A context ended by a cached release; its identifier goes to the next grant. ---- */

static volatile int first_called, second_called;

static int first_owner(unsigned int id, void* ctx) {
  (void)id;
  (void)ctx;
  __atomic_store_n(&first_called, 1, __ATOMIC_RELEASE);
  return 0;
}

static int second_owner(unsigned int id, void* ctx) {
  (void)ctx;
  __atomic_store_n(&second_called, 1, __ATOMIC_RELEASE);
  compute_resource_release(id);
  return 0;
}

static int reused_id(void) {
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 64 * KB, 0);
  compute_resource_attr_set_release_callback(&attr, first_owner, NULL);
  unsigned int first = compute_resource_acquire(&attr, 1000000u);
  /* The context is not cacheable: its cached release ends it for good. */
  printf("cached_release=%d\n", compute_resource_release_cached(first));
  compute_resource_attr_set_release_callback(&attr, second_owner, NULL);
  unsigned int second = compute_resource_acquire(&attr, 1000000u);
  printf("same_id=%d\n", first != 0 && first == second);
  velk_thread_t urgent = start_at(10, urgent_request, NULL);
  velk_thread_join(urgent, NULL);
  /* The new owner's callback is asked, never the ended context's. */
  printf("urgent_served=%d\n", hs_urgent_ctx != 0);
  printf("second_called=%d\n", second_called);
  printf("first_called=%d\n", first_called);
  printf("urgent_release=%d\n", compute_resource_release(hs_urgent_ctx));
  return 0;
}

/* ---- A waiter behind a more urgent reservation whose wait times out. ---- */

static int do_nothing(unsigned int id, void* ctx) {
  (void)id;
  (void)ctx;
  return 0;
}

static volatile unsigned int held_token, held_memory, urgent_ctx, behind_ctx;
static volatile double behind_took;

/* Less urgent holders of the token and of the whole KESM that never give them back. */
static void take_both(void* arg) {
  (void)arg;
  compute_res_attr_t token, memory;
  compute_resource_attr_init(&token);
  compute_resource_attr_set_serialize(&token, 1);
  compute_resource_attr_set_release_callback(&token, do_nothing, NULL);
  held_token = compute_resource_acquire(&token, 1000000u);
  compute_resource_attr_init(&memory);
  compute_resource_attr_set_kesm_param(&memory, 256 * KB, 0);
  compute_resource_attr_set_release_callback(&memory, do_nothing, NULL);
  held_memory = compute_resource_acquire(&memory, 1000000u);
}

/* Wants the token and some memory; reserves the token and times out waiting for memory. */
static void urgent_token_and_memory(void* arg) {
  (void)arg;
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_serialize(&attr, 1);
  compute_resource_attr_set_kesm_param(&attr, 4 * KB, 0);
  urgent_ctx = compute_resource_acquire(&attr, 1500000u);
}

/* Wants the token only, behind the urgent reservation. */
static void behind_for_token(void* arg) {
  (void)arg;
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_serialize(&attr, 1);
  double start = now_s();
  behind_ctx = compute_resource_acquire(&attr, 10u * 1000u * 1000u);
  behind_took = now_s() - start;
}

static int served_after_timeout(void) {
  velk_thread_t holders = start_at(200, take_both, NULL);
  velk_thread_join(holders, NULL);
  printf("held=%d\n", held_token != 0 && held_memory != 0);
  velk_thread_t urgent = start_at(10, urgent_token_and_memory, NULL);
  usleep(200000);
  /* The token is free now but reserved for the urgent request. */
  printf("token_release=%d\n", compute_resource_release(held_token));
  velk_thread_t behind = start_at(50, behind_for_token, NULL);
  velk_thread_join(urgent, NULL);
  velk_thread_join(behind, NULL);
  printf("urgent_timed_out=%d\n", urgent_ctx == 0);
  /* Served when the urgent wait ended, not at its own time-out. */
  printf("behind_served=%d\n", behind_ctx != 0);
  printf("behind_prompt=%d\n", behind_took < 5.0);
  printf("release=%d\n", compute_resource_release(behind_ctx));
  printf("release_memory=%d\n", compute_resource_release(held_memory));
  return 0;
}

/* ---- A grant whose post to the waiter fails. ---- */

static volatile int unposted_done;
static void* volatile unposted_block;

static void wait_for_block(void* arg) {
  (void)arg;
  unposted_block = PYX_request_async_KESM(64 * KB, 0, 1000000u);
  __atomic_store_n(&unposted_done, 1, __ATOMIC_RELEASE);
}

static int unposted_grant(void) {
  void* all = PYX_request_KESM(256 * KB, 0);
  printf("block=%d\n", all != NULL);
  velk_thread_t waiter = start_at(100, wait_for_block, NULL);
  usleep(200000);
  velk_standin_inject_failure(VELK_STANDIN_CALL_MAILBOX_SEND, 1, 3);
  printf("release=%d\n", PYX_release_KESM(all));
  /* The waiter's time-out still ends its wait; nothing stays granted to nobody. */
  double until = now_s() + 8.0;
  while (!__atomic_load_n(&unposted_done, __ATOMIC_ACQUIRE) && now_s() < until) usleep(10000);
  printf("waiter_done=%d\n", unposted_done);
  /* A waiter that never wakes is left behind: the program ends without it. */
  if (!unposted_done) return 0;
  velk_thread_join(waiter, NULL);
  printf("waiter_got=%d\n", unposted_block != NULL);
  unsigned int avail = 0, page = 0, pages = 0;
  PYX_query_avail_KESM(&avail, &page, &pages);
  printf("avail=%u\n", avail);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* name = argv[1];
  int r = 2;
  if (strcmp(name, "handshake") == 0) r = handshake(0);
  if (strcmp(name, "handshake_mutex") == 0) r = handshake(1);
  if (strcmp(name, "stress") == 0) r = stress();
  if (strcmp(name, "cached_permission") == 0) r = cached_permission();
  if (strcmp(name, "stale_release") == 0) r = stale_release();
  if (strcmp(name, "retained_leaves") == 0) r = retained_leaves();
  if (strcmp(name, "many_claims") == 0) r = many_claims();
  if (strcmp(name, "reused_id") == 0) r = reused_id();
  if (strcmp(name, "served_after_timeout") == 0) r = served_after_timeout();
  if (strcmp(name, "unposted_grant") == 0) r = unposted_grant();
  fflush(stdout);
  return r;
}
