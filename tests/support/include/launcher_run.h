// For the native tests that brolt_image_test builds: runs the launcher image under the
// emulator and names the objects the build put in the objects folder. QEMU_PATH,
// LAUNCHER_PATH and OBJECT_DIR come from brolt_image_test.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

// Runs the launcher with `args` after the image path; the simulator's command line is
// the image path and these arguments joined by blanks.
inline ChildResult run_launcher(const std::vector<std::string>& args, const ChildOptions& options = {}) {
  std::vector<std::string> argv = {QEMU_PATH, LAUNCHER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, options);
}

// The path of an object built into the objects folder.
inline std::string built_object(const std::string& file) { return std::string(OBJECT_DIR) + "/" + file; }
