// Opened by the program-end test program and left open.
#include "end_parts.h"

END_PARTS("plugin")

extern "C" void end_plugin_start(const char* file) { start_end_parts(file); }

// Called from an exit handler that the program registers after opening the plug-in:
// the plug-in's static stream is still open then.
extern "C" void end_plugin_note() {
  kept_file << "plugin note from the program\n";
  printf("program's late handler uses the plugin\n");
}
