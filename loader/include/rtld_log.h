/* The loader's two ways of reporting, and the checked release through the hook table.
 *
 *  - log-only: progress (level 2) and reported-only errors (level 3) go to
 *    PYX_debug_v2 when the image links it, else to the hook table's msg slot,
 *    else nowhere; nothing is recorded.
 *  - recorded: the hook table's msg slot at level 3 when it is set, then the
 *    dlerror text through _rtld_error (first error since the last clear wins).
 *
 * The file argument is the message's fixed source name ("rtld", "map_object",
 * "headers", ...), the line its fixed line number: readers of the log match on
 * both, so they stay as they are when code moves to another file. */
#ifndef RTLD_LOG_H
#define RTLD_LOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTLD_LEVEL_PROGRESS 2
#define RTLD_LEVEL_ERROR 3
#define RTLD_LEVEL_FATAL 4

void rtld_log_only(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void rtld_log_record(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Formats into `buffer` (cut to `size` as vsnprintf cuts): the loader's own
 * conversions without the C library's stream machinery, the C library's for the rest. */
void rtld_format_text(char* buffer, size_t size, const char* fmt, va_list ap);

/* Allocation through the installed hook table; null when no malloc slot is set. */
void* rtld_malloc(size_t size);
/* Release through the installed hook table; a null free slot skips the release
 * and logs "FREE, free corrupted, ignore" at level 4 with file and line. */
void rtld_free_checked(void* memory, const char* file, int line);

#ifdef __cplusplus
}
#endif

#define RTLD_LOG(level, file, line, ...) rtld_log_only((level), (file), (line), __VA_ARGS__)
#define RTLD_RECORD(file, line, ...) rtld_log_record((file), (line), __VA_ARGS__)
#define RTLD_FREE(memory, file, line) rtld_free_checked((memory), (file), (line))

#endif
