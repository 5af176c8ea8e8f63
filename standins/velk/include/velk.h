/* The operating-system interface the image is built against (threads, mutexes,
 * signals, timers, mailboxes, clock, memory and cache services, matrix unit). */
#ifndef VELK_H
#define VELK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t velk_addr_t;
typedef uint32_t velk_size_t;
typedef uint32_t velk_thread_t;

#define VELK_NO_THREAD_ID 0x0FFFFFFFu

/* Thread attribute block; every thread of the system fills all of it. */
typedef struct velk_thread_attr {
  char name[16];
  uint32_t tcb_partition : 8;
  uint32_t stid : 8;
  uint32_t priority : 16;
  uint32_t autostack : 1;
  uint32_t group_id : 6;
  uint32_t reserved : 1;
  uint32_t bus_priority : 8;
  uint32_t timetest_id : 16;
  uint32_t stack_size;
  void* stack_addr;
  uint16_t detach_state;
} velk_thread_attr_t;

typedef void (*velk_thread_entry_t)(void* arg);

int velk_thread_create(velk_thread_t* id, const velk_thread_attr_t* attr, velk_thread_entry_t entry,
                       void* arg);
int velk_thread_join(velk_thread_t id, int* status);
void velk_thread_exit(int status) __attribute__((noreturn));
velk_thread_t velk_thread_get_id(void);
int velk_thread_get_priority(velk_thread_t id);
int velk_thread_attr_get(velk_thread_t id, velk_thread_attr_t* attr);

/* One thread-local module: four 32-bit words, in this order. */
typedef struct velk_tls_info {
  uint32_t module_id;
  uint32_t tls_start;
  uint32_t tls_data_end;
  uint32_t tls_end;
} velk_tls_info;

/* The calling thread's block for the module, made on first request. Never fails. Safe in
 * a signal handler of the image's (no lock waited for, no allocator entered). */
void* velk_thread_get_tls_base(const velk_tls_info* info);

/* The module is gone: the calling thread's block of it is freed now, every other
 * thread's at that thread's next velk_thread_get_tls_base outside a signal handler or
 * at its end. The module's identifier must not be asked for again. */
void velk_tls_module_release(uint32_t module_id);

/* Recursive mutex. */
typedef struct velk_rmutex2 {
  uint32_t words[8];
} velk_rmutex2_t;

void velk_rmutex2_init(velk_rmutex2_t* mutex);
void velk_rmutex_lock(velk_rmutex2_t* mutex);
void velk_rmutex_unlock(velk_rmutex2_t* mutex);

/* 32-bit signal objects. */
typedef uint32_t velk_signal_t;
typedef velk_signal_t velk_anysignal_t;

void velk_signal_init(velk_signal_t* signal);
uint32_t velk_anysignal_set(velk_anysignal_t* signal, uint32_t mask);
uint32_t velk_signal_wait(velk_signal_t* signal, uint32_t mask, int option);

/* One-shot timers that set signal bits on expiry. */
typedef struct velk_timer_attr {
  uint64_t duration_us;
  uint32_t type;
} velk_timer_attr_t;

typedef uint32_t velk_timer_t;

#define VELK_TIMER_MIN_DURATION_US 100u

void velk_timer_attr_init(velk_timer_attr_t* attr);
void velk_timer_attr_set_duration(velk_timer_attr_t* attr, uint64_t duration_us);
int velk_timer_create(velk_timer_t* timer, const velk_timer_attr_t* attr, velk_anysignal_t* signal,
                      uint32_t mask);
int velk_timer_delete(velk_timer_t timer);

/* Always-on counter at 19.2 MHz. */
uint64_t velk_sysclock_get_hw_ticks(void);

/* Kernel mailboxes carrying 64-bit words; identifier 0 means none. */
typedef uint64_t velk_mailbox_t;

velk_mailbox_t velk_mailbox_create(const char* name, int option);
int velk_mailbox_send(velk_mailbox_t id, int option, uint64_t word);
int velk_mailbox_receive(velk_mailbox_t id, int option, uint64_t* word);
int velk_mailbox_delete(velk_mailbox_t id);

/* Memory and cache services. */
int velk_system_config_get(uint32_t id, uint32_t* value);
int velk_mem_map_static_query(velk_addr_t* va, uint64_t pa, velk_size_t size,
                              uint32_t cache_attribute, uint32_t permission);
int velk_mem_l2cache_line_lock(velk_addr_t addr, velk_size_t size);
int velk_mem_l2cache_line_unlock(velk_addr_t addr, velk_size_t size);
uint64_t velk_lookup_physaddr_64(velk_addr_t va);

/* Matrix unit. */
int velk_kuvo_lock(void);
int velk_kuvo_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
