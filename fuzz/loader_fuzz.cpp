// Fuzz target of the loader: every input is an object file, opened through the
// loader's own entry points (from a memory image or a file, with lazy or
// immediate binding), looked up, its PLT slots bound as lazy binding binds them,
// its unwind tables asked for, its thread-local storage touched, closed; then
// the heap, the loader's mappings, descriptors and thread-local blocks must be
// back where they were before the input. Anything else is a finding.
//
// Code of an input only runs when the input is byte for byte one of the trusted
// objects (BROLT_FUZZ_TRUSTED names their folder): every other input gets its
// initialiser and finaliser entries renamed before the loader sees it, so what
// runs is the loader alone. Files open only inside the working folder.
//
// Besides libFuzzer's own mutations, a quarter of the mutations edit the program
// headers: empty and overlapping loadable segments, changed rights, another order,
// the shapes in which what the loader assumes of a page's rights and what its
// protection gives the page can differ.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "recording_hooks.h"
#include "rtld.h"
#include "rtld_unwind.h"
#include "sys_layer.h"
#include "velk.h"

extern "C" uint32_t velk_standin_tls_live_blocks(void);

namespace {

// ---------------------------------------------------------------- counted hooks

// The step the current input is in, for the report of a hang.
std::atomic<const char*> phase{"idle"};

// Only plain names in the working folder open: an input's search path or needed
// name must not reach the host's own libraries.
bool in_working_folder(const char* path) {
  const char* name = strncmp(path, "./", 2) == 0 ? path + 2 : path;
  return *name != '\0' && strchr(name, '/') == nullptr && strcmp(name, "..") != 0;
}

// The recording table with only its balance counters (no records, which would take
// heap, and no messages); fresh memory keeps its zeros, as a large zero fill costs time.
DL_vtbl hooks() {
  RecordingOptions options;
  options.fill_fresh_memory = false;
  options.keep_messages = false;
  options.keep_records = false;
  options.may_open = in_working_folder;
  return recording_hooks(options);
}

DL_vtbl table;

struct Snapshot {
  size_t heap;
  int maps;
  int64_t map_bytes;
  int fds;
  uint32_t tls_blocks;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot() {
  const HookBalance b = hook_balance();
  return {sys_heap_in_use(), b.mappings, b.mapped_bytes, b.descriptors, velk_standin_tls_live_blocks()};
}

// ---------------------------------------------------------------- trusted inputs

uint64_t fingerprint(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h ^ size;
}

std::set<uint64_t> trusted;

void load_trusted(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(dir) + "/" + e->d_name;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    trusted.insert(fingerprint(bytes.data(), bytes.size()));
  }
  closedir(d);
}

// ---------------------------------------------------------------- neutralising code

// File offset of the byte the mapper leaves at ELF address `va`, or -1 when
// that byte is zero fill or no loadable segment covers it: the last loadable
// segment in table order that covers an address decides, as the mapper reads
// segments in that order.
int64_t file_offset_of(const std::vector<uint8_t>& b, uint32_t phoff, unsigned phnum, uint32_t va) {
  int64_t at = -1;
  for (unsigned i = 0; i < phnum; ++i) {
    const Elf32_Phdr ph = elf_phdr_at(b, phoff, i);
    if (ph.p_type != PT_LOAD) continue;
    if (va < ph.p_vaddr || va - ph.p_vaddr >= ph.p_memsz) continue;
    at = va - ph.p_vaddr < ph.p_filesz ? static_cast<int64_t>(ph.p_offset) + (va - ph.p_vaddr) : -1;
  }
  return at < 0 || static_cast<uint64_t>(at) + 8 > b.size() ? -1 : at;
}

// Renames every DT_INIT and DT_FINI entry that the loader would read, so no
// initialiser or finaliser of an untrusted input is ever called.
void rename_init_fini(std::vector<uint8_t>& b) {
  if (b.size() < sizeof(Elf32_Ehdr)) return;
  const Elf32_Ehdr eh = elf_header_of(b);
  const uint32_t phoff = eh.e_phoff;
  unsigned phnum = eh.e_phnum;
  if (phnum > RTLD_MAX_PHDRS) phnum = RTLD_MAX_PHDRS;
  if (static_cast<uint64_t>(phoff) + phnum * 32ull > b.size() || phoff + phnum * 32ull > 4096) return;
  for (unsigned i = 0; i < phnum; ++i) {
    const Elf32_Phdr ph = elf_phdr_at(b, phoff, i);
    if (ph.p_type != PT_DYNAMIC) continue;
    const uint32_t dyn = ph.p_vaddr;
    // The loader reads entries until DT_NULL or the end of the mapping.
    for (uint64_t va = dyn; va + 8 <= 0x100000000ull; va += 8) {
      const int64_t at = file_offset_of(b, phoff, phnum, static_cast<uint32_t>(va));
      if (at < 0) break;  // zero fill: DT_NULL
      const uint32_t tag = elf_word(b, static_cast<uint64_t>(at));
      if (tag == DT_NULL) break;
      if (tag == DT_INIT || tag == DT_FINI) {
        const uint32_t renamed = DT_SONAME;
        memcpy(b.data() + at, &renamed, 4);
      }
    }
  }
}

// ---------------------------------------------------------------- one input

constexpr const char* kNames[] = {"fuzz_main", "fuzz_value", "fuzz_tls", "fuzz_tls_array", "fuzz_weak",
                                  "main",      "printf",     "malloc"};

struct TouchJob {
  Obj_Entry* obj;
  bool run_code;
};

// Runs on a thread of its own, so every thread-local block and thread-exit
// destructor it creates is gone when it has been joined.
void* touch(void* arg) {
  auto* job = static_cast<TouchJob*>(arg);
  for (const char* name : kNames) {
    const Elf32_Sym* sym = _rtld_symlook_obj(name, _rtld_elf_hash(name), job->obj, false);
    if (sym == nullptr || ELF32_ST_TYPE(sym->st_info) != STT_TLS) continue;
    auto* p = static_cast<volatile uint8_t*>(dlsym(job->obj, name));
    if (p == nullptr) continue;
    // Every byte of the variable is the thread's own: read it and write it back.
    for (uint32_t i = 0; i < sym->st_size && i < 4096; ++i) p[i] = p[i];
  }
  if (job->run_code) {
    if (auto fn = reinterpret_cast<int (*)(void)>(dlsym(job->obj, "fuzz_main"))) (void)fn();
  }
  return nullptr;
}

// Binds the first PLT slots as a first call through each would: the binder writes
// the slot after the final protection.
void bind_slots(const Obj_Entry* obj) {
  if (obj->pltrela == nullptr) return;
  const Elf32_Word slots = static_cast<Elf32_Word>(obj->pltrelalim - obj->pltrela);
  for (Elf32_Word i = 0; i < slots && i < 64; ++i) (void)_rtld_bind(obj, i);
}

// Asks for the object's unwind tables as the unwinder does for an address in it,
// and reads the eh-frame header's fixed part, which the unwinder reads first.
void read_unwind_tables(const Obj_Entry* obj) {
  if (obj->mapbases == nullptr || obj->nmapbases <= 0 || obj->mapbases[0].mapbase_x == RTLD_NO_MAPPING) return;
  rtld_unwind_object found;
  if (rtld_unwind_lookup(obj->mapbases[0].mapbase_x, &found) != RtldUnwindAnswer::kFound) return;
  const auto* hdr = static_cast<const volatile uint8_t*>(found.eh_frame_hdr);
  uint8_t sum = 0;
  for (int i = 0; i < 8; ++i) sum ^= hdr[i];
  (void)sum;
}

void exercise(void* handle, bool run_code) {
  auto* obj = static_cast<Obj_Entry*>(handle);
  phase = "lazy binding";
  bind_slots(obj);
  phase = "unwind tables";
  read_unwind_tables(obj);
  phase = "lookups";
  bool has_tls = false;
  for (const char* name : kNames) {
    const Elf32_Sym* sym = _rtld_symlook_obj(name, _rtld_elf_hash(name), obj, false);
    // A thread-local variable is looked up on the touching thread only.
    if (sym != nullptr && ELF32_ST_TYPE(sym->st_info) == STT_TLS) {
      has_tls = true;
      continue;
    }
    void* p = dlsym(handle, name);
    Dl_info info;
    if (p != nullptr) (void)dladdr(p, &info);
  }
  (void)dlsym(RTLD_DEFAULT_HANDLE, "fuzz_value");
  if (!has_tls && !run_code) return;
  TouchJob job = {obj, run_code};
  // Asynchronous signals (libFuzzer's time-out, an interrupt) are for the fuzzing
  // thread; a fault of the helper thread still reaches libFuzzer's handler there.
  sigset_t all, old;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, touch, &job) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  phase = "thread-local access and calls on a thread";
  if (started) pthread_join(thread, nullptr);
}

[[noreturn]] void finding(const char* what, const Snapshot& before, const Snapshot& after) {
  fprintf(stderr,
          "loader fuzz: %s: heap %zu -> %zu, mappings %d (%lld B) -> %d (%lld B), descriptors %d -> %d, "
          "thread-local blocks %u -> %u\n",
          what, before.heap, after.heap, before.maps, static_cast<long long>(before.map_bytes), after.maps,
          static_cast<long long>(after.map_bytes), before.fds, after.fds, before.tls_blocks, after.tls_blocks);
  abort();
}

// Opens, exercises and closes the input once; false when something of it stayed.
bool open_and_close(const char* what, const std::vector<uint8_t>& bytes, bool from_file, int mode, bool run_code,
                    bool report) {
  const Snapshot before = snapshot();
  void* handle;
  phase = from_file ? "open from a file" : "open from memory";
  if (from_file) {
    handle = dlopen("./fuzz_input.so", mode);
  } else {
    handle = dlopenbuf("fuzz_input.so", reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                       mode);
  }
  if (handle != nullptr) {
    phase = "lookups";
    exercise(handle, run_code);
    phase = "close";
    if (dlclose(handle) != 0) finding(what, before, snapshot());
  }
  phase = "checks";
  const Snapshot after = snapshot();
  if (after == before) return true;
  if (report) finding(what, before, after);
  return false;
}

// A leak is what an input leaves behind every time: the C library and the
// operating system keep some bookkeeping of their own from a first use (a
// thread's first thread-local access, say), so a first difference is checked
// by a second run of the same input.
void run_checked(const char* what, const std::vector<uint8_t>& bytes, bool from_file, int mode, bool run_code) {
  if (!open_and_close(what, bytes, from_file, mode, run_code, false))
    open_and_close(what, bytes, from_file, mode, run_code, true);
}

// ---------------------------------------------------------------- hangs

// libFuzzer's own time-out signal may reach one of its helper threads under the
// simulator and is then dropped: a watchdog of our own writes an input that runs
// longer than the limit to the artifact folder and ends the process. The limit
// counts processor time, so a loaded machine does not make slow inputs look
// hung; an input that waits (a lock that is never released) is caught once it
// has run for twelve limits and the process has been idle for 30 s.
std::atomic<int64_t> input_started_ms{0};      // wall clock; 0 while no input runs
std::atomic<int64_t> input_started_cpu_ms{0};  // process time at the start
const uint8_t* current_data;
size_t current_size;
int64_t hang_limit_ms = 5000;
std::string artifact_prefix = "./";

int64_t clock_ms(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t now_ms() { return clock_ms(CLOCK_MONOTONIC); }
int64_t cpu_ms() { return clock_ms(CLOCK_PROCESS_CPUTIME_ID); }

void* watchdog(void*) {
  int64_t last_cpu = cpu_ms();
  int idle_seconds = 0;  // seconds in a row in which the process used almost no processor time
  for (;;) {
    sleep(1);
    const int64_t cpu = cpu_ms();
    idle_seconds = cpu - last_cpu < 5 ? idle_seconds + 1 : 0;
    last_cpu = cpu;
    const int64_t started = input_started_ms.load();
    if (started == 0) continue;
    const bool busy = cpu - input_started_cpu_ms.load() > hang_limit_ms;
    const bool stuck = now_ms() - started > 12 * hang_limit_ms && idle_seconds >= 30;
    if (!busy && !stuck) continue;
    if (input_started_ms.load() != started) continue;  // that input has just ended
    char name[32];
    snprintf(name, sizeof name, "hang-%016llx", static_cast<unsigned long long>(fingerprint(current_data, current_size)));
    const std::string path = artifact_prefix + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!write(fd, current_data, current_size);
      close(fd);
    }
    fprintf(stderr, "loader fuzz: an input %s (in: %s): written to %s\n",
            busy ? "used the processor for more than the time limit" : "has waited without progress",
            phase.load(), path.c_str());
    _exit(71);
  }
  return nullptr;
}

}  // namespace

namespace {
void run_input(const uint8_t* data, size_t size);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader reports every step on the console: nothing of that is wanted
  // here, unless BROLT_FUZZ_LOG asks for it (to see where a finding goes wrong).
  const int null = getenv("BROLT_FUZZ_LOG") != nullptr ? -1 : open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  if (const char* dir = getenv("BROLT_FUZZ_TRUSTED")) load_trusted(dir);
  if (const char* prefix = getenv("BROLT_FUZZ_ARTIFACTS")) artifact_prefix = prefix;
  if (const char* seconds = getenv("BROLT_FUZZ_HANG_SECONDS")) hang_limit_ms = atoll(seconds) * 1000;
  // The C library keeps a stack and its bookkeeping from the first thread that
  // ends, for the threads after it: made here, it is no input's leak.
  pthread_t warm_up;
  if (pthread_create(&warm_up, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
    pthread_join(warm_up, nullptr);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t dog;
  if (pthread_create(&dog, nullptr, watchdog, nullptr) == 0) pthread_detach(dog);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  static const char* const builtin[] = {"libc.so", "libgcc.so", "libc++.so.1", "libc++abi.so.1", "libstdc++.so"};
  table = hooks();
  if (dlinitex(5, const_cast<char**>(builtin), &table) != 1) {
    fprintf(stderr, "loader fuzz: the loader did not start\n");
    abort();
  }
  return 0;
}

// ---------------------------------------------------------------- program-header mutations

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// A header that the loader takes no part of: free to become a loadable segment.
bool unused_type(uint32_t type) {
  return type != PT_LOAD && type != PT_DYNAMIC && type != PT_TLS && type != PT_NOTE && type != PT_INTERP;
}

uint32_t random_rights(std::minstd_rand& rng) { return rng() % 8; }  // any of PF_R, PF_W, PF_X

// One edit of the program-header table in place; false when the input has no
// table to edit (then libFuzzer's own mutation runs).
bool edit_program_headers(uint8_t* data, size_t size, std::minstd_rand& rng) {
  if (size < sizeof(Elf32_Ehdr)) return false;
  Elf32_Ehdr eh;
  memcpy(&eh, data, sizeof eh);
  const uint64_t end = eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr);
  if (eh.e_phnum == 0 || eh.e_phnum > RTLD_MAX_PHDRS || eh.e_phentsize != sizeof(Elf32_Phdr) || end > size ||
      end > 4096)
    return false;
  std::vector<Elf32_Phdr> ph(eh.e_phnum);
  memcpy(ph.data(), data + eh.e_phoff, ph.size() * sizeof(Elf32_Phdr));
  std::vector<size_t> loads, unused;
  for (size_t i = 0; i < ph.size(); ++i) {
    if (ph[i].p_type == PT_LOAD) loads.push_back(i);
    if (unused_type(ph[i].p_type)) unused.push_back(i);
  }
  if (loads.empty()) return false;
  Elf32_Phdr& load = ph[loads[rng() % loads.size()]];
  // An address inside that segment (its start when it is empty), and its page.
  const uint32_t inside = load.p_vaddr + (load.p_memsz != 0 ? static_cast<uint32_t>(rng() % load.p_memsz) : 0);
  const uint32_t page = inside & ~0xFFFu;
  switch (rng() % 5) {
    case 0:  // an unused header becomes an empty loadable segment off a page boundary
      if (unused.empty()) return false;
      ph[unused[rng() % unused.size()]] =
          make_phdr(PT_LOAD, load.p_offset, page + 1 + rng() % 0xFFF, 0, 0, random_rights(rng), 4);
      break;
    case 1: {  // an unused header becomes a loadable segment over one page of another
      if (unused.empty()) return false;
      const uint32_t skip = page > load.p_vaddr ? page - load.p_vaddr : 0;
      const uint32_t filesz = load.p_filesz > skip ? std::min<uint32_t>(load.p_filesz - skip, 4096) : 0;
      ph[unused[rng() % unused.size()]] =
          make_phdr(PT_LOAD, load.p_offset + skip, load.p_vaddr + skip, filesz, 4096, random_rights(rng), 4096);
      break;
    }
    case 2:  // other rights
      load.p_flags = (load.p_flags & ~7u) | random_rights(rng);
      break;
    case 3:  // nothing in memory, perhaps off a page boundary
      load.p_filesz = load.p_memsz = 0;
      if (rng() % 2) load.p_vaddr = inside;
      break;
    default:  // another order: the last segment over a page decides its rights
      std::swap(load, ph[rng() % ph.size()]);
      break;
  }
  memcpy(data + eh.e_phoff, ph.data(), ph.size() * sizeof(Elf32_Phdr));
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 4 == 0 && edit_program_headers(data, size, rng)) return size;
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  current_data = data;
  current_size = size;
  input_started_cpu_ms.store(cpu_ms());
  input_started_ms.store(now_ms());
  run_input(data, size);
  input_started_ms.store(0);
  return 0;
}

namespace {

// Each input takes one of four ways in, chosen by its fingerprint (so a replay
// takes the same one); a seed object takes all four.
void run_input(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint64_t print = fingerprint(data, size);
  const bool run_code = trusted.count(print) != 0;
  if (!run_code) rename_init_fini(bytes);

  static const struct {
    const char* what;
    bool from_file;
    int mode;
  } ways[] = {{"memory image, lazy binding", false, RTLD_LAZY},
              {"file, immediate binding", true, RTLD_NOW | RTLD_GLOBAL},
              {"memory image, immediate binding", false, RTLD_NOW},
              {"file, lazy binding", true, RTLD_LAZY | RTLD_GLOBAL}};
  for (unsigned w = 0; w < 4; ++w) {
    if (!run_code && w != ((print >> 7) & 3)) continue;
    if (ways[w].from_file) {
      const int fd = ::open("fuzz_input.so", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) continue;
      const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      close(fd);
      if (!written) continue;
    }
    run_checked(ways[w].what, bytes, ways[w].from_file, ways[w].mode, run_code);
  }
}

}  // namespace
