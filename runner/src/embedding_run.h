// The embedding run: result callback, output files and profile dump.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Vantu.h"
#include "owners.h"

// Set when a raw or dimension file of this run was not written whole (the
// message is already out); the run then exits with 1. Written and read on the
// runner's only thread (the callback runs inside generation on it): no lock.
extern bool resultFileFailed;

// Reports a result on the console and writes the raw and dimension files.
void embeddingCallback(const uint32_t* dimensions, uint32_t rank, const float* values, void* userData);

// Storage for the profile text; throws when malloc gives none.
void profileJsonAlloc(uint64_t size, char** text);

// Fetches the profile text and writes it to a new profile file.
void writeProfileData(const Profile& profile);

// Creates the configuration (freed again before returning) and the embedding.
VantuEmbedding_Handle_t createEmbedding(const std::shared_ptr<Profile>& profile, const std::shared_ptr<Log>& log);

// Prints the prompt, generates its embedding through `callback` and releases
// the embedding exactly once, however generation ends.
void generateAndRelease(VantuEmbedding_Handle_t embedding, const std::string& prompt,
                        VantuEmbedding_GenerateCallback_t callback);

// The whole program after the command line: returns the exit code.
int runEmbedding();
