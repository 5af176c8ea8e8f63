// Fixture files have fixed relative names, so each test process works in a directory of its own.
#include "private_directory.h"

namespace {

[[maybe_unused]] ::testing::Environment* const private_directory =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectory("loader-core"));

}  // namespace
