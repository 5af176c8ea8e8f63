/* The log sink: every diagnostic line of the image, in one format:
 * "<message>:<level text>:0x<thread id>:<line>:<file>\n". Levels 0 to 4 print as
 * "   LOW", "MEDIUM", "  HIGH", " ERROR", " FATAL"; any other value as "UNDEF ". */
#ifndef PYX_LOG_H
#define PYX_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

#define PYX_LOG_LOW 0
#define PYX_LOG_MEDIUM 1
#define PYX_LOG_HIGH 2
#define PYX_LOG_ERROR 3
#define PYX_LOG_FATAL 4

/* Writes one line; newlines in the message print as blanks (the caller's text is
 * left as it is). */
void PYX_debug(const char* msg, int level, const char* filename, int line);

/* printf-style: the whole message, of any length, through a heap buffer of the exact
 * size; dropped silently when that buffer cannot be had. Level comes first here. */
void PYX_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* The message is cut to 255 characters; the tag fills the file field, the line -1. */
void __android_log_print(int level, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The same as PYX_debug. */
void rtld_msg(const char* msg, int level, const char* filename, int line);

/* Accepted and ignored: prints nothing, evaluates nothing. */
void PYX_debug_runtime(int level, const char* file, int line, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif
