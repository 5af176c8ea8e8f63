/* Which threads are the program's, as against the platform's. */
#ifndef PROGRAM_THREADS_H
#define PROGRAM_THREADS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Threads of the platform itself (the operating system's timer service, a request's
 * time-out thread, a release listener), as against the program's: such a thread calls
 * sys_platform_thread first, and counts as the platform's until it ends. */
void sys_platform_thread(void);
/* Live threads of the program: every thread of the process but the start-up thread
 * (the launcher's) and the platform's own. A thread that is ending may still count
 * for a moment after its last code of the program has run. */
uint32_t sys_program_threads(void);

#ifdef __cplusplus
}
#endif

#endif
