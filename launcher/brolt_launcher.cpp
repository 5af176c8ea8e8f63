// The image's entry: splits the simulator command line, loads the shared object it
// names, runs that object's main on an application thread and ends with its status.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_threads.h"
#include "rtld.h"
#include "sys_layer.h"
#include "velk.h"

namespace {

constexpr int kCmdlineSize = 2048;
constexpr int kMaxArgs = 32;
// Split results besides 0. A line that does not fit the buffer is refused whole: a cut
// line would lose or shorten arguments without a word.
constexpr int kTooManyArgs = -1;
constexpr int kLineTooLong = -2;
constexpr uint32_t kThreadStackSize = 0x40000;
// 256 KB and 8 spare bytes, so the stack can start on an 8-byte boundary.
constexpr size_t kThreadStackAlloc = kThreadStackSize + 8;
constexpr int kThreadPriority = 48;

char g_cmdline[kCmdlineSize];
// One more entry that stays null, so a full table is still null-terminated.
char* g_arg_table[kMaxArgs + 1];

const char* const kBuiltinNames[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1",
                                     "libstdc++.so"};

}  // namespace

using main_fn_t = int (*)(int, char**);

// Read by the runtime layer's heap set-up before main.
extern "C" {
extern uint32_t heapSize;
}
uint32_t heapSize = 0x10000000;

static int argc;
static char** argv;
static main_fn_t main_fn;

namespace {

// The next blank-separated token of the line at *cursor (runs of blanks count as one),
// cut off in place; null at the end of the line. A plain loop: the C library's
// tokeniser pulls in its vector scanning routines for these few bytes.
char* next_token(char** cursor) {
  char* at = *cursor;
  while (*at == ' ') ++at;
  if (*at == '\0') {
    *cursor = at;
    return nullptr;
  }
  char* token = at;
  while (*at != '\0' && *at != ' ') ++at;
  if (*at == ' ') *at++ = '\0';
  *cursor = at;
  return token;
}

}  // namespace

extern "C" int preprocess_argc_argv(int* pArgc, char*** pArgV) {
  if (sys_cmdline_length() >= kCmdlineSize) {
    *pArgc = 0;
    *pArgV = g_arg_table;
    return kLineTooLong;
  }
  sys_get_cmdline(g_cmdline, kCmdlineSize);
  int count = 0;
  int status = 0;
  char* cursor = g_cmdline;
  // The first token is the simulator's own program token.
  char* token = next_token(&cursor);
  if (token != nullptr) {
    while ((token = next_token(&cursor)) != nullptr) {
      if (count == kMaxArgs) {
        status = kTooManyArgs;
        break;
      }
      g_arg_table[count++] = token;
    }
  }
  *pArgc = count;
  *pArgV = g_arg_table;
  return status;
}

// The signal mask the program starts with (the kernel's 64-bit form); written before
// the application thread starts, read by it.
static uint64_t program_signal_mask;

namespace {

// Sets this thread's signal mask with the kernel call itself: the C library's wrapper
// would be translated by the simulator at every start for these three calls alone.
void set_signal_mask(int how, const uint64_t* mask, uint64_t* previous) {
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "0"(SYS_rt_sigprocmask), "b"(how), "c"(mask), "d"(previous),
                     "S"(sizeof *mask)
                   : "memory");
  (void)result;  // fails only for a bad argument
}

constexpr uint64_t signal_bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// A signal sent to the program (kill, a terminal, a timer) is the program's: while
// main waits for it, main blocks every asynchronous signal, so the host hands such a
// signal to one of the program's threads, as a program that runs alone would see it.
// Signals a fault raises stay with the thread that faults; the C library's two
// internal signals (cancellation, set-id broadcast) are never blocked.
constexpr uint64_t kAsynchronousSignals =
    ~(signal_bit(SIGSEGV) | signal_bit(SIGBUS) | signal_bit(SIGFPE) | signal_bit(SIGILL) |
      signal_bit(SIGTRAP) | signal_bit(SIGSYS) | signal_bit(32) | signal_bit(33));

void leave_signals_to_the_program() {
  set_signal_mask(SIG_BLOCK, &kAsynchronousSignals, &program_signal_mask);
}

void restore_program_signals() { set_signal_mask(SIG_SETMASK, &program_signal_mask, nullptr); }

// Waits until no thread of the program is left (after a main that ended its own
// thread, the others may still run). Checked now and then: only such programs wait.
void wait_for_program_threads() {
  const timespec pause{0, 1000000};
  while (sys_program_threads() > 0) nanosleep(&pause, nullptr);
}

}  // namespace

// Ends the program through exit instead of velk_thread_exit: a return from main ends
// it as exit does, on main's thread (its thread-local values, its identity), with the
// C library's own exit work done while every object is still mapped. (Ending the
// thread through an exit would also unwind its stack, and the first unwind of the
// image sorts every frame description it holds.)
extern "C" void thread_func(void* /*foo*/) {
  restore_program_signals();
  exit(main_fn(argc - 1, &argv[1]));
}

int main(int /*numArgs*/, char** /*pArgsBuffer*/) {
  int split_argc = 0;
  char** split_argv = nullptr;
  int split = preprocess_argc_argv(&split_argc, &split_argv);
  if (split == kLineTooLong) {
    printf("Error: Command line of %zu characters is longer than the %d the launcher takes\n",
           sys_cmdline_length(), kCmdlineSize - 1);
    return -1;
  }
  if (split == kTooManyArgs) {
    puts("Error in preprocessing tarvel_sim passed arguments");
    return -1;
  }
  argc = split_argc;
  argv = split_argv;

  dlinit(5, const_cast<char**>(kBuiltinNames));

  if (argc < 2) {
    puts("Error: Missing shared library argument");
    return -1;
  }

  void* handle = dlopen(argv[1], RTLD_LAZY);
  if (handle == nullptr) {
    printf("Error: %s", dlerror());
    return -1;
  }

  main_fn = reinterpret_cast<main_fn_t>(dlsym(handle, "main"));
  if (main_fn == nullptr) {
    printf("Could not get FN pointer to main function");
    return -1;
  }

  void* stack = calloc(1, kThreadStackAlloc);
  if (stack == nullptr) {
    printf("Could not allocate memory");
    return -1;
  }

  velk_thread_attr_t attr;
  memset(&attr, 0, sizeof attr);
  strncpy(attr.name, "brolt_launcher", sizeof attr.name);
  attr.tcb_partition = 0;
  attr.stid = 0;
  attr.priority = kThreadPriority;
  attr.autostack = 0;
  attr.group_id = 0;
  attr.reserved = 0;
  attr.bus_priority = 255;
  attr.timetest_id = 0xFFFE;
  attr.stack_size = kThreadStackSize;
  attr.stack_addr = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(stack) + 7) & ~uintptr_t{7});
  attr.detach_state = 0;

  velk_thread_t tid = 0;
  leave_signals_to_the_program();
  if (velk_thread_create(&tid, &attr, thread_func, nullptr) != 0) {
    restore_program_signals();
    free(stack);
    printf("Couldn't launch convert thread");
    return -1;
  }

  // The thread ends the program itself when main returns; it ends here only when main
  // ended it with velk_thread_exit (pthread_exit(NULL) gives 0), and the program ends
  // once its last thread has, as exit ends it. Nothing is mapped out at the end.
  int status = 0;
  velk_thread_join(tid, &status);
  wait_for_program_threads();
  restore_program_signals();
  free(stack);
  exit(status);
}
