/* Built without the start-up support: no finaliser of its own. It registers an exit
 * handler with the image under its own handle, as code built by another toolchain
 * may; the handler must run at the object's close, never after it is mapped out. */
#include <stdio.h>

extern char __dso_handle[];
int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);

static void say(void *text) { printf("%s\n", (const char *)text); }

void bare_register(void) { __cxa_atexit(say, "bare object handler", __dso_handle); }
