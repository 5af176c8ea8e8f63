// std::terminate's default handler (an exception nobody catches, a noexcept function
// that throws) prints why the program ends and aborts. abort flushes nothing, so on a
// pipe or a file the program's own output before it would be lost; the image links
// the handler wrapped (--wrap in the image recipe) to flush every stream first. The
// handler's message and SIGABRT stay as they are.
#include "fatal_stop.h"

extern "C" [[noreturn]] void __real__ZN9__gnu_cxx27__verbose_terminate_handlerEv();

extern "C" [[noreturn]] void __wrap__ZN9__gnu_cxx27__verbose_terminate_handlerEv() {
  brolt_flush_before_stop();
  __real__ZN9__gnu_cxx27__verbose_terminate_handlerEv();
}
