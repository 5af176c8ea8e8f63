// Pieces the KESM client and the compute-resource client share: the driver object, the
// time-out thread that cancels a waiting request, and the KESM page-layout walk. None of
// these is exported from the image.
#ifndef RAVLO_KESM_MGR_CLIENT_INTERNAL_H
#define RAVLO_KESM_MGR_CLIENT_INTERNAL_H

#include <stdint.h>

#include "compute_resource.h"
#include "kesm_mgr.h"
#include "velk.h"

#define RAVLO_KESM_CLIENT_PRIVATE __attribute__((visibility("hidden")))

#define RAVLO_KESM_CLIENT_LOG_FILE "ravlo_kesm_mgr_client"

// Time-outs below this many microseconds never wait.
#define RAVLO_KESM_MIN_WAIT_US 100u
#define RAVLO_KESM_TIMEOUT_STACK_SIZE 4096u

// Signal bits of a time-out thread: the requester's answer arrived, the timer expired.
#define RAVLO_KESM_SIG_ANSWERED 1u
#define RAVLO_KESM_SIG_TIMER 2u

// What the time-out thread reports as it ends.
#define RAVLO_KESM_TIMEOUT_ANSWERED 1u
#define RAVLO_KESM_TIMEOUT_CANCELLED 2u

#ifdef __cplusplus
#include "service_locks.h"

// A pointer as one driver argument word.
inline velk_rimo_arg_t word_of(const void* pointer) { return reinterpret_cast<velk_rimo_arg_t>(pointer); }

// The exported spin word ravlo_kesm_spinlock: serialises the driver open and the start of
// the release listener. Taken before kesm_manager_lock (the open calls the manager under it).
extern SpinWordLock kesm_client_lock RAVLO_KESM_CLIENT_PRIVATE;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Argument block of one time-out thread; the thread gets the address of mailboxId.
typedef struct ravlo_kesm_th_arg {
  uint64_t mailboxId;
  velk_anysignal_t sig;
  uint64_t timeStamp;
  uint32_t timeout_us;
  uint32_t returnVal;
  uint32_t bComputeResource;
} ravlo_kesm_th_arg_t;

// One heap allocation per waiting request: the thread's stack, then its arguments.
typedef struct ravlo_kesm_timeout_block {
  unsigned char stack[RAVLO_KESM_TIMEOUT_STACK_SIZE];
  ravlo_kesm_th_arg_t arg;
} ravlo_kesm_timeout_block_t;

// The client's driver object; null until an open succeeds, then never changed. Stored once
// under kesm_client_lock with a release store, read without a lock with acquire loads.
extern velk_rimo_obj_t* kesmMgrRimo RAVLO_KESM_CLIENT_PRIVATE;

// RIMO_kesmMgr_invocation with client handle 0 and the client's driver object.
int ravlo_kesm_driver_call(int method, velk_rimo_arg_t a1, velk_rimo_arg_t a2,
                           velk_rimo_arg_t a3, velk_rimo_arg_t a4, velk_rimo_arg_t a5,
                           velk_rimo_arg_t a6, velk_rimo_arg_t a7) RAVLO_KESM_CLIENT_PRIVATE;

// Priority of the calling thread, as the manager expects it.
int ravlo_kesm_caller_priority(void) RAVLO_KESM_CLIENT_PRIVATE;

// Microseconds from stamp to now on the 19.2 MHz counter; a counter that wrapped between
// the two reads still gives the true distance.
uint64_t ravlo_kesm_elapsed_us(uint64_t now, uint64_t stamp) RAVLO_KESM_CLIENT_PRIVATE;

// Fills arg and starts the "KESM_TIMEOUT" thread on the block's stack at the given priority.
// Returns velk_thread_create's result.
int ravlo_kesm_timeout_start(ravlo_kesm_timeout_block_t* block, uint64_t mailboxId,
                             uint64_t timeStamp, uint32_t timeout_us, uint32_t bComputeResource,
                             uint16_t detach_state, int priority,
                             velk_thread_t* thread) RAVLO_KESM_CLIENT_PRIVATE;

// One waiting request as the requester sees it: how its time-out thread starts, what is
// logged when the wait cannot start, and how the requester cancels and collects its answer.
typedef struct ravlo_kesm_wait {
  uint64_t mailboxId;
  uint64_t timeStamp;
  uint32_t timeout_us;
  uint32_t bComputeResource;
  uint16_t detach_state;
  int priority;
  const char* noBlockText;   // logged when the time-out block cannot be allocated; null: nothing
  const char* noThreadText;  // logged when the time-out thread cannot start
  // The requester's cancel, when the wait cannot start; it collects a grant that raced with it.
  void (*cancel)(void* ctx);
  // The answer word arrived: take it and tell the manager the wait is done.
  void (*collect)(void* ctx, uint64_t word);
  void* ctx;
} ravlo_kesm_wait_t;

// Runs one wait: allocates the time-out block, starts the thread (cancelling on failure),
// receives the answer, collects it, signals the thread, joins it and frees the block.
// Returns -1 when the wait could not start (cancel has run), else 0 with *received set to
// velk_mailbox_receive's result.
int ravlo_kesm_timeout_wait(const ravlo_kesm_wait_t* wait, int* received) RAVLO_KESM_CLIENT_PRIVATE;

// A wait for a grant on mailboxId, stamped before the request, without cancel and collect.
// A compute-resource wait (bComputeResource 1) joins its time-out thread and logs nothing
// of its own when the block cannot be allocated; a KESM block request's thread is detached
// and that failure is logged.
ravlo_kesm_wait_t ravlo_kesm_grant_wait(uint64_t mailboxId, uint64_t timeStamp, uint32_t timeout_us,
                                        int priority,
                                        uint32_t bComputeResource) RAVLO_KESM_CLIENT_PRIVATE;

// Body of the time-out thread; arg points to the mailboxId of a ravlo_kesm_th_arg_t.
void kesm_timeout_entry(void* arg) RAVLO_KESM_CLIENT_PRIVATE;

// Page layout of the block [addr, addr + size). With end_rule the block may end in a page
// that reaches beyond it; that part is reported as the remainder entry instead.
void ravlo_kesm_fill_layout(compute_res_kesm_page_t* layout, uint32_t addr, uint32_t size,
                            int end_rule) RAVLO_KESM_CLIENT_PRIVATE;

#ifdef __cplusplus
}
#endif

#endif
