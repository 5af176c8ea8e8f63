// Platform-API functions whose hardware does not exist under the simulator: fixed
// answers at once. None of them logs through the log sink.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "pyx_platform.h"

namespace {

// What the power queries answer for the simulated processor.
constexpr uint32_t kMaxMips = 800;
constexpr uint64_t kMaxBusBandwidth = 4000000000ULL;
constexpr uint32_t kClientClass = 0;
constexpr uint32_t kClockFrequency = 800;
constexpr uint32_t kAggregateAvsMpps = 0;
constexpr uint32_t kChipFamily = 0;
constexpr uint32_t kDspDomain = 3;

// Ticks of the always-on counter per 10 microseconds (19.2 MHz).
constexpr uint64_t kTicksPerTenMicroseconds = 192;

}  // namespace

extern "C" {

int PYX_mem_set_grow_size(uint64_t, uint64_t) { return 0; }
int PYX_munmap(void*, int) { return 0; }
long PYX_debug_ptrace(int, unsigned int, void*, void*) { return 0; }
int PYX_power_destroy_client(void*) { return 0; }
int PYX_timer_sleep(unsigned long long) { return 0; }
int PYX_power_request(int, int, int) { return 0; }
int PYX_power_request_abs(int, int, int) { return 0; }
int PYX_power_get_max_speed(int*, int*) { return 0; }
int PYX_ZEPA_power_request(void) { return 0; }
int PYX_ZEPA_power_release(void) { return 0; }
int PYX_power_set(void*, PYX_power_request_t*) { return 0; }
int mirel_power_boost_on(void) { return 0; }
void mirel_power_boost_off(void) {}
int PYX_setDROMRuntimeLoggingParams(unsigned int, const char**, unsigned short) { return 0; }
int perf_add_usec(uintptr_t, uint64_t) { return 0; }
uint32_t PYX_get_chip_family_id(void) { return kChipFamily; }
uint32_t PYX_get_dsp_domain(void) { return kDspDomain; }
int brisco_send_early_signal(uint32_t, uint32_t) { return 0; }
int remote_handle64_control(remote_handle64, uint32_t, void*, uint32_t) { return 0; }
int remote_session_control(uint32_t, void*, uint32_t) { return 0; }
void* carvo_alloc2(int, uint32_t, size_t) { return nullptr; }

int PYX_mmap_get(int, void**, uint64_t*) { return PYX_EUNSUPPORTED; }
int PYX_mmap_put(int) { return PYX_EUNSUPPORTED; }
int PYX_mem_get_stats(struct PYX_mem_stats*) { return PYX_EUNSUPPORTED; }

uint64_t PYX_perf_tickr_count_to_us(uint64_t count) {
  return count * 10 / kTicksPerTenMicroseconds;  // the product wraps before the division
}

int PYX_power_get(void*, PYX_power_response_t* response) {
  switch (response->type) {
    case PYX_power_get_max_mips:
      response->max_mips = kMaxMips;
      break;
    case PYX_power_get_max_bus_bw:
      response->max_bus_bw = kMaxBusBandwidth;
      break;
    case PYX_power_get_client_class:
      response->client_class = kClientClass;
      break;
    case PYX_power_get_clk_Freq:
      response->clkFreqHz = kClockFrequency;
      break;
    case PYX_power_get_aggregateAVSMpps:
      response->aggregateAVSMpps = kAggregateAvsMpps;
      break;
    default:  // no answer for the other types
      break;
  }
  return 0;
}

int remote_handle_control(uint32_t, void* data, uint32_t datalen) {
  // The record's length is the caller's word on how much may be written: a record
  // without room for the capability is left alone, and the call still succeeds, as
  // every remote control does here.
  if (data != nullptr && datalen >= sizeof(remote_dsp_capability)) {
    static_cast<remote_dsp_capability*>(data)->capability = 1;
  }
  return 0;
}

int sys_ftrunc(int, int) {
  puts("test_utils::sys_ftrunc stubbed out");
  errno = ENOSYS;  // ftruncate reports through errno as well
  return -1;
}

int mirel_mmap_fd_getinfo(int, uint32_t*) {
  puts("test_utils::mirel_mmap_fd_getinfo stubbed out");
  return 0;
}

}  // extern "C"
