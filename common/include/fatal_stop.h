/* The one way the image ends the process on its own account (a lazy binding that
 * cannot be resolved, a stand-in call defined never to fail, a broken mutex word, ...).
 *
 * Everything written before reaches its stream first, whatever the stream is
 * (terminal, pipe, file): the object's buffered output and the log lines, then the
 * reason, one line on the error stream; SIGABRT then ends the process (status 134).
 *
 * Safe on any thread, with any of the image's locks held: the flush takes only the C
 * library's stream locks, which are recursive per thread, so a stop from inside the
 * log sink (which holds the standard output's lock) or under the loader lock cannot
 * wait for itself; no image lock is taken. Another thread holds a stream lock only for
 * one stream call and waits for no image lock meanwhile. */
#ifndef FATAL_STOP_H
#define FATAL_STOP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flushes every stream (SIGPIPE ignored from here on): the first step of a stop, for
 * a path that then ends the process its own way (std::terminate's handler). */
void brolt_flush_before_stop(void);

/* Flushes every stream, writes the printf-style reason and a newline to stderr, and
 * aborts. */
void brolt_fatal_stop(const char* format, ...) __attribute__((noreturn, format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
