/* The operating system's calls under pressure, from loaded code:
 *   stack      a thread started the way the system starts its helper threads (a
 *              4096-byte stack block) asks how much stack it has left;
 *   heap-full  with the heap filled, a thread's first log line, a mailbox and the
 *              run's first timer; then the heap is given back and they run again. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pyx_log.h"
#include "pyx_platform.h"
#include "velk.h"

static void helper(void *arg) {
  *(uint64_t *)arg = PYX_mem_available_stack();
}

static int stack_case(void) {
  static unsigned char small_stack[4096];
  velk_thread_attr_t attr;
  memset(&attr, 0, sizeof attr);
  strncpy(attr.name, "KESM_TIMEOUT", sizeof attr.name - 1);
  attr.priority = 20;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = sizeof small_stack;
  attr.stack_addr = small_stack;
  uint64_t available = 0;
  velk_thread_t id = 0;
  if (velk_thread_create(&id, &attr, helper, &available) != 0) return 1;
  velk_thread_join(id, 0);
  printf("helper available=%llu\n", (unsigned long long)available);
  printf("main available=%llu\n", (unsigned long long)PYX_mem_available_stack());
  return 0;
}

/* Every block taken, linked through its first word. */
static void *fill_heap(void) {
  void *taken = 0;
  size_t block = 1u << 20;
  while (block >= sizeof(void *)) {
    void **p = malloc(block);
    if (p == 0) {
      block /= 2;
      continue;
    }
    *p = taken;
    taken = p;
  }
  return taken;
}

static void give_back(void *taken) {
  while (taken) {
    void *next = *(void **)taken;
    free(taken);
    taken = next;
  }
}

static velk_signal_t go;

static void *logger(void *arg) {
  (void)arg;
  velk_signal_wait(&go, 1, 0);
  /* The thread's first call to the system: its identity is made now. */
  PYX_debug("first line of a new thread", 2, "launch_pressure", 1);
  return 0;
}

static void mailbox_and_timer(const char *when) {
  velk_mailbox_t box = velk_mailbox_create(when, 0);
  uint64_t word = 0;
  int sent = box ? velk_mailbox_send(box, 0, 42) : -1;
  int received = box ? velk_mailbox_receive(box, 0, &word) : -1;
  printf("%s mailbox %s send=%d receive=%d word=%llu\n", when, box ? "made" : "none", sent, received,
         (unsigned long long)word);
  if (box) velk_mailbox_delete(box);

  velk_timer_attr_t attr;
  velk_timer_attr_init(&attr);
  velk_timer_attr_set_duration(&attr, 1000);
  velk_signal_t expired = 0;
  velk_timer_t timer = 0;
  int created = velk_timer_create(&timer, &attr, &expired, 1);
  if (created == 0) {
    velk_signal_wait(&expired, 1, 0);
    velk_timer_delete(timer);
  }
  printf("%s timer %s\n", when, created == 0 ? "fired" : "refused");
}

static int heap_full_case(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, logger, 0) != 0) return 1;
  printf("filling the heap\n");
  fflush(stdout);
  void *taken = fill_heap();
  velk_anysignal_set(&go, 1);
  pthread_join(thread, 0);
  mailbox_and_timer("full");
  give_back(taken);
  mailbox_and_timer("later");
  fflush(stdout);
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "stack") == 0) return stack_case();
  if (argc > 1 && strcmp(argv[1], "heap-full") == 0) return heap_full_case();
  return 2;
}
