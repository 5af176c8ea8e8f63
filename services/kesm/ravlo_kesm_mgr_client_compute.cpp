// Compute-resource client: acquires and releases contexts through the manager, keeps the
// release callbacks and matrix-unit permissions of its contexts, runs the release listener
// and answers KESM queries with page layouts.
#include <stdlib.h>

#include "ravlo_kesm_mgr_client_internal.h"
#include "ravlo_kesm_mgr_client_log.h"
#include "program_threads.h"

#define RAVLO_KESM_CLIENT_TABLE_SIZE 8

typedef struct ravlo_kesm_callback_entry {
  int32_t contextId;  // 0: free
  void* clientCtx;
  releaseCb callbackFunc;
} ravlo_kesm_callback_entry_t;

typedef struct ravlo_kesm_kuvo_enable_entry {
  int32_t contextId;  // 0: free
  uint8_t bAcquireEnabled;
} ravlo_kesm_kuvo_enable_entry_t;

namespace {

// Guards both tables; held only for a few loads and stores, so the listener never sees an
// entry half written, and a callback whose entry has been cleared never starts.
uint32_t table_lock_word = 0;
constinit SpinWordLock table_lock(&table_lock_word);

ravlo_kesm_callback_entry_t callback_table[RAVLO_KESM_CLIENT_TABLE_SIZE] GUARDED_BY(table_lock);
ravlo_kesm_kuvo_enable_entry_t kuvo_enable_table[RAVLO_KESM_CLIENT_TABLE_SIZE]
    GUARDED_BY(table_lock);

// Set and cleared under kesm_client_lock; also read without it, by acquire loads (a set
// flag means the listener is started or starting).
uint8_t callbackListenerActiveFlag GUARDED_BY(kesm_client_lock) = 0;
// Written once, before the listener starts, by the one caller that starts it; the listener
// reads it through its start argument.
uint64_t callback_mailboxId = 0;
// The listener's stack: no lock, only the listener touches it.
alignas(16) unsigned char stack_callback[RAVLO_KESM_TIMEOUT_STACK_SIZE];

const char kListenerName[] = "COMPUTE_RES_CALLBACK_LISTENER";

template <typename Entry>
Entry* find_entry(Entry (&table)[RAVLO_KESM_CLIENT_TABLE_SIZE], int32_t contextId) {
  for (Entry& entry : table) {
    if (entry.contextId == contextId) return &entry;
  }
  return nullptr;
}

void register_context(uint32_t contextId, const compute_res_attr_t& request) {
  const int32_t id = static_cast<int32_t>(contextId);
  ScopedLock<SpinWordLock> hold(table_lock);
  // The identifier was just granted, so entries that still carry it belong to a context
  // that was given back without clearing them (a cached release of a context that is not
  // cacheable ends it for good): they must not stand in front of the new owner's.
  while (auto* stale = find_entry(callback_table, id)) *stale = ravlo_kesm_callback_entry_t{};
  while (auto* stale = find_entry(kuvo_enable_table, id)) *stale = ravlo_kesm_kuvo_enable_entry_t{};
  if (request.attr.releaseCallback != nullptr) {
    if (auto* entry = find_entry(callback_table, 0)) {
      entry->clientCtx = request.attr.clientCtx;
      entry->callbackFunc = request.attr.releaseCallback;
      entry->contextId = id;
    }
  }
  if (request.attr.bKUVO != 0) {
    if (auto* entry = find_entry(kuvo_enable_table, 0)) {
      entry->bAcquireEnabled = request.attr.bCacheable == 0 ? 1 : 0;
      entry->contextId = id;
    }
  }
}

void set_kuvo_enabled(uint32_t contextId, uint8_t enabled) {
  ScopedLock<SpinWordLock> hold(table_lock);
  if (auto* entry = find_entry(kuvo_enable_table, static_cast<int32_t>(contextId))) {
    entry->bAcquireEnabled = enabled;
  }
}

void compute_res_callback_entry(void* mailbox_field) {
  sys_platform_thread();
  const uint64_t mailbox = *static_cast<const uint64_t*>(mailbox_field);
  for (;;) {
    uint64_t word = 0;
    if (velk_mailbox_receive(mailbox, 0, &word) != 0) return;
    const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(word));

    ravlo_kesm_callback_entry_t entry = {};
    {
      ScopedLock<SpinWordLock> hold(table_lock);
      // Id 0 would match a free entry, which has no callback.
      if (auto* found = id != 0 ? find_entry(callback_table, id) : nullptr) entry = *found;
    }
    // Runs without any lock of ours: the callback commonly asks the application to release
    // the context and waits for it, and that release must not wait for the callback.
    if (entry.callbackFunc != nullptr) {
      entry.callbackFunc(static_cast<unsigned int>(id), entry.clientCtx);
    }
  }
}

// Starts the listener; 0, or -1 with nothing running.
int start_release_listener() {
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_RELEASE_MAILBOX, word_of(&callback_mailboxId),
                                      0, 0, 0, 0, 0, 0);
  if (result != 0 || callback_mailboxId == 0) return -1;

  velk_thread_attr_t attr = {};
  // The name field keeps the first 15 characters and a terminator.
  for (size_t i = 0; i + 1 < sizeof attr.name && kListenerName[i] != '\0'; ++i) {
    attr.name[i] = kListenerName[i];
  }
  attr.tcb_partition = 0;
  attr.stid = 0;
  attr.priority = static_cast<uint32_t>(ravlo_kesm_caller_priority()) & 0xFFFFu;
  attr.autostack = 0;
  attr.group_id = 0;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = sizeof stack_callback;
  attr.stack_addr = stack_callback;
  attr.detach_state = 0;
  velk_thread_t listener = 0;
  if (velk_thread_create(&listener, &attr, compute_res_callback_entry, &callback_mailboxId) != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "Failed to create callback listener thread");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int compute_resource_attr_set_release_callback(compute_res_attr_t* res_info,
                                               releaseCb release_callback, void* client_context) {
  if (res_info == nullptr) return -1;
  if (__atomic_load_n(&callbackListenerActiveFlag, __ATOMIC_ACQUIRE) == 0) {
    if (kesmMgr_rimo_init() != 0) return -1;
    bool start_here = false;
    {
      ScopedLock<SpinWordLock> hold(kesm_client_lock);
      if (callbackListenerActiveFlag == 0) {
        __atomic_store_n(&callbackListenerActiveFlag, 1, __ATOMIC_RELEASE);
        start_here = true;
      }
    }
    if (start_here && start_release_listener() != 0) {
      ScopedLock<SpinWordLock> hold(kesm_client_lock);
      __atomic_store_n(&callbackListenerActiveFlag, 0, __ATOMIC_RELEASE);
      return -1;
    }
  }
  res_info->attr.clientCtx = client_context;
  res_info->attr.releaseCallback = release_callback;
  return 0;
}

unsigned int compute_resource_acquire(compute_res_attr_t* res_info, unsigned int timeout_us) {
  if (compute_resource_validate_attr(res_info) != 0) return 0;

  uint32_t va = 0;
  uint32_t contextId = 0;
  uint32_t size = 0;
  uint64_t mailbox = 0;

  // Outcome of the request: whether the context (if any) gets registered.
  bool register_it = false;
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_compute_res_acquire: driver open failed");
  } else if (timeout_us < RAVLO_KESM_MIN_WAIT_US) {
    // A request that may not wait asks at the most urgent priority.
    ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE, res_info->attr.ver, word_of(res_info),
                           word_of(&va), 0, word_of(&contextId), 0, word_of(&size));
    register_it = true;
  } else {
    const int priority = ravlo_kesm_caller_priority();
    const uint64_t stamp = velk_sysclock_get_hw_ticks();
    int result = ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE, res_info->attr.ver,
                                        word_of(res_info), word_of(&va), word_of(&mailbox),
                                        word_of(&contextId),
                                        static_cast<velk_rimo_arg_t>(priority), word_of(&size));
    if (result != KESMMGR_QUEUED) {
      if (result != 0) KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_compute_res_acquire failed: %d", result);
      register_it = true;
    } else if (contextId != 0) {
      register_it = true;
    } else if (mailbox == 0) {
      KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_compute_res_acquire failed: no context id");
    } else {
      // The cancel collects a grant that raced with it into the outputs.
      struct Outputs {
        uint64_t mailbox;
        uint32_t* va;
        uint32_t* contextId;
        uint32_t* size;
      } out = {mailbox, &va, &contextId, &size};
      ravlo_kesm_wait_t wait = ravlo_kesm_grant_wait(mailbox, stamp, timeout_us, priority, 1);
      wait.cancel = [](void* ctx) {
        auto* o = static_cast<Outputs*>(ctx);
        ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_CANCEL, word_of(&o->mailbox), word_of(o->va),
                               word_of(o->contextId), word_of(o->size), 0, 0, 0);
      };
      wait.collect = [](void* ctx, uint64_t word) {
        auto* o = static_cast<Outputs*>(ctx);
        *o->va = static_cast<uint32_t>(word);
        *o->contextId = static_cast<uint32_t>(word >> 32);
        ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_DONE, static_cast<uint32_t>(o->mailbox),
                               static_cast<uint32_t>(o->mailbox >> 32), word_of(o->size), 0, 0, 0,
                               0);
      };
      wait.ctx = &out;
      int received = 0;
      // A wait that could not start registers nothing, even a grant its cancel collected.
      if (ravlo_kesm_timeout_wait(&wait, &received) == 0) register_it = true;
    }
  }

  if (register_it && contextId != 0) register_context(contextId, *res_info);
  res_info->attr.pKesm = reinterpret_cast<void*>(static_cast<uintptr_t>(va));
  res_info->attr.outKesmSize = size;
  return contextId;
}

int compute_resource_acquire_cached(unsigned int contextId, unsigned int timeout_us) {
  if (contextId == 0) return -1;
  if (kesmMgr_rimo_init() != 0) {
    KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_compute_res_acquire_cached: driver open failed");
    return -2;
  }
  const int priority = ravlo_kesm_caller_priority();
  uint32_t enableId = contextId;
  int result;
  if (timeout_us < RAVLO_KESM_MIN_WAIT_US) {
    result = ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_CACHED, contextId,
                                    static_cast<velk_rimo_arg_t>(priority), 0, 0, 0, 0, 0);
  } else {
    uint64_t mailbox = 0;
    const uint64_t stamp = velk_sysclock_get_hw_ticks();
    result = ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_CACHED, contextId,
                                    static_cast<velk_rimo_arg_t>(priority), word_of(&mailbox), 0,
                                    0, 0, 0);
    if (result != 0 && result != KESMMGR_QUEUED) {
      KESM_CLIENT_LOG(PYX_LOG_ERROR, "PYX_compute_res_acquire_cached failed: %d", result);
    } else if (result == KESMMGR_QUEUED && mailbox != 0) {
      struct Outputs {
        uint64_t mailbox;
        uint32_t* enableId;
      } out = {mailbox, &enableId};
      ravlo_kesm_wait_t wait = ravlo_kesm_grant_wait(mailbox, stamp, timeout_us, priority, 1);
      wait.cancel = [](void* ctx) {
        auto* o = static_cast<Outputs*>(ctx);
        ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_CANCEL, word_of(&o->mailbox), 0, 0, 0, 0, 0,
                               0);
      };
      wait.collect = [](void* ctx, uint64_t word) {
        auto* o = static_cast<Outputs*>(ctx);
        *o->enableId = static_cast<uint32_t>(word >> 32);
        uint32_t scratch = 0;
        ravlo_kesm_driver_call(KESMMGR_METHOD_ACQUIRE_DONE, static_cast<uint32_t>(o->mailbox),
                               static_cast<uint32_t>(o->mailbox >> 32), word_of(&scratch), 0, 0,
                               0, 0);
      };
      wait.ctx = &out;
      if (ravlo_kesm_timeout_wait(&wait, &result) != 0) return KESMMGR_QUEUED;
    }
  }
  // Only a grant enables the matrix unit: after a refusal or a wait that ended without
  // its word the context does not hold it.
  if (result == 0) set_kuvo_enabled(enableId, 1);
  return result;
}

int compute_resource_release(unsigned int context_id) {
  // The entries go first, whatever the manager answers: the manager hands the identifier
  // out again at once (to a waiter served inside this very release, or to another thread's
  // next grant), and the new owner's entries must not be the ones cleared. Once they are
  // gone no callback starts for this context; one already running is not waited for, since
  // it may itself be waiting for this release.
  const int32_t id = static_cast<int32_t>(context_id);
  if (id != 0) {
    ScopedLock<SpinWordLock> hold(table_lock);
    if (auto* entry = find_entry(callback_table, id)) *entry = ravlo_kesm_callback_entry_t{};
    if (auto* entry = find_entry(kuvo_enable_table, id)) *entry = ravlo_kesm_kuvo_enable_entry_t{};
  }
  if (kesmMgr_rimo_init() != 0) return -1;
  return ravlo_kesm_driver_call(KESMMGR_METHOD_RELEASE, context_id, 0, 0, 0, 0, 0, 0);
}

int compute_resource_release_cached(unsigned int context_id) {
  if (kesmMgr_rimo_init() != 0) return 0;
  int result = ravlo_kesm_driver_call(KESMMGR_METHOD_RELEASE_CACHED, context_id, 0, 0, 0, 0, 0, 0);
  if (result != 0) return result;
  set_kuvo_enabled(context_id, 0);
  return 0;
}

int compute_resource_check_release_request(unsigned int context_id) {
  if (kesmMgr_rimo_init() != 0) return -1;
  return ravlo_kesm_driver_call(KESMMGR_METHOD_CHECK_RELEASE, context_id, 0, 0, 0, 0, 0, 0);
}

int compute_resource_kuvo_lock(unsigned int context_id) {
  bool enabled = false;
  {
    ScopedLock<SpinWordLock> hold(table_lock);
    for (const auto& entry : kuvo_enable_table) {
      if (entry.contextId == static_cast<int32_t>(context_id) && entry.bAcquireEnabled != 0) {
        enabled = true;
        break;
      }
    }
  }
  if (!enabled) return 1;
  return velk_kuvo_lock();
}

int compute_resource_kuvo_unlock(unsigned int /*context_id*/) { return velk_kuvo_unlock(); }

int compute_resource_query_KESM(unsigned int application_id, unsigned int* total_block_size,
                                compute_res_kesm_page_t* total_block_layout,
                                unsigned int* avail_block_size,
                                compute_res_kesm_page_t* avail_block_layout) {
  uint32_t total_size = 0;
  uint32_t total_addr = 0;
  uint32_t free_addr = 0;
  // A free layout needs the free size even when the caller did not ask for it.
  uint32_t own_free_size = 0;
  unsigned int* free_size = avail_block_size;
  if (avail_block_layout != nullptr && free_size == nullptr) free_size = &own_free_size;

  if (kesmMgr_rimo_init() != 0) return -1;
  int result = ravlo_kesm_driver_call(
      KESMMGR_METHOD_PARTITION_QUERY, application_id, word_of(&total_size), word_of(&total_addr),
      word_of(free_size), avail_block_layout != nullptr ? word_of(&free_addr) : 0, 0, 0);
  if (result != 0) return result;

  if (total_block_size != nullptr) *total_block_size = total_size;
  if (total_block_layout != nullptr && total_addr != 0) {
    ravlo_kesm_fill_layout(total_block_layout, total_addr, total_size, 1);
  }
  if (avail_block_layout != nullptr && free_addr != 0) {
    const uint32_t size = *free_size;
    const bool ends_with_total = free_addr + size == total_addr + total_size;
    ravlo_kesm_fill_layout(avail_block_layout, free_addr, size, ends_with_total ? 1 : 0);
  }
  return 0;
}

void ravlo_kesm_fill_layout(compute_res_kesm_page_t* layout, uint32_t addr, uint32_t size,
                            int end_rule) {
  constexpr unsigned kSmallestPageLog = 12;  // 4 KB
  constexpr unsigned kLargestPageLog = 24;   // 16 MB
  constexpr unsigned kPageSizes = (kLargestPageLog - kSmallestPageLog) / 2 + 1;
  uint32_t counts[kPageSizes] = {};

  auto even_floor = [](unsigned log) { return log & ~1u; };
  auto capped = [](unsigned log) { return log < kLargestPageLog ? log : kLargestPageLog; };

  uint32_t a = addr;
  uint32_t s = size;
  while (s != 0) {
    const unsigned tz_a = a != 0 ? static_cast<unsigned>(__builtin_ctz(a)) : 32u;
    const uint32_t A = 1u << capped(even_floor(tz_a));
    uint32_t S = 1u << capped(even_floor(31u - static_cast<unsigned>(__builtin_clz(s))));
    if (end_rule && A > S) {
      const unsigned tz_s = static_cast<unsigned>(__builtin_ctz(s));
      S = 1u << capped((tz_s + 1u) & ~1u);
    }
    const uint32_t P = A < S ? A : S;
    // Pages below 4 KB have no counter: what is left stays the remainder.
    if (P > s || P < (1u << kSmallestPageLog)) break;
    ++counts[(static_cast<unsigned>(__builtin_ctz(P)) - kSmallestPageLog) / 2];
    a += P;
    s -= P;
  }

  uint32_t entries = 0;
  for (unsigned k = kPageSizes; k-- > 0;) {
    if (counts[k] == 0) continue;
    layout->page_list[entries].page_size = 1u << (kSmallestPageLog + 2 * k);
    layout->page_list[entries].num_pages = counts[k];
    ++entries;
  }
  if (entries <= 5 && s != 0) {
    layout->page_list[entries].page_size = s;
    layout->page_list[entries].num_pages = 1;
    ++entries;
  }
  layout->page_list_len = entries;
  layout->block_size = size;
}

}  // extern "C"
