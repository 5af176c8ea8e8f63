// The runtime-library layer in this process: mutex pool, the loader's default file and
// memory functions, the heap limit, ftruncate and thread-exit destructors.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stdout_capture.h"
#include "heap_limit.h"
#include "sys_layer.h"

namespace {

// ---------------------------------------------------------------- mutex pool

TEST(MutexPool, InitStoresAHandleAndDestroyZeroesTheWord) {
  // Each sys_Mtxinit takes a handle from the pool and writes it into the word, so two live words
  // must hold two different non-zero values; sys_Mtxdst gives the handle back and writes 0, which
  // is what the final checks read.
  sys_mtx_t a = 0, b = 0;
  sys_Mtxinit(&a);
  sys_Mtxinit(&b);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  sys_Mtxlock(&a);
  // b is locked through lockMutex and unlockMutex instead of the sys_ pair, so the test expects
  // those to accept a pool handle as well.
  lockMutex(&b);
  unlockMutex(&b);
  sys_Mtxunlock(&a);
  sys_Mtxdst(&a);
  sys_Mtxdst(&b);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
}

// Two rounds over 64 words prove that sys_Mtxdst returns handles to the pool: without that, the
// second round would ask for handles 65 to 128 and stop the program with the exhausted-pool
// message.
TEST(MutexPool, AllSixtyFourCanBeTakenAndGivenBackAgain) {
  sys_mtx_t words[64] = {};
  for (int round = 0; round < 2; ++round) {
    for (sys_mtx_t& w : words) sys_Mtxinit(&w);
    for (sys_mtx_t& w : words) {
      sys_Mtxlock(&w);
      sys_Mtxunlock(&w);
    }
    for (sys_mtx_t& w : words) sys_Mtxdst(&w);
  }
  for (sys_mtx_t w : words) EXPECT_EQ(w, 0u);
}

struct Counted {
  sys_mtx_t mutex = 0;
  long counter = 0;  // guarded by mutex
};

// The read and the write are separate steps on purpose, so that without real exclusion two threads
// can read the same value and one increment is lost; four threads times 20000 rounds must come to
// exactly 80000.
void* count_under_pool_mutex(void* p) {
  auto* shared = static_cast<Counted*>(p);
  for (int i = 0; i < 20000; ++i) {
    sys_Mtxlock(&shared->mutex);
    long value = shared->counter;
    shared->counter = value + 1;
    sys_Mtxunlock(&shared->mutex);
  }
  return nullptr;
}

TEST(MutexPool, ExcludesOtherThreads) {
  Counted shared;
  sys_Mtxinit(&shared.mutex);
  pthread_t threads[4];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, count_under_pool_mutex, &shared);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(shared.counter, 80000);
  sys_Mtxdst(&shared.mutex);
}

// EXPECT_DEATH runs the block in a child process. With the handles of the earlier tests in this
// file given back, the first 64 inits succeed and the 65th is the one that finds the pool empty.
TEST(MutexPoolDeathTest, ExhaustedPoolStopsTheProgram) {
  EXPECT_DEATH(
      {
        static sys_mtx_t words[65];
        for (sys_mtx_t& w : words) sys_Mtxinit(&w);
      },
      "mutex pool exhausted");
}

TEST(MutexPoolDeathTest, WordWithoutAHandleStopsTheProgram) {
  sys_mtx_t never_initialised = 0;
  // A zeroed word was never given a handle. 65 lies past the 64 the pool holds. Both must be
  // refused with the calling function's name in the message, not used as an index.
  EXPECT_DEATH(sys_Mtxlock(&never_initialised), "sys_Mtxlock: invalid mutex handle");
  sys_mtx_t out_of_range = 65;
  EXPECT_DEATH(sys_Mtxunlock(&out_of_range), "sys_Mtxunlock: invalid mutex handle");
}

// ---------------------------------------------------------------- loader hooks

constexpr int kContext = 0x5a5a;  // the hooks ignore it

// Each test gets a fresh temporary file of kFileSize bytes, opened through sys_dl_open, and the
// fixture keeps the expected bytes. TearDown closes only while fd_ is still open, so a test that
// closes the descriptor itself sets fd_ to -1.
class LoaderHooks : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 5000;

  void SetUp() override {
    char name[] = "/tmp/rtlib_hooks_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    // The pattern i * 7 + 3 truncated to char differs from byte to byte, so a read or mapping from
    // the wrong offset fails the memcmp. Byte 0 is 3, byte 1 is 10, and byte 40 is 283, which is
    // stored as 27.
    for (size_t i = 0; i < kFileSize; ++i) bytes_.push_back(static_cast<char>(i * 7 + 3));
    ASSERT_EQ(write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
    close(fd);
    // fd_ is also used directly with write and pread further on, so these tests expect sys_dl_open
    // to return a descriptor of this process.
    fd_ = sys_dl_open(path_.c_str(), SYS_O_RDONLY_BINARY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) sys_dl_close(fd_);
    unlink(path_.c_str());
  }

  std::string path_;
  std::vector<char> bytes_;
  int fd_ = -1;
};

TEST_F(LoaderHooks, ReadSeekAndClose) {
  char buffer[100];
  // Whence 0 counts from the start of the file, so the hook must return the new absolute position.
  EXPECT_EQ(sys_dl_lseek(fd_, 1000, 0), 1000);
  EXPECT_EQ(sys_dl_read(fd_, buffer, sizeof buffer), sizeof buffer);
  EXPECT_EQ(memcmp(buffer, bytes_.data() + 1000, sizeof buffer), 0);
  EXPECT_EQ(sys_dl_lseek(fd_, 4950, 0), 4950);
  // A read at 4950 asking for 100 bytes crosses the end at 5000, so only 50 come back. The next
  // read starts at the end and returns 0.
  EXPECT_EQ(sys_dl_read(fd_, buffer, sizeof buffer), 50u);  // the bytes that were there
  EXPECT_EQ(sys_dl_read(fd_, buffer, sizeof buffer), 0u);
  EXPECT_EQ(sys_dl_close(fd_), 0);
  fd_ = -1;
}

TEST_F(LoaderHooks, OpenOfAMissingFileFailsWithTheErrorNumber) {
  errno = 0;
  // errno is cleared first, so ENOENT can only have come from the failed open.
  EXPECT_EQ(sys_dl_open("/tmp/rtlib_hooks_no_such_file", SYS_O_RDONLY_BINARY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LoaderHooks, OpenIsReadOnly) {
  // The write must fail with EBADF, which shows the descriptor was opened for reading only.
  EXPECT_EQ(write(fd_, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(LoaderHooks, FileMappingIsAWritableCopyFromAnUnalignedOffset) {
  constexpr size_t kLength = 8192;
  constexpr off_t kOffset = 100;
  // The position is set to 17 and remembered, so that it can later be checked that mapping neither
  // used nor moved it.
  off_t position = sys_dl_lseek(fd_, 17, 0);
  auto* map = static_cast<char*>(
      sys_dl_mmap(nullptr, kLength, SYS_PROT_READ, SYS_MAP_PRIVATE_COPY, fd_, kOffset, kContext));
  ASSERT_NE(map, SYS_MAP_FAILED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(map) % 4096, 0u);
  // From offset 100, 4900 of the file's 5000 bytes fall inside the mapping. The remaining 3292
  // bytes of the 8192-byte length lie past the end of the file and must read as zero.
  const size_t in_file = kFileSize - kOffset;
  EXPECT_EQ(memcmp(map, bytes_.data() + kOffset, in_file), 0);
  for (size_t i = in_file; i < kLength; ++i) ASSERT_EQ(map[i], 0) << "byte " << i;
  // Writable although only reading was asked for, and private: the file keeps its bytes.
  memset(map, 0x11, 64);
  char first[64];
  // pread reads at a given offset without moving the position. It shows that the 0x11 bytes
  // written into the mapping never reached the file.
  ASSERT_EQ(pread(fd_, first, sizeof first, kOffset), 64);
  EXPECT_EQ(memcmp(first, bytes_.data() + kOffset, sizeof first), 0);
  EXPECT_EQ(sys_dl_lseek(fd_, 0, 1), position);  // mapping leaves the position alone
  EXPECT_EQ(sys_dl_munmap(map, kLength, kContext), 0);
}

// An offset of 6000 starts past the 5000-byte file. The call must not fail; it gives a whole page
// of zeros.
TEST_F(LoaderHooks, FileMappingPastTheEndIsZero) {
  auto* map = static_cast<unsigned char*>(
      sys_dl_mmap(nullptr, 4096, SYS_PROT_READ, SYS_MAP_PRIVATE_COPY, fd_, 6000, kContext));
  ASSERT_NE(static_cast<void*>(map), SYS_MAP_FAILED);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(map[i], 0) << "byte " << i;
  sys_dl_munmap(map, 4096, kContext);
}

TEST_F(LoaderHooks, AnonymousMappingIsFreshZeroedReadWriteMemory) {
  constexpr size_t kLength = 3 * 4096;
  auto* map = static_cast<unsigned char*>(sys_dl_mmap(
      nullptr, kLength, SYS_PROT_READ | SYS_PROT_WRITE, SYS_MAP_ANONYMOUS, -1, 0, kContext));
  ASSERT_NE(static_cast<void*>(map), SYS_MAP_FAILED);
  for (size_t i = 0; i < kLength; ++i) ASSERT_EQ(map[i], 0) << "byte " << i;
  memset(map, 0xab, kLength);
  EXPECT_EQ(map[kLength - 1], 0xab);
  sys_dl_munmap(map, kLength, kContext);
}

// Every case must return (void*)-1 rather than a null pointer. Descriptor 987 is expected not to
// be open in this process.
TEST_F(LoaderHooks, MappingFailuresAnswerAllOnes) {
  struct Case {
    const char* what;
    size_t length;
    int flags;
    int fd;
    off_t offset;
  } const cases[] = {
      {"copy without a descriptor", 4096, SYS_MAP_PRIVATE_COPY, -1, 0},
      {"copy of a closed descriptor", 4096, SYS_MAP_PRIVATE_COPY, 987, 0},
      {"copy at a negative offset", 4096, SYS_MAP_PRIVATE_COPY, fd_, -4096},
      {"anonymous with a descriptor", 4096, SYS_MAP_ANONYMOUS, fd_, 0},
      {"no mapping kind", 4096, 0, -1, 0},
      {"length 0", 0, SYS_MAP_ANONYMOUS, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys_dl_mmap(nullptr, c.length, SYS_PROT_READ, c.flags, c.fd, c.offset, kContext),
              reinterpret_cast<void*>(-1))
        << c.what;
  }
}

TEST(LoaderHooksProtect, UnalignedStartIsRefused) {
  void* map = sys_dl_mmap(nullptr, 8192, 3, SYS_MAP_ANONYMOUS, -1, 0, kContext);
  ASSERT_NE(map, SYS_MAP_FAILED);
  // Offset 16 is not a multiple of 4096, so the call is refused. The second page of the same
  // mapping starts on a 4096 boundary and is accepted.
  EXPECT_EQ(sys_dl_mprotect(static_cast<char*>(map) + 16, 4096, SYS_PROT_READ, kContext), -1);
  EXPECT_EQ(sys_dl_mprotect(static_cast<char*>(map) + 4096, 4096, SYS_PROT_READ, kContext), 0);
  sys_dl_munmap(map, 8192, kContext);
}

// Only the write inside EXPECT_DEATH runs in a child, which the read-only page kills. The parent's
// page is then given the write bit again and must accept the write that follows.
TEST(LoaderHooksProtectDeathTest, ReadOnlyProtectionStopsWritesAndWriteBitRestoresThem) {
  auto* map = static_cast<volatile char*>(
      sys_dl_mmap(nullptr, 4096, 3, SYS_MAP_ANONYMOUS, -1, 0, kContext));
  ASSERT_NE(const_cast<char*>(map), SYS_MAP_FAILED);
  ASSERT_EQ(sys_dl_mprotect(const_cast<char*>(map), 4096, SYS_PROT_READ, kContext), 0);
  EXPECT_EQ(map[0], 0);
  EXPECT_DEATH(map[0] = 1, "");
  ASSERT_EQ(sys_dl_mprotect(const_cast<char*>(map), 4096, SYS_PROT_READ | SYS_PROT_WRITE, kContext), 0);
  map[0] = 1;
  EXPECT_EQ(map[0], 1);
}

TEST(LoaderHooksMemory, MallocAndFreeForward) {
  void* block = sys_dl_malloc(100);
  ASSERT_NE(block, nullptr);
  memset(block, 1, 100);
  sys_dl_free(block);
}

// ---------------------------------------------------------------- C library guarantees

TEST(CLibrary, MemalignGivesPageAlignedBlocks) {
  // The sizes run from one byte to 1 MiB. 4096-byte alignment must hold for small blocks as well
  // as for large ones.
  for (size_t size : {1u, 4096u, 10000u, 1u << 20}) {
    void* block = memalign(4096, size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << size;
    free(block);
  }
}

// With a null buffer and size 0, vsnprintf writes nothing and returns the length the output would
// have. For example "%s:%d" with "abc" and 12345 gives "abc:12345", which is 9 characters.
int measure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  return length;
}

TEST(CLibrary, VsnprintfWithNullBufferMeasures) {
  EXPECT_EQ(measure("%s:%d", "abc", 12345), 9);
  EXPECT_EQ(measure("%1000d", 1), 1000);
  EXPECT_EQ(measure(""), 0);
}

// ---------------------------------------------------------------- heap limit

class HeapLimit : public ::testing::Test {
 protected:
  // Leaves `room` bytes of heap above what is in use now.
  void leave_room(size_t room) { heap_.leave_room(room); }
  HeapLimitGuard heap_;  // the limit comes back after each test
};

// saved() is the limit that was in force when the guard was made, so this checks the limit this
// process starts with.
TEST_F(HeapLimit, DefaultIsTheLaunchersHeapSize) { EXPECT_EQ(heap_.saved(), 0x10000000u); }

// With 1 MiB of room, each 2 MiB request must fail, and calloc's 2 times 1 MiB is counted as its
// product. posix_memalign reports ENOMEM through its return value instead of returning null. After
// the refusals, a 512 KiB block still fits; the check uses GE because the count may take more than
// the bytes requested.
TEST_F(HeapLimit, RequestsPastTheLimitAreRefused) {
  const size_t before = sys_heap_in_use();
  leave_room(1 << 20);
  errno = 0;
  EXPECT_EQ(malloc(2 << 20), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(calloc(2, 1 << 20), nullptr);
  EXPECT_EQ(memalign(4096, 2 << 20), nullptr);
  EXPECT_EQ(aligned_alloc(4096, 2 << 20), nullptr);
  EXPECT_EQ(valloc(2 << 20), nullptr);
  void* result = nullptr;
  EXPECT_EQ(posix_memalign(&result, 64, 2 << 20), ENOMEM);
  EXPECT_EQ(sys_heap_in_use(), before);  // refusals take nothing

  void* fits = malloc(512 << 10);
  ASSERT_NE(fits, nullptr);
  EXPECT_GE(sys_heap_in_use(), before + (512 << 10));
  free(fits);
  EXPECT_EQ(sys_heap_in_use(), before);
}

TEST_F(HeapLimit, CallocOverflowIsRefused) {
  errno = 0;
  // The product of SIZE_MAX / 2 and 4 does not fit in size_t, so calloc must refuse it with ENOMEM
  // rather than work with the wrapped value.
  EXPECT_EQ(calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// A failed realloc must leave the block where it was: the same bytes and the same heap count. The
// 32 KiB growth that follows fits in the 64 KiB room, and the first 1000 bytes must come with it.
TEST_F(HeapLimit, FailedReallocKeepsTheOldBlock) {
  auto* block = static_cast<char*>(malloc(1000));
  ASSERT_NE(block, nullptr);
  memset(block, 'q', 1000);
  const size_t held = sys_heap_in_use();
  leave_room(64 << 10);
  EXPECT_EQ(realloc(block, 1 << 20), nullptr);
  EXPECT_EQ(sys_heap_in_use(), held);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 'q');
  auto* grown = static_cast<char*>(realloc(block, 32 << 10));  // fits in the room
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[999], 'q');
  free(grown);
}

TEST_F(HeapLimit, CppAllocationIsLimitedToo) {
  leave_room(1 << 20);
  char* volatile block = nullptr;  // kept, so the allocation cannot be left out
  // new asks for 4 MiB with only 1 MiB of room, so it must throw bad_alloc. block then stays null,
  // and delete[] of null does nothing.
  EXPECT_THROW(block = new char[4 << 20], std::bad_alloc);
  delete[] block;
}

// Every allocation road gives back exactly what it took.
TEST_F(HeapLimit, AccountingBalancesOverEveryAllocationRoad) {
  std::vector<void*> blocks;
  blocks.reserve(16);  // the vector's own buffer is taken before counting starts
  const size_t before = sys_heap_in_use();
  blocks.push_back(malloc(10));
  blocks.push_back(malloc(0));
  blocks.push_back(calloc(7, 13));
  blocks.push_back(memalign(4096, 5000));
  blocks.push_back(aligned_alloc(64, 640));
  blocks.push_back(valloc(100));
  blocks.push_back(pvalloc(100));
  void* aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 32, 300), 0);
  blocks.push_back(aligned);
  blocks.push_back(strdup("copied by the C library"));
  void* moving = malloc(16);
  // Growing from 16 to 100000 bytes moves the block, and the shrink keeps the block; each step
  // must settle the count for the bytes it gives up.
  moving = realloc(moving, 100000);  // moves
  moving = realloc(moving, 8);       // shrinks
  blocks.push_back(moving);
  void* dropped = malloc(50);
  // realloc with size 0 frees the block here and returns null, so nothing of it may stay counted.
  EXPECT_EQ(realloc(dropped, 0), nullptr);  // frees
  std::string* text = new std::string(500, 'x');
  for (void* b : blocks) ASSERT_NE(b, nullptr);
  EXPECT_GT(sys_heap_in_use(), before);
  delete text;
  for (void* b : blocks) free(b);
  EXPECT_EQ(sys_heap_in_use(), before);
  // Having at most 16 entries means reserve(16) was enough, so the vector never took a new buffer
  // while the count was being measured.
  EXPECT_LE(blocks.size(), 16u);
}

// ---------------------------------------------------------------- ftruncate

TEST(Ftruncate, GoesThroughTheSystemHookAndFails) {
  char name[] = "/tmp/rtlib_trunc_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  // Standard output is captured only around the ftruncate call, so the message the hook prints can
  // be compared exactly.
  StdoutCapture capture;
  int status = ftruncate(fd, 2);
  std::string printed = capture.text();
  struct stat info;
  fstat(fd, &info);
  close(fd);
  unlink(name);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(printed, "test_utils::sys_ftrunc stubbed out\n");
  // The file's size is still the 10 bytes written, which shows the failed ftruncate truncated
  // nothing.
  EXPECT_EQ(info.st_size, 10);
}

// ---------------------------------------------------------------- thread-exit destructors

struct Event {
  // delta carries the +1 or -1 passed to the reference-count hook; the name-only events keep it at
  // 0.
  std::string what;
  void* dso;
  long delta;
  bool operator==(const Event& other) const {
    return what == other.what && dso == other.dso && delta == other.delta;
  }
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.what << "(" << e.dso << ", " << e.delta << ")";
}

// Worker threads and the main thread both record events, so every access to g_events goes through
// this lock.
pthread_mutex_t g_events_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<Event> g_events;

void record(const std::string& what, void* dso, long delta) {
  pthread_mutex_lock(&g_events_lock);
  g_events.push_back({what, dso, delta});
  pthread_mutex_unlock(&g_events_lock);
}

// The log is swapped out under the lock, which leaves it empty. Each test calls this once first to
// drop events left by earlier code.
std::vector<Event> take_events() {
  pthread_mutex_lock(&g_events_lock);
  std::vector<Event> events;
  events.swap(g_events);
  pthread_mutex_unlock(&g_events_lock);
  return events;
}

}  // namespace

// The loader's reference-count hook, as the image would hold it: here it records.
extern "C" void __dl_cxa_refcount(void* address, ssize_t delta) { record("refcount", address, delta); }

// The hidden __dso_handle is this object's own handle, so its address is what a thread_local
// object's registration passes as its object, as the first test's expected events show.
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace {

// These addresses are never dereferenced. They only travel to the reference-count hook, which
// records them for comparison.
void* const kObjectA = reinterpret_cast<void*>(0x1000);
void* const kObjectB = reinterpret_cast<void*>(0x2000);

void destructor_named(void* name) { record(static_cast<const char*>(name), nullptr, 0); }

// Joining the thread returns only after it has exited, so its thread-exit destructors have run
// before the events are read.
void* run_in_thread(void* (*body)(void*)) {
  pthread_t thread;
  pthread_create(&thread, nullptr, body, nullptr);
  void* result = nullptr;
  pthread_join(thread, &result);
  return result;
}

struct Tracked {
  ~Tracked() { record("~Tracked", nullptr, 0); }
};

// The thread_local object is registered when the body first uses it, which gives the +1. Its
// destructor runs after the body at thread exit, and the -1 follows it.
TEST(ThreadExitDestructors, ThreadLocalObjectReportsRegistrationAndRun) {
  take_events();
  run_in_thread([](void*) -> void* {
    static thread_local Tracked object;
    (void)&object;
    record("body ends", nullptr, 0);
    return nullptr;
  });
  std::vector<Event> expected = {{"refcount", &__dso_handle, +1},
                                 {"body ends", nullptr, 0},
                                 {"~Tracked", nullptr, 0},
                                 {"refcount", &__dso_handle, -1}};
  EXPECT_EQ(take_events(), expected);
}

// Destructors run in reverse order of registration. The one registered with a null object produces
// no reference-count events, while each named object's -1 comes straight after its own destructor.
TEST(ThreadExitDestructors, RunNewestFirstAndReportOnlyNamedObjects) {
  take_events();
  run_in_thread([](void*) -> void* {
    __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("first"), kObjectA);
    __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("second"), kObjectB);
    __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("no object"), nullptr);
    record("body ends", nullptr, 0);
    return nullptr;
  });
  std::vector<Event> expected = {{"refcount", kObjectA, +1}, {"refcount", kObjectB, +1},
                                 {"body ends", nullptr, 0},  {"no object", nullptr, 0},
                                 {"second", nullptr, 0},     {"refcount", kObjectB, -1},
                                 {"first", nullptr, 0},      {"refcount", kObjectA, -1}};
  EXPECT_EQ(take_events(), expected);
}

// This destructor registers another while thread-exit destructors are running. The expected order
// has inner's +1 before outer's -1, and inner runs after outer has finished.
void register_another(void*) {
  record("outer", nullptr, 0);
  __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("inner"), kObjectB);
}

TEST(ThreadExitDestructors, OneRegisteredWhileRunningRunsToo) {
  take_events();
  run_in_thread([](void*) -> void* {
    __cxa_thread_atexit_impl(register_another, nullptr, kObjectA);
    return nullptr;
  });
  std::vector<Event> expected = {{"refcount", kObjectA, +1}, {"outer", nullptr, 0},
                                 {"refcount", kObjectB, +1}, {"refcount", kObjectA, -1},
                                 {"inner", nullptr, 0},      {"refcount", kObjectB, -1}};
  EXPECT_EQ(take_events(), expected);
}

// The main thread's registration shows only its +1. Its destructor and -1 do not happen when the
// worker exits; they wait for the main thread's own exit, which the last test checks.
TEST(ThreadExitDestructors, EachThreadRunsOnlyItsOwn) {
  take_events();
  __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("main thread's"), kObjectA);
  run_in_thread([](void*) -> void* {
    __cxa_thread_atexit_impl(destructor_named, const_cast<char*>("worker's"), kObjectB);
    return nullptr;
  });
  std::vector<Event> expected = {{"refcount", kObjectA, +1}, {"refcount", kObjectB, +1},
                                 {"worker's", nullptr, 0},   {"refcount", kObjectB, -1}};
  EXPECT_EQ(take_events(), expected);
}

TEST(ThreadExitDestructors, RegistrationNeedsNoRoomInAFullHeap) {
  // The runtime's list of pending destructors is its own bookkeeping: a full heap
  // neither stops the program nor loses the destructor, and the heap's count is left
  // as it was.
  static int ran;
  // These values are statics because the lambdas are passed as plain function pointers and cannot
  // capture anything.
  static size_t in_use_before, in_use_registered;
  static int registered;
  ran = 0;
  run_in_thread([](void*) -> void* {
    in_use_before = sys_heap_in_use();
    // The guard keeps the heap full only until the thread body returns. The registered destructor
    // then runs at thread exit, after the guard has been destroyed.
    HeapLimitGuard full(0);
    registered = __cxa_thread_atexit_impl([](void*) { ++ran; }, nullptr, nullptr);
    in_use_registered = sys_heap_in_use();
    return nullptr;
  });
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(in_use_registered, in_use_before);
}

// The block runs in a child process. exit(3) must run the main thread's registered destructors,
// whose line on stderr is matched along with exit code 3.
TEST(ThreadExitDestructorsDeathTest, MainThreadsRunAtExit) {
  EXPECT_EXIT(
      {
        __cxa_thread_atexit_impl(
            [](void*) {
              fputs("main thread destructor ran\n", stderr);
              fflush(stderr);
            },
            nullptr, nullptr);
        exit(3);
      },
      ::testing::ExitedWithCode(3), "main thread destructor ran");
}

}  // namespace
