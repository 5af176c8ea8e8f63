// The platform-API functions in this process, with the operating system and the
// runtime layer linked: fixed answers, untouched outputs, conversions, power answers,
// copies, shared buffers, the heap, the console stubs, the stack query and the command
// line (the image's start-up runs before main, so the line is this program's own; the
// launcher's heap word is absent).
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pyx_platform.h"
#include "stdout_capture.h"
#include "heap_limit.h"
#include "sys_layer.h"
#include "velk.h"
#include "velk_standin.h"

namespace {

// The 32-bit code is reinterpreted as a negative int and widened to long long, so it compares
// equal to an int answer cast the same way in the cases below.
constexpr long long kUnsupported = static_cast<int>(0x80000414u);

TEST(PlatformFixed, EveryFixedAnswer) {
  struct Case {
    const char* name;
    // Each service is wrapped in a lambda returning long long, so calls with different signatures
    // and return types share one table.
    long long (*call)();
    long long result;
  } const cases[] = {
      {"PYX_mem_set_grow_size", [] { return (long long)PYX_mem_set_grow_size(1, UINT64_MAX); }, 0},
      {"PYX_munmap", [] { return (long long)PYX_munmap(reinterpret_cast<void*>(0x1000), 4096); }, 0},
      {"PYX_debug_ptrace", [] { return (long long)PYX_debug_ptrace(1, 2, nullptr, nullptr); }, 0},
      {"PYX_power_destroy_client", [] { return (long long)PYX_power_destroy_client(nullptr); }, 0},
      // Would never return if it slept.
      {"PYX_timer_sleep", [] { return (long long)PYX_timer_sleep(ULLONG_MAX); }, 0},
      {"PYX_power_request", [] { return (long long)PYX_power_request(1, 2, 3); }, 0},
      {"PYX_power_request_abs", [] { return (long long)PYX_power_request_abs(1, 2, 3); }, 0},
      {"PYX_ZEPA_power_request", [] { return (long long)PYX_ZEPA_power_request(); }, 0},
      {"PYX_ZEPA_power_release", [] { return (long long)PYX_ZEPA_power_release(); }, 0},
      {"PYX_power_set", [] { return (long long)PYX_power_set(nullptr, nullptr); }, 0},
      {"mirel_power_boost_on", [] { return (long long)mirel_power_boost_on(); }, 0},
      {"mirel_power_boost_off", [] { mirel_power_boost_off(); return 0LL; }, 0},
      {"PYX_setDROMRuntimeLoggingParams",
       [] {
         const char* files[] = {"a", "b"};
         return (long long)PYX_setDROMRuntimeLoggingParams(0xFFFFFFFF, files, 2);
       },
       0},
      {"perf_add_usec", [] { return (long long)perf_add_usec(3, 1000); }, 0},
      {"PYX_get_chip_family_id", [] { return (long long)PYX_get_chip_family_id(); }, 0},
      {"PYX_get_dsp_domain", [] { return (long long)PYX_get_dsp_domain(); }, 3},
      {"brisco_send_early_signal", [] { return (long long)brisco_send_early_signal(5, 6); }, 0},
      {"remote_session_control", [] { return (long long)remote_session_control(1, nullptr, 0); }, 0},
      {"carvo_alloc2", [] { return (long long)(uintptr_t)carvo_alloc2(0, 0, 64); }, 0},
      {"PYX_mmap_put", [] { return (long long)PYX_mmap_put(3); }, kUnsupported},
      {"PYX_mem_get_stats", [] { return (long long)PYX_mem_get_stats(nullptr); }, kUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
}

TEST(PlatformFixed, OutputsStayUntouched) {
  // Each output is preset to a sentinel, and the checks show the call returns without writing
  // through its pointers.
  int clock = 11, bus = 22;
  EXPECT_EQ(PYX_power_get_max_speed(&clock, &bus), 0);
  EXPECT_EQ(clock, 11);
  EXPECT_EQ(bus, 22);

  void* vaddr = reinterpret_cast<void*>(0x1234);
  uint64_t paddr = 0x5678;
  EXPECT_EQ(PYX_mmap_get(4, &vaddr, &paddr), kUnsupported);
  EXPECT_EQ(vaddr, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(paddr, 0x5678u);

  unsigned char data[16];
  memset(data, 0xA5, sizeof data);
  // 0xA5 fill bytes stay in every position, so the 16-byte buffer is neither read into nor
  // cleared.
  EXPECT_EQ(remote_handle64_control(0x1122334455667788ULL, 2, data, sizeof data), 0);
  for (unsigned char byte : data) EXPECT_EQ(byte, 0xA5);
}

TEST(PlatformTicks, ConvertToMicrosecondsRoundingDown) {
  // The cases fit count * 10 / 192 rounded down: 191 gives 1910 / 192 = 9, and 20 gives 200 / 192
  // = 1.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},          {19200, 1000},  {191, 9}, {192, 10}, {19, 0}, {20, 1},
      {19200000, 1000000},
      // count * 10 wraps modulo 2^64 before the division.
      {0x199999999999999AULL, 0}, {UINT64_MAX, 96076792050570581ULL},
  };
  for (auto [ticks, microseconds] : cases) {
    EXPECT_EQ(PYX_perf_tickr_count_to_us(ticks), microseconds) << ticks;
  }
}

TEST(PlatformPower, LayoutAlignsTheAnswerForItsWideMember) {
  // max_bus_bw and max_mips both start at offset 8, so the answer fields overlap; the 8-byte
  // member pushes them past the type byte to 8 and the size to 16.
  EXPECT_EQ(offsetof(PYX_power_response_t, max_bus_bw), 8u);
  EXPECT_EQ(offsetof(PYX_power_response_t, max_mips), 8u);
  EXPECT_EQ(sizeof(PYX_power_response_t), 16u);
  // The capability field starts at 8, after two 4-byte fields, which makes the record 12 bytes.
  EXPECT_EQ(offsetof(remote_dsp_capability, capability), 8u);
  EXPECT_EQ(sizeof(remote_dsp_capability), 12u);
}

TEST(PlatformPower, AnswersPerTypeAndNothingForTheOthers) {
  struct Case {
    uint8_t type;
    bool answered;
    // Only the first width bytes of the answer are written, and the rest must keep their fill.
    uint64_t value;  // the whole field the type writes
    size_t width;
  } const cases[] = {
      {PYX_power_get_max_mips, true, 800, 4},
      {PYX_power_get_max_bus_bw, true, 4000000000ULL, 8},
      {PYX_power_get_client_class, true, 0, 4},
      {PYX_power_get_clk_Freq, true, 800, 4},
      {PYX_power_get_aggregateAVSMpps, true, 0, 4},
      {PYX_power_get_dcvsEnabled, false, 0, 0},
      {PYX_power_get_vapss_core_clk_Freq, false, 0, 0},
      {PYX_power_get_kuvo_core_clk_Freq, false, 0, 0},
      {0, false, 0, 0},
      {200, false, 0, 0},
  };
  for (const Case& c : cases) {
    PYX_power_response_t response;
    // Filling the record with 0xEE shows which bytes the call writes: for max_mips, 800 = 0x320
    // becomes 20 03 00 00, followed by four untouched EE bytes.
    memset(&response, 0xEE, sizeof response);
    response.type = c.type;
    EXPECT_EQ(PYX_power_get(reinterpret_cast<void*>(0x99), &response), 0) << int(c.type);
    EXPECT_EQ(response.type, c.type);
    unsigned char expected[8];
    memset(expected, 0xEE, sizeof expected);
    if (c.answered) memcpy(expected, &c.value, c.width);  // little-endian field bytes
    EXPECT_EQ(memcmp(&response.max_bus_bw, expected, sizeof expected), 0) << int(c.type);
  }
}

TEST(PlatformRemote, HandleControlReportsTheCapability) {
  // domain and attribute_ID are inputs and must come back unchanged; only capability is written.
  remote_dsp_capability capability = {7, 8, 0};
  EXPECT_EQ(remote_handle_control(0xDEAD, &capability, sizeof capability), 0);
  EXPECT_EQ(capability.domain, 7u);
  EXPECT_EQ(capability.attribute_ID, 8u);
  EXPECT_EQ(capability.capability, 1u);
}

TEST(PlatformRemote, HandleControlLeavesAShortOrMissingRecordAloneAndSucceeds) {
  // Any length short of the capability field writes nothing; the answer stays 0.
  for (uint32_t length : {uint32_t(sizeof(remote_dsp_capability) - 1),
                          uint32_t(offsetof(remote_dsp_capability, capability)), 1u, 0u}) {
    remote_dsp_capability capability = {7, 8, 5};
    EXPECT_EQ(remote_handle_control(3, &capability, length), 0) << length;
    EXPECT_EQ(capability.domain, 7u) << length;
    EXPECT_EQ(capability.attribute_ID, 8u) << length;
    EXPECT_EQ(capability.capability, 5u) << length;
  }
  // A null record with a full length is also accepted and answers 0.
  EXPECT_EQ(remote_handle_control(3, nullptr, sizeof(remote_dsp_capability)), 0);
}

TEST(PlatformCopy, CopiesTheSmallerSize) {
  struct Case {
    // copied is the smaller of the two sizes; bytes of the target past it keep their '.' fill.
    size_t dst_size, src_size, copied;
  } const cases[] = {{4, 10, 4}, {10, 4, 4}, {8, 8, 8}, {0, 8, 0}, {8, 0, 0}};
  const char source[] = "0123456789";
  // Both functions share one signature, so the same table checks each of them.
  for (auto copy : {memscpy, memsmove}) {
    for (const Case& c : cases) {
      char target[12];
      memset(target, '.', sizeof target);
      EXPECT_EQ(copy(target, c.dst_size, source, c.src_size), c.copied);
      std::string expected = std::string(source, c.copied) + std::string(sizeof target - c.copied, '.');
      EXPECT_EQ(std::string(target, sizeof target), expected) << c.dst_size << "/" << c.src_size;
    }
  }
  // Nothing to copy: no pointer is touched.
  EXPECT_EQ(memscpy(nullptr, 0, nullptr, 5), 0u);
  EXPECT_EQ(memsmove(nullptr, 5, nullptr, 0), 0u);
}

TEST(PlatformCopy, MoveHandlesOverlapBothWays) {
  char up[] = "abcdefgh";
  // Copying up: a plain forward copy would repeat "ab" into "abababab"; a move gives "ab" followed
  // by the original "abcdef".
  EXPECT_EQ(memsmove(up + 2, 6, up, 6), 6u);
  EXPECT_STREQ(up, "ababcdef");
  char down[] = "abcdefgh";
  // Copying down: "defgh" moves to the front and the last three bytes "fgh" stay.
  EXPECT_EQ(memsmove(down, 8, down + 3, 5), 5u);
  EXPECT_STREQ(down, "defghfgh");
}

TEST(PlatformBuffers, DescriptorIsTheAddressAndMmapGivesItBack) {
  const int sizes[] = {1, 100, 4096, 10000};
  for (int size : sizes) {
    // The sizes include 1 and a size that is not a page multiple; each buffer still starts on a
    // 4096-byte boundary.
    void* buffer = carvo_alloc(7, 0x55, size);
    ASSERT_NE(buffer, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << size;
    memset(buffer, 0x3C, static_cast<size_t>(size));
    int fd = carvo_to_fd(buffer);
    // The descriptor equals the buffer's address, so mapping it returns that same buffer; reading
    // its last byte shows the whole size is usable.
    EXPECT_EQ(static_cast<uintptr_t>(static_cast<intptr_t>(fd)), reinterpret_cast<uintptr_t>(buffer));
    void* mapped = PYX_mmap(nullptr, size, 3, 1, fd, 0);
    EXPECT_EQ(mapped, buffer);
    EXPECT_EQ(static_cast<unsigned char*>(mapped)[size - 1], 0x3C);
    carvo_free(buffer);
  }
}

TEST(PlatformBuffers, MmapAnswersTheDescriptorWhateverElseIsPassed) {
  const int descriptors[] = {0, 3, -1, 0x7FFFF000};
  for (int fd : descriptors) {
    // Address, length, protection, flags and offset are ignored; even fd -1 comes back as the
    // pointer value -1.
    EXPECT_EQ(PYX_mmap(reinterpret_cast<void*>(0x4000), 12, 7, 0x1000, fd, 99),
              reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    EXPECT_EQ(PYX_mmap(nullptr, -1, 0, 0, fd, -5), reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  }
}

// Leaves no room on the heap for the life of the object.
class HeapExhausted : public HeapLimitGuard {
 public:
  // A limit of 0 leaves no heap room while the guard lives.
  HeapExhausted() : HeapLimitGuard(0) {}
};

TEST(PlatformHeap, AllocationsComeFromTheHeapAndFailWhenItIsFull) {
  size_t before = sys_heap_in_use();
  void* block = nullptr;
  // PYX_cx_malloc answers 0 on success and hands the block back through its out parameter;
  // PYX_cx_free answers 1 here, and heap use returns to where it started.
  ASSERT_EQ(PYX_cx_malloc(nullptr, 1000, &block), 0);
  ASSERT_NE(block, nullptr);
  memset(block, 1, 1000);
  EXPECT_GE(sys_heap_in_use(), before + 1000);
  EXPECT_EQ(PYX_cx_free(nullptr, block), 1);
  EXPECT_EQ(sys_heap_in_use(), before);
  // A negative size gives no buffer, even with the heap free.
  EXPECT_EQ(carvo_alloc(0, 0, -1), nullptr);
  {
    HeapExhausted exhausted;
    // block is preset to a non-null value, so the null afterwards shows the failing call writes
    // its out parameter.
    block = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(PYX_cx_malloc(nullptr, 64, &block), 1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(carvo_alloc(0, 0, 64), nullptr);
  }
}

TEST(PlatformHeap, WrappedAllocatorForwardsToTheHeap) {
  size_t before = sys_heap_in_use();
  auto* bytes = static_cast<unsigned char*>(__wrap_malloc(64));
  ASSERT_NE(bytes, nullptr);
  EXPECT_GE(sys_heap_in_use(), before + 64);
  memset(bytes, 0x42, 64);
  // Growing to 4096 keeps the first 64 bytes, checked through the last of them.
  bytes = static_cast<unsigned char*>(__wrap_realloc(bytes, 4096));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[63], 0x42);
  __wrap_free(bytes);

  // 16 * 8 = 128 bytes, all of them zero.
  auto* zeros = static_cast<unsigned char*>(__wrap_calloc(16, 8));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(zeros[i], 0);
  __wrap_free(zeros);

  void* aligned = __wrap_memalign(256, 100);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  __wrap_free(aligned);
  // Once every block is freed, heap use is back where it started, so each wrapper draws on the
  // same heap.
  EXPECT_EQ(sys_heap_in_use(), before);

  HeapExhausted exhausted;
  EXPECT_EQ(__wrap_malloc(1), nullptr);
}

TEST(PlatformConsole, StubsSaySoOnTheConsole) {
  uint32_t length = 77;
  StdoutCapture capture;
  // The stubs announce themselves on stdout; sys_ftrunc fails with -1 and ENOSYS, and the length
  // output keeps its 77.
  EXPECT_EQ(mirel_mmap_fd_getinfo(5, &length), 0);
  errno = 0;
  EXPECT_EQ(sys_ftrunc(5, 10), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(capture.text(),
            "test_utils::mirel_mmap_fd_getinfo stubbed out\n"
            "test_utils::sys_ftrunc stubbed out\n");
  EXPECT_EQ(length, 77u);
}

TEST(PlatformConsole, FtruncateFailsThroughTheHookWithoutTruncating) {
  char name[] = "/tmp/platform_trunc_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  StdoutCapture capture;
  // ftruncate reaches the same hook: it prints the stub line and returns -1, and the file keeps
  // its 10 bytes.
  int status = ftruncate(fd, 0);
  std::string printed = capture.text();
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(name);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(printed, "test_utils::sys_ftrunc stubbed out\n");
  EXPECT_EQ(size, 10);
}

// ---------------------------------------------------------------- stack

struct StackProbe {
  uint64_t available = 0;
  uintptr_t local = 0;
  uint64_t deeper = 0;
};

__attribute__((noinline)) uint64_t available_deeper(int depth) {
  char pad[512];
  memset(pad, depth, sizeof pad);
  // The empty asm keeps the compiler from dropping pad, and noinline keeps each level a real
  // frame.
  asm volatile("" : : "r"(pad) : "memory");  // the frame keeps all of its pad
  // pad[1] equals depth, so adding pad[1] - depth changes nothing; it only keeps the recursive
  // call from being a tail call.
  return depth == 0 ? PYX_mem_available_stack() : available_deeper(depth - 1) + pad[1] - depth;
}

void probe_stack(void* arg) {
  auto* probe = static_cast<StackProbe*>(arg);
  volatile int local = 0;
  probe->local = reinterpret_cast<uintptr_t>(&local);
  probe->available = PYX_mem_available_stack();
  probe->deeper = available_deeper(8);
}

TEST(PlatformStack, DistanceToTheTopOfAVelkThreadsStack) {
  constexpr uint32_t kStackSize = 128 * 1024;
  // 16 extra bytes let the start be rounded up to a 16-byte boundary and still hold the full 128
  // KiB.
  std::vector<unsigned char> stack(kStackSize + 16);
  velk_thread_attr_t attr;
  memset(&attr, 0, sizeof attr);
  strncpy(attr.name, "stack_probe", sizeof attr.name - 1);
  attr.priority = 48;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = kStackSize;
  attr.stack_addr = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(stack.data()) + 15) & ~uintptr_t{15});
  StackProbe probe;
  velk_thread_t id = 0;
  ASSERT_EQ(velk_thread_create(&id, &attr, probe_stack, &probe), 0);
  ASSERT_EQ(velk_thread_join(id, nullptr), 0);

  uintptr_t bottom = reinterpret_cast<uintptr_t>(attr.stack_addr);
  ASSERT_GT(probe.available, 0u);
  ASSERT_LT(probe.available, kStackSize);
  // The room left below about where the caller's locals lie: nearly the whole stack
  // at the start of a thread.
  uint64_t below_local = probe.local - bottom;
  // The answer is measured from the bottom of the stack: it must lie within 512 bytes of the
  // distance from the bottom to the probe's local.
  EXPECT_LT(probe.available > below_local ? probe.available - below_local : below_local - probe.available,
            512u);
  // At the start of a thread more than 112 KiB of the 128 KiB is still free.
  EXPECT_GT(probe.available, kStackSize - 16u * 1024);
  // Eight more frames of over 512 bytes each leave less.
  EXPECT_LT(probe.deeper + 8 * 512, probe.available);
}

TEST(PlatformStack, AThreadStartedWithASmallStackAnswersFromTheStackItRunsOn) {
  // The system's helper threads ask for 4096-byte stacks (or none); they run on a larger
  // stack of the operating system's, and the answer is about that one.
  struct Case {
    bool with_block;
    uint32_t size;
  } const cases[] = {{true, 4096}, {false, 4096}, {false, 0}};
  for (const Case& c : cases) {
    static unsigned char small[4096];
    velk_thread_attr_t attr;
    memset(&attr, 0, sizeof attr);
    strncpy(attr.name, "KESM_TIMEOUT", sizeof attr.name - 1);
    attr.priority = 20;
    attr.bus_priority = 255;
    attr.timetest_id = 0xFFFE;
    attr.stack_size = c.size;
    // Only the first case passes the static block; its 4096 bytes would be far too small for the
    // over 200 KiB expected below.
    attr.stack_addr = c.with_block ? small : nullptr;
    StackProbe probe;
    velk_thread_t id = 0;
    ASSERT_EQ(velk_thread_create(&id, &attr, probe_stack, &probe), 0);
    ASSERT_EQ(velk_thread_join(id, nullptr), 0);
    // Nearly all of the stand-in's 256 KiB is left at the start of the thread.
    EXPECT_GT(probe.available, 200u * 1024) << c.size;
    EXPECT_LE(probe.available, 256u * 1024) << c.size;
    EXPECT_LT(probe.deeper + 8 * 512, probe.available) << c.size;
  }
}

TEST(PlatformStack, HostThreadAnswersFromItsOwnStack) {
  StackProbe probe;
  std::thread thread(probe_stack, &probe);
  thread.join();
  EXPECT_GT(probe.available, 0u);
  // Any host thread stack is expected to be smaller than 64 MiB.
  EXPECT_LT(probe.available, 64u * 1024 * 1024);
  EXPECT_LT(probe.deeper + 8 * 512, probe.available);
}

TEST(PlatformStack, NoThreadIdentityAnswersNoThread) {
  // A host thread gets its identity on first use; without memory of the operating
  // system's for it that fails and the system answers its "no thread" identifier.
  uint64_t answer = 0;
  std::thread thread([&answer] {
    // Kernel memory now fails on every use, so the thread's first service call cannot create its
    // identity; the reset comes before the thread ends so later tests are unaffected.
    velk_standin_inject_failure(VELK_STANDIN_CALL_KERNEL_MEMORY, VELK_STANDIN_FAIL_ALWAYS, 1);
    answer = PYX_mem_available_stack();
    velk_standin_inject_failure(VELK_STANDIN_CALL_KERNEL_MEMORY, 0, 0);
  });
  thread.join();
  EXPECT_EQ(answer, PYX_ENOTHREAD);
}

TEST(PlatformStack, AFullHeapLeavesAThreadItsIdentityAndItsStack) {
  // The application heap is not where the operating system keeps its threads.
  StackProbe probe;
  std::thread thread([&probe] {
    // The guard lives inside the thread, so only this thread's probe runs with a full heap.
    HeapExhausted exhausted;
    probe_stack(&probe);
  });
  thread.join();
  EXPECT_NE(probe.available, PYX_ENOTHREAD);
  EXPECT_GT(probe.available, 0u);
  EXPECT_LT(probe.available, 64u * 1024 * 1024);
}

// ---------------------------------------------------------------- command line

TEST(PlatformCmdline, ZeroOrNegativeSizeCopiesNothing) {
  // Includes INT_MIN; each size still prints the default heap size and an empty line, answers 0
  // and writes no byte of out.
  for (int size : {0, -1, INT_MIN}) {
    char out[8];
    memset(out, 'X', sizeof out);
    StdoutCapture capture;
    EXPECT_EQ(zinmark_get_cmdline(out, size), 0) << size;
    EXPECT_EQ(capture.text(), "zinmark heapSize: <268435456>\nzinmark cmdline: <>\n") << size;
    EXPECT_EQ(std::string(out, sizeof out), "XXXXXXXX") << size;
  }
}

TEST(PlatformCmdline, NoMemoryAnswersMinusOneAndPrintsNothing) {
  char out[8];
  memset(out, 'X', sizeof out);
  StdoutCapture capture;
  {
    HeapExhausted exhausted;
    // With the heap full the call answers -1 and prints neither line, and out is left untouched.
    EXPECT_EQ(zinmark_get_cmdline(out, sizeof out), -1);
  }
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(std::string(out, sizeof out), "XXXXXXXX");
}

}  // namespace
