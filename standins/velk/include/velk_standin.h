/* Controls of the operating-system stand-in for tests: the KESM geometry that the
 * configuration and mapping calls answer, configuration values, failure answers for
 * single calls, and a few figures the stand-in chose for itself. */
#ifndef VELK_STANDIN_H
#define VELK_STANDIN_H

#include <stdint.h>

#include "velk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A caller's stack at least this large is used as given; a smaller or missing one is
 * replaced by a host-managed stack of VELK_STANDIN_STACK_SIZE bytes (or the size asked
 * for, when no address was given and the size is larger). */
#define VELK_STANDIN_MIN_CALLER_STACK (64u * 1024u)
#define VELK_STANDIN_STACK_SIZE (256u * 1024u)

/* Priority answered for a thread that was not created through the stand-in. */
#define VELK_STANDIN_DEFAULT_PRIORITY 128

/* Configuration ids of the KESM geometry and their defaults. */
#define VELK_CONFIG_KESM_SIZE_KIB 0x3Cu
#define VELK_CONFIG_KESM_BASE_64K 0x38u
#define VELK_STANDIN_DEFAULT_KESM_SIZE_KIB 256u
#define VELK_STANDIN_DEFAULT_KESM_BASE_64K 0xD820u

/* Result codes of the stand-in (callers only rely on 0 versus non-zero). */
#define VELK_STANDIN_EINVAL 1   /* bad argument */
#define VELK_STANDIN_ENOTFOUND 2 /* unknown or deleted object, address outside a mapping */
#define VELK_STANDIN_ENOMEM 3   /* no memory or host resources */
#define VELK_STANDIN_EBUSY 4    /* already joined or being joined, or nothing to give back */
#define VELK_STANDIN_EMISALIGNED 32 /* cache-line address or size not a multiple of 32 */

/* Sets the KESM geometry: size in KiB (configuration id 0x3C) and base in units of
 * 64 KiB (id 0x38). Both ids then answer success with these values. */
void velk_standin_set_kesm_geometry(uint32_t size_kib, uint32_t base_64k);

/* Sets what velk_system_config_get answers for one id: a non-zero status answers that
 * status and writes nothing. The two KESM ids also define the mapped geometry. */
int velk_standin_set_config(uint32_t id, int status, uint32_t value);

/* Calls that can be made to answer a failure. */
typedef enum velk_standin_call {
  VELK_STANDIN_CALL_SYSTEM_CONFIG_GET = 0,
  VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY,
  VELK_STANDIN_CALL_THREAD_CREATE,
  VELK_STANDIN_CALL_TIMER_CREATE,
  VELK_STANDIN_CALL_MAILBOX_CREATE,
  VELK_STANDIN_CALL_MAILBOX_SEND,
  VELK_STANDIN_CALL_MAILBOX_DELETE,
  VELK_STANDIN_CALL_L2CACHE_LINE_LOCK,
  VELK_STANDIN_CALL_L2CACHE_LINE_UNLOCK,
  VELK_STANDIN_CALL_LOOKUP_PHYSADDR,
  /* Not a call: the stand-in's own memory for records of threads, thread-local blocks,
   * timers and mailboxes (kept apart from the application heap). The next `count`
   * requests find none; the calls that needed them answer their failure values. */
  VELK_STANDIN_CALL_KERNEL_MEMORY,
  VELK_STANDIN_CALL_COUNT
} velk_standin_call_t;

#define VELK_STANDIN_FAIL_ALWAYS 0xFFFFFFFFu

/* The next `count` calls of `call` (every call with VELK_STANDIN_FAIL_ALWAYS) do
 * nothing and answer `status` (a call that answers an identifier or an address
 * answers 0 instead). A count of 0 or a status of 0 removes the injection. */
void velk_standin_inject_failure(velk_standin_call_t call, uint32_t count, int status);

/* Default geometry and configuration, no injected failures. */
void velk_standin_reset(void);

/* Thread-local blocks that exist now, over all threads. */
uint32_t velk_standin_tls_live_blocks(void);

/* The calling thread's block of the module if it has one already, else null (also
 * while blocks of released modules wait to be dropped, outside a signal handler: the
 * full request drops them). Takes no lock and no memory: safe in a signal handler. */
void* velk_standin_tls_block(uint32_t module_id);

#ifdef __cplusplus
}
#endif

#endif
