// The stack left to the calling thread: the room between the current stack position
// and the low end of the thread's stack.
#include <stdint.h>

#include "pyx_platform.h"
#include "velk.h"

// The operating system may be absent from a program (test programs): then there is no
// calling thread to ask about.
extern "C" {
velk_thread_t velk_thread_get_id(void) __attribute__((weak));
int velk_thread_attr_get(velk_thread_t id, velk_thread_attr_t* attr) __attribute__((weak));
}

namespace {

uintptr_t stack_pointer() {
#if defined(__i386__)
  uintptr_t sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

}  // namespace

extern "C" uint64_t PYX_mem_available_stack(void) {
  if (velk_thread_get_id == nullptr || velk_thread_attr_get == nullptr) return PYX_ENOTHREAD;
  velk_thread_t id = velk_thread_get_id();
  // The system's "no thread" identifier means the same as 0.
  if (id == 0 || id == VELK_NO_THREAD_ID) return PYX_ENOTHREAD;
  velk_thread_attr_t attr;
  if (velk_thread_attr_get(id, &attr) != 0) return PYX_ETHREADATTR;
  // The stack grows down from stack_addr + stack_size, so what is left is the room
  // between the current position and stack_addr (32-bit arithmetic, as wide as the
  // processor's addresses).
  uint32_t bottom = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(attr.stack_addr));
  return static_cast<uint32_t>(static_cast<uint32_t>(stack_pointer()) - bottom);
}
