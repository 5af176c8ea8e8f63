// Command line of vantu-t2e-run and the process-wide settings it fills.
#pragma once

#include <string>
#include <unordered_map>

extern std::string configJson;
extern std::string promptText;
extern std::string outputFilePath;
extern std::string dimensionFilePath;
extern std::string profileFilePath;
extern std::string logLevelName;
// Long name of every accepted option (short forms under their long names).
extern std::unordered_map<std::string, bool> givenOptions;

// False after an option error (message already written); help exits with 0.
bool parseCommandLine(int argc, char** argv);
void printUsage(const char* programPath);
bool isOptionGiven(const std::string& longName);
