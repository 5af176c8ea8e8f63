/* The runtime library's system layer: command line, mutex pool, and the loader's
 * default file and memory functions (they take the DSP's argument values). */
#ifndef SYS_LAYER_H
#define SYS_LAYER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int sys_get_cmdline(char* buffer, int size);
/* Characters of that command line, terminator not counted: a buffer needs one more
 * byte to hold it whole (sys_get_cmdline cuts what does not fit). */
size_t sys_cmdline_length(void);

/* Pool mutexes: the word holds the handle of one of 64 pool entries. */
typedef uint32_t sys_mtx_t;
void sys_Mtxinit(sys_mtx_t* mutex);
void sys_Mtxdst(sys_mtx_t* mutex);
void sys_Mtxlock(sys_mtx_t* mutex);
void sys_Mtxunlock(sys_mtx_t* mutex);
/* Takes the mutex if it is free: 1 when taken, 0 when another holds it. */
int sys_Mtxtrylock(sys_mtx_t* mutex);
void lockMutex(sys_mtx_t* mutex);
void unlockMutex(sys_mtx_t* mutex);

/* DSP argument values. */
#define SYS_O_RDONLY_BINARY 0x8000
#define SYS_MAP_PRIVATE_COPY 0x1
#define SYS_MAP_ANONYMOUS 0x1000
#define SYS_PROT_READ 1
#define SYS_PROT_WRITE 2
#define SYS_PROT_EXEC 4
#define SYS_MAP_FAILED ((void*)-1)

/* The loader's default hook functions. */
int sys_dl_open(const char* path, int flags);
int sys_dl_close(int fd);
size_t sys_dl_read(int fd, void* buffer, size_t count);
off_t sys_dl_lseek(int fd, off_t offset, int whence);
void* sys_dl_malloc(size_t size);
void sys_dl_free(void* memory);
void* sys_dl_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset,
                  int context);
int sys_dl_munmap(void* address, size_t length, int context);
int sys_dl_mprotect(void* address, size_t length, int protection, int context);
/* The identity of the file behind a descriptor that sys_dl_open gave: its device
 * and inode. 0, or -1 when the descriptor names no file. */
int sys_dl_file_identity(int fd, uint64_t* device, uint64_t* inode);

/* Heap limit: the total of live heap blocks that malloc and its relatives hand out
 * (usable sizes). Start-up sets it from the launcher's heapSize word. */
#define SYS_HEAP_DEFAULT_SIZE 0x10000000u
void sys_heap_set_limit(size_t bytes);
size_t sys_heap_limit(void);
size_t sys_heap_in_use(void);
/* While on (calls nest), the calling thread's allocations are not charged to the limit:
 * the operating system's own use of the C library (a new thread's set-up, a stack
 * query) takes memory of its own, as a kernel's does. Every block taken while on must
 * be given back while on. */
void sys_heap_uncharged(int on);

/* The system's truncation hook; the image's ftruncate calls it. */
int sys_ftrunc(int fd, int offset);

/* Thread-exit destructors (C++ thread_local), run by the C library at thread exit and
 * at exit for the main thread. */
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso_handle);
void __call_tls_dtors(void);

/* Exit handlers of loaded objects (atexit, on_exit and __cxa_atexit under an object's
 * DSO handle). sys_run_exit_handlers runs, newest first and each once, those whose
 * handle `owned` accepts, and drops their quick-exit handlers (an object's close;
 * on_exit handlers get status 0), or every one with a null `owned` (the end of the
 * program; on_exit handlers get the status noted by sys_note_exit_status); handlers
 * registered meanwhile are run as well. Only images with the replaced C library
 * functions define them. */
typedef int (*sys_exit_handler_owner)(const void* dso_handle, const void* context);
void sys_run_exit_handlers(sys_exit_handler_owner owned, const void* context);
void sys_note_exit_status(int status);

#ifdef __cplusplus
}
#endif

#endif
