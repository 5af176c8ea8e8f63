/* The platform-API functions of the simulator image. No power, clock, counter or
 * remote-call hardware exists here, so most answer at once with a fixed, harmless
 * result; memory and copy functions use the heap; a few compute a real answer. */
#ifndef PYX_PLATFORM_H
#define PYX_PLATFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define PYX_EUNSUPPORTED ((int)0x80000414u) /* the service does not exist here */
#define PYX_ENOTHREAD 0x80000433u           /* PYX_mem_available_stack: no calling thread */
#define PYX_ETHREADATTR 0x80000416u         /* PYX_mem_available_stack: attributes unreadable */

/* Power queries. */
typedef enum PYX_Power_response_type {
  PYX_power_get_max_mips = 1,
  PYX_power_get_max_bus_bw = 2,
  PYX_power_get_client_class = 3,
  PYX_power_get_clk_Freq = 4,
  PYX_power_get_aggregateAVSMpps = 5,
  PYX_power_get_dcvsEnabled = 6,
  PYX_power_get_vapss_core_clk_Freq = 7,
  PYX_power_get_dma_core_clk_Freq = 8,
  PYX_power_get_hcp_core_clk_Freq = 9,
  PYX_power_get_streamer0_core_clk_Freq = 10,
  PYX_power_get_streamer1_core_clk_Freq = 11,
  PYX_power_get_kuvo_core_clk_Freq = 12
} PYX_Power_response_type;

typedef struct PYX_power_response {
  uint8_t type; /* a PYX_Power_response_type */
  /* Aligned for its 64-bit member on every target, so the layout is the device's. */
  union {
    uint32_t max_mips;
    uint64_t max_bus_bw;
    uint32_t client_class;
    uint32_t clkFreqHz;
    uint32_t aggregateAVSMpps;
    bool dcvsEnabled;
  } __attribute__((aligned(8)));
} PYX_power_response_t;

/* Accepted and never read or written. */
struct PYX_mem_stats;
typedef struct PYX_power_request PYX_power_request_t;

/* Remote-call controls. */
typedef uint64_t remote_handle64;

typedef struct remote_dsp_capability {
  uint32_t domain;
  uint32_t attribute_ID;
  uint32_t capability;
} remote_dsp_capability;

/* Answer 0 (or nothing) and do nothing else. */
int PYX_mem_set_grow_size(uint64_t min, uint64_t max);
int PYX_munmap(void* addr, int len);
long PYX_debug_ptrace(int req, unsigned int pid, void* addr, void* data);
int PYX_power_destroy_client(void* context);
int PYX_timer_sleep(unsigned long long sleep_duration); /* does not sleep */
int PYX_power_request(int clock, int bus, int latency);
int PYX_power_request_abs(int clock, int bus, int latency);
int PYX_power_get_max_speed(int* clock_max, int* bus_max); /* outputs untouched */
int PYX_ZEPA_power_request(void);
int PYX_ZEPA_power_release(void);
int PYX_power_set(void* context, PYX_power_request_t* request);
int mirel_power_boost_on(void);
void mirel_power_boost_off(void);
int PYX_setDROMRuntimeLoggingParams(unsigned int mask, const char** files,
                                    unsigned short numberOfFiles);
int perf_add_usec(uintptr_t ix, uint64_t usec);
uint32_t PYX_get_chip_family_id(void); /* 0 */
uint32_t PYX_get_dsp_domain(void);     /* 3 */
int brisco_send_early_signal(uint32_t tidQ, uint32_t earlyWakeTime);
int remote_handle64_control(remote_handle64 h, uint32_t req, void* data, uint32_t datalen);
int remote_session_control(uint32_t req, void* data, uint32_t datalen);
void* carvo_alloc2(int heapid, uint32_t flags, size_t size); /* null */

/* Services that do not exist here: PYX_EUNSUPPORTED, outputs untouched. */
int PYX_mmap_get(int fd, void** vaddr, uint64_t* paddr);
int PYX_mmap_put(int fd);
int PYX_mem_get_stats(struct PYX_mem_stats* stats);

/* Memory. *pptr = a heap block (null on failure); 0, or 1 when the heap is exhausted. */
int PYX_cx_malloc(void* pctx, uint32_t bytes, void** pptr);
/* Frees ptr; answers 1. */
int PYX_cx_free(void* pctx, void* ptr);
/* Maps nothing: the descriptor of a shared buffer is its address (carvo_to_fd), so the
 * address answered is fd itself. */
void* PYX_mmap(void* addr, int len, int prot, int flags, int fd, long offset);

/* Shared buffers: heap blocks aligned to 4096 bytes; null on failure or for a negative
 * size. The descriptor of a buffer is its address. */
void* carvo_alloc(int heapid, uint32_t flags, int size);
void carvo_free(void* po);
int carvo_to_fd(void* po);

/* Copy min(dst_size, src_size) bytes and answer that count; memsmove allows overlap. */
size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);
size_t memsmove(void* dst, size_t dst_size, const void* src, size_t src_size);

/* The allocator, unchanged, for code linked with its allocator wrapped. */
void* __wrap_malloc(size_t size);
void __wrap_free(void* ptr);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* ptr, size_t size);
void* __wrap_memalign(size_t alignment, size_t size);

/* Stubs that say so on the console. sys_ftrunc answers -1 (errno ENOSYS), so the
 * image's ftruncate always fails; mirel_mmap_fd_getinfo answers 0, *len untouched. */
int sys_ftrunc(int fd, int offset);
int mirel_mmap_fd_getinfo(int fd, uint32_t* len);

/* Ticks of the 19.2 MHz always-on counter in microseconds, rounded down (count * 10
 * wraps modulo 2^64 before the division by 192). */
uint64_t PYX_perf_tickr_count_to_us(uint64_t count);

/* Fills the answer that response->type asks for (types 1 to 5; others are left as they
 * are); answers 0. */
int PYX_power_get(void* context, PYX_power_response_t* response);

/* Reports every capability as present: capability = 1 in the remote_dsp_capability
 * record at data, answer 0. A null record, or one that datalen says is shorter than
 * the record, is left alone and answers -1. */
int remote_handle_control(uint32_t req, void* data, uint32_t datalen);

/* Stack left to the calling thread: the bytes between the current stack position and
 * the low end of its stack (stacks grow down). PYX_ENOTHREAD without a calling thread,
 * PYX_ETHREADATTR when its attributes cannot be read. */
uint64_t PYX_mem_available_stack(void);

/* The simulator command line without its first word, starting with the separator
 * (a blank, or the terminator for a one-word line): min(rest of the 1024-byte line,
 * outSize) bytes copied, no terminator added (a negative outSize copies nothing).
 * Prints "zinmark heapSize: <N>" and "zinmark cmdline: <text>". 0, -1 without memory,
 * or the command-line call's failure status. */
int zinmark_get_cmdline(char* outBuf, int outSize);

#ifdef __cplusplus
}
#endif

#endif
