// Opened by the program-end test program and left open.
#include "end_parts.h"

END_PARTS("plugin")

extern "C" void end_plugin_start(const char* file) { start_end_parts(file); }
