// Client side of the KESM manager for plain blocks: the driver open shared by every client
// call, the PYX_ block calls, and the time-out thread that cancels a waiting request.
#include <stdlib.h>

#include "ravlo_kesm_mgr_client_internal.h"
#include "ravlo_kesm_mgr_client_log.h"
#include "program_threads.h"

extern "C" {

// Written only by kesmMgr_rimo_init in this file, once, with a release store after the open; every
// reader here goes through published_driver's acquire load.
velk_rimo_obj_t* kesmMgrRimo = nullptr;  // see the header: no lock for readers
uint32_t ravlo_kesm_spinlock = 0;        // the word of kesm_client_lock

}  // extern "C"

// Serialises only the driver open in kesmMgr_rimo_init; block requests and releases reach the
// manager without it, and the manager takes its own lock for each call.
constinit SpinWordLock kesm_client_lock(&ravlo_kesm_spinlock);

namespace {

// Pairs with the release store in kesmMgr_rimo_init, so a thread that sees the pointer also sees
// the object the manager filled in.
velk_rimo_obj_t* published_driver() { return __atomic_load_n(&kesmMgrRimo, __ATOMIC_ACQUIRE); }

// Requests a block without waiting (method 258); null unless granted.
void* request_block_now(unsigned int size, unsigned int single_page_flag) {
  // The manager writes the granted VA here through the a3 word; any non-zero result, for example
  // KESMMGR_E_CANNOT_GRANT (7), turns into a null return whatever va holds.
  uint32_t va = 0;
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_ALLOC, size, single_page_flag,
                                      word_of(&va), static_cast<velk_rimo_arg_t>(
                                                        ravlo_kesm_caller_priority()),
                                      0, 0, 0);
  if (result != 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(va));
}

// Null outputs are skipped, so callers may pass any of them as null.
void zero_outputs(unsigned int* a, unsigned int* b, unsigned int* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}

// The time-out thread's cancel names the wait by its mailbox only, so a wait that the
// manager has already granted is left for the requester to retire.
void cancel_from_timeout_thread(ravlo_kesm_th_arg_t* arg) {
  // Only the mailbox word is given; the VA, context and size outputs go as 0.
  int method = arg->bComputeResource ? KESMMGR_METHOD_ACQUIRE_CANCEL : KESMMGR_METHOD_KESM_WAIT_CANCEL;
  ravlo_kesm_driver_call(method, word_of(&arg->mailboxId), 0, 0, 0, 0, 0, 0);
}

}  // namespace

extern "C" {

// Uses client handle 0, passes 0 for a8 and a9, and returns the manager's result code unchanged.
int ravlo_kesm_driver_call(int method, velk_rimo_arg_t a1, velk_rimo_arg_t a2, velk_rimo_arg_t a3,
                           velk_rimo_arg_t a4, velk_rimo_arg_t a5, velk_rimo_arg_t a6,
                           velk_rimo_arg_t a7) {
  return RIMO_kesmMgr_invocation(0, published_driver(), method, a1, a2, a3, a4, a5, a6, a7, 0, 0);
}

// The calling thread's own priority, sent as the prio argument so the manager can rank this
// request against others.
int ravlo_kesm_caller_priority(void) { return velk_thread_get_priority(velk_thread_get_id()); }

uint64_t ravlo_kesm_elapsed_us(uint64_t now, uint64_t stamp) {
  // Modular difference: equal reads are no time at all, and a wrap between the reads still
  // gives the true distance.
  uint64_t ticks = now - stamp;
  // Converts 19.2 MHz ticks to microseconds: for example, 1920 ticks give 19200 / 192 = 100 us.
  return ticks * 10u / 192u;
}

int ravlo_kesm_timeout_start(ravlo_kesm_timeout_block_t* block, uint64_t mailboxId,
                             uint64_t timeStamp, uint32_t timeout_us, uint32_t bComputeResource,
                             uint16_t detach_state, int priority, velk_thread_t* thread) {
  // Filled before the thread is created because the thread reads these fields as soon as it
  // starts; the signal must exist before either side can set it.
  ravlo_kesm_th_arg_t* arg = &block->arg;
  arg->mailboxId = mailboxId;
  arg->timeStamp = timeStamp;
  arg->timeout_us = timeout_us;
  arg->returnVal = 0;
  arg->bComputeResource = bComputeResource;
  velk_signal_init(&arg->sig);

  // Zero-filled so every field not set below is 0; the copy includes the name's terminator, which
  // sizeof kName counts.
  velk_thread_attr_t attr = {};
  static const char kName[] = "KESM_TIMEOUT";
  static_assert(sizeof kName <= sizeof attr.name, "thread name fits");
  for (size_t i = 0; i < sizeof kName; ++i) attr.name[i] = kName[i];
  attr.tcb_partition = 0;
  attr.stid = 0;
  // Only the low 16 bits of the caller's priority are kept: priority 200 stays 200.
  attr.priority = static_cast<uint32_t>(priority) & 0xFFFFu;
  attr.autostack = 0;
  attr.group_id = 0;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = RAVLO_KESM_TIMEOUT_STACK_SIZE;
  // The stack lies inside the heap block, so the block must outlive the thread;
  // ravlo_kesm_timeout_wait joins before freeing it.
  attr.stack_addr = block->stack;
  attr.detach_state = detach_state;
  // The entry receives &arg->mailboxId, which kesm_timeout_entry turns back into the argument
  // record.
  return velk_thread_create(thread, &attr, kesm_timeout_entry, &arg->mailboxId);
}

int ravlo_kesm_timeout_wait(const ravlo_kesm_wait_t* wait, int* received) {
  // When the block or the thread cannot be had, the queued request is cancelled so it does not
  // stay in the manager's wait queue, and -1 is answered.
  auto* block = static_cast<ravlo_kesm_timeout_block_t*>(malloc(sizeof(ravlo_kesm_timeout_block_t)));
  if (block == nullptr) {
    if (wait->noBlockText != nullptr) KESM_CLIENT_LOG(PYX_LOG_ERROR, wait->noBlockText);
    wait->cancel(wait->ctx);
    return -1;
  }
  velk_thread_t timeout_thread = 0;
  if (ravlo_kesm_timeout_start(block, wait->mailboxId, wait->timeStamp, wait->timeout_us,
                               wait->bComputeResource, wait->detach_state, wait->priority,
                               &timeout_thread) != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, wait->noThreadText);
    wait->cancel(wait->ctx);
    free(block);
    return -1;
  }

  uint64_t word = 0;
  *received = velk_mailbox_receive(wait->mailboxId, 0, &word);
  // On a received grant, collect stores the word and answers the manager, then the ANSWERED bit
  // stops the time-out thread early. On a failed receive nothing is set, so the join below waits
  // for the timer path. The function answers 0 either way; the caller reads *received.
  if (*received == 0) {
    wait->collect(wait->ctx, word);
    velk_anysignal_set(&block->arg.sig, RAVLO_KESM_SIG_ANSWERED);
  }
  // The thread runs on the block's stack: free it only after the thread has ended.
  velk_thread_join(timeout_thread, nullptr);
  free(block);
  return 0;
}

// A compute-resource wait gets no heap-failure text, so that failure is not logged for it; the
// cancel, collect and ctx fields stay zero for the caller to fill.
ravlo_kesm_wait_t ravlo_kesm_grant_wait(uint64_t mailboxId, uint64_t timeStamp, uint32_t timeout_us,
                                        int priority, uint32_t bComputeResource) {
  ravlo_kesm_wait_t wait = {};
  wait.mailboxId = mailboxId;
  wait.timeStamp = timeStamp;
  wait.timeout_us = timeout_us;
  wait.bComputeResource = bComputeResource;
  wait.detach_state = bComputeResource != 0 ? 0 : 1;
  wait.priority = priority;
  wait.noBlockText =
      bComputeResource != 0 ? nullptr : "PYX_request_async_KESM: Failed to allocate from heap for timeout";
  wait.noThreadText = "PYX_request_async_KESM: failed to create timer thread";
  return wait;
}

// Computes the time left from the requester's stamp. Time already spent, or a timer that cannot be
// made, cancels at once. Otherwise it waits for the timer or for the requester's ANSWERED bit.
void kesm_timeout_entry(void* mailbox_field) {
  sys_platform_thread();
  // mailboxId is the first member, so its address is the block's.
  ravlo_kesm_th_arg_t* arg = static_cast<ravlo_kesm_th_arg_t*>(mailbox_field);
  const bool compute = arg->bComputeResource != 0;

  velk_timer_attr_t timer_attr;
  velk_timer_attr_init(&timer_attr);
  // For example, a 1000 us time-out stamped 9600 ticks ago has 500 us elapsed, so the timer runs
  // for the remaining 500 us.
  uint64_t elapsed_us = ravlo_kesm_elapsed_us(velk_sysclock_get_hw_ticks(), arg->timeStamp);
  if (arg->timeout_us <= elapsed_us) {
    cancel_from_timeout_thread(arg);
    arg->returnVal = RAVLO_KESM_TIMEOUT_CANCELLED;
    velk_thread_exit(0);
  }

  velk_timer_attr_set_duration(&timer_attr, arg->timeout_us - elapsed_us);
  velk_timer_t timer = 0;
  if (velk_timer_create(&timer, &timer_attr, &arg->sig, RAVLO_KESM_SIG_TIMER) != 0) {
    if (compute) {
      KESM_CLIENT_LOG(PYX_LOG_ERROR, "Compute resource acquire: failed to create a timer instance");
    } else {
      KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_request_async_KESM: failed to create a timer instance");
    }
    cancel_from_timeout_thread(arg);
    arg->returnVal = RAVLO_KESM_TIMEOUT_CANCELLED;
    velk_thread_exit(0);
  }

  uint32_t bits =
      velk_signal_wait(&arg->sig, RAVLO_KESM_SIG_ANSWERED | RAVLO_KESM_SIG_TIMER, 0);
  // The timer bit is tested first, so when both bits are set the cancel is still sent.
  if (bits & RAVLO_KESM_SIG_TIMER) {
    if (compute) {
      KESM_CLIENT_LOG(PYX_LOG_HIGH, "Compute resource acquire: timeout triggered");
    } else {
      KESM_CLIENT_LOG(PYX_LOG_HIGH, "PYX_request_async_KESM: timeout triggered");
    }
    cancel_from_timeout_thread(arg);
    arg->returnVal = RAVLO_KESM_TIMEOUT_CANCELLED;
  } else {
    arg->returnVal = RAVLO_KESM_TIMEOUT_ANSWERED;
  }
  // Reached only after a successful timer creation; both earlier exits have no timer to delete.
  velk_timer_delete(timer);
  velk_thread_exit(0);
}

int kesmMgr_rimo_init(void) {
  // Checked once without the lock and again under it, so at most one thread opens the driver. A
  // failed open leaves the pointer null, and the next call tries again.
  if (published_driver() != nullptr) return 0;
  ScopedLock<SpinWordLock> hold(kesm_client_lock);
  if (published_driver() != nullptr) return 0;
  // The manager writes the object byte by byte; publish it whole so that the lock-free
  // read above never sees half a pointer.
  velk_rimo_obj_t* opened = nullptr;
  // The open passes a null object; the manager writes the new object's pointer through a1. The
  // return value is not used, only whether opened was written.
  RIMO_kesmMgr_invocation(0, nullptr, KESMMGR_METHOD_OPEN, word_of(&opened), 0, 0, 0, 0, 0, 0,
                          0, 0);
  if (opened == nullptr) return -1;
  __atomic_store_n(&kesmMgrRimo, opened, __ATOMIC_RELEASE);
  return 0;
}

void* PYX_request_KESM(unsigned int size, unsigned int single_page_flag) {
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_request_KESM: driver open failed");
    return nullptr;
  }
  return request_block_now(size, single_page_flag);
}

void* PYX_request_async_KESM(unsigned int size, unsigned int single_page_flag,
                             unsigned int timeout_us) {
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_request_async_KESM: driver open failed");
    return nullptr;
  }
  // Time-outs below RAVLO_KESM_MIN_WAIT_US are not queued; the request is made without waiting.
  if (timeout_us < RAVLO_KESM_MIN_WAIT_US) return request_block_now(size, single_page_flag);

  uint32_t va = 0;
  uint64_t mailbox = 0;
  const int priority = ravlo_kesm_caller_priority();
  // Stamped before the request: the request and the thread start count against the time-out.
  const uint64_t stamp = velk_sysclock_get_hw_ticks();
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_ALLOC_WAIT, size, single_page_flag,
                                      word_of(&va), word_of(&mailbox),
                                      static_cast<velk_rimo_arg_t>(priority), 0, 0);
  // A non-zero va is an immediate grant with nothing to wait for. Otherwise the request was queued
  // only if the manager wrote a mailbox id.
  if (va != 0) return reinterpret_cast<void*>(static_cast<uintptr_t>(va));
  if (mailbox == 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR,
                    "PYX_request_async_KESM: SRM driver didn't return a mailboxId, return = %d",
                    result);
    return nullptr;
  }

  // The requester's cancel collects a grant that raced with it into va.
  struct Outputs {
    uint64_t mailbox;
    uint32_t va;
  } out = {mailbox, 0};
  ravlo_kesm_wait_t wait = ravlo_kesm_grant_wait(mailbox, stamp, timeout_us, priority, 0);
  wait.cancel = [](void* ctx) {
    auto* o = static_cast<Outputs*>(ctx);
    ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_WAIT_CANCEL, word_of(&o->mailbox), word_of(&o->va),
                           0, 0, 0, 0, 0);
  };
  wait.collect = [](void* ctx, uint64_t word) {
    auto* o = static_cast<Outputs*>(ctx);
    o->va = static_cast<uint32_t>(word);
    // The 64-bit mailbox id is split into low and high 32-bit argument words.
    ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_WAIT_DONE, static_cast<uint32_t>(o->mailbox),
                           static_cast<uint32_t>(o->mailbox >> 32), 0, 0, 0, 0, 0);
  };
  wait.ctx = &out;
  int received = 0;
  ravlo_kesm_timeout_wait(&wait, &received);
  // The wait's own result is not checked; out.va stays 0 unless collect or the cancel wrote a
  // granted VA.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(out.va));
}

int PYX_release_KESM(void* pVA) {
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_release_KESM: driver open failed");
    return -1;
  }
  // The manager's code is answered as it is, for example KESMMGR_E_NOT_FOUND (4) for an unknown
  // block; -1 means only that the driver open failed.
  return ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_FREE, word_of(pVA), 0, 0, 0, 0, 0, 0);
}

int PYX_query_total_KESM(unsigned int* page_size, unsigned int* page_count) {
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_query_total_KESM: driver open failed");
    zero_outputs(page_size, page_count, nullptr);
    return -1;
  }
  // The outputs go as pointer words. A manager failure answers -2 with the outputs zeroed; the
  // query itself reports success as 0.
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_TOTAL, word_of(page_size),
                                      word_of(page_count), 0, 0, 0, 0, 0);
  if (result != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_query_total_KESM: query failed %d", result);
    zero_outputs(page_size, page_count, nullptr);
    return -2;
  }
  return 0;
}

int PYX_query_avail_KESM(unsigned int* avail_block_size, unsigned int* max_page_size,
                         unsigned int* num_pages) {
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_query_avail_KESM: driver open failed");
    zero_outputs(avail_block_size, max_page_size, num_pages);
    return -1;
  }
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_KESM_AVAIL, word_of(avail_block_size),
                                      word_of(max_page_size), word_of(num_pages), 0, 0, 0, 0);
  if (result != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_query_avail_KESM: query failed %d", result);
    zero_outputs(avail_block_size, max_page_size, num_pages);
    return -2;
  }
  return 0;
}

}  // extern "C"
