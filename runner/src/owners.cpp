/*
 * Each owner creates its library handle in its constructor and frees it in its destructor.
 * Creation throws std::runtime_error when the call fails or gives a null handle. A failed free is
 * only reported on the error stream, so destructors never throw. EmbeddingConfig parses the JSON
 * into a configuration and binds the handles of the profiler and logger it is given, but frees
 * only the configuration.
 */
#include "owners.h"

#include <iostream>
#include <stdexcept>

Profile::Profile() {
  if (VantuProfile_create(nullptr, &handle_) != 0 || !handle_)
    throw std::runtime_error("Failed to create the profile handle.");
}

Profile::~Profile() {
  if (VantuProfile_free(handle_) != 0) std::cerr << "Failed to free the profile handle." << std::endl;
}

// Names are matched exactly, so "verbose" and any unlisted name both map to 4.
VantuLog_Level_t logLevelFromName(const std::string& levelName) {
  if (levelName == "error") return 1;
  if (levelName == "warn") return 2;
  if (levelName == "info") return 3;
  return 4;
}

Log::Log(const std::string& levelName) {
  if (VantuLog_create(nullptr, nullptr, logLevelFromName(levelName), &handle_) != 0 || !handle_)
    throw std::runtime_error("Failed to create the Log handle.");
}

Log::~Log() {
  if (VantuLog_free(handle_) != 0) std::cerr << "Failed to free the Log handle." << std::endl;
}

EmbeddingConfig::EmbeddingConfig(const std::string& json, const std::shared_ptr<Profile>& profile,
                                 const std::shared_ptr<Log>& log) {
  // A failed create leaves the handle null, so nothing needs freeing before this throw.
  if (VantuEmbeddingConfig_createFromJson(json.c_str(), &configHandle_) != 0 || !configHandle_)
    throw std::runtime_error("Failed to create the embedding config.");
  if (profile) {
    profileHandle_ = profile->handle();
    if (VantuEmbeddingConfig_bindProfiler(configHandle_, profileHandle_) != 0) {
      release();  // the destructor does not run for a failed constructor
      throw std::runtime_error("Failed to bind the profile handle with the embedding config.");
    }
  }
  if (log) {
    logHandle_ = log->handle();
    if (VantuEmbeddingConfig_bindLogger(configHandle_, logHandle_) != 0) {
      release();
      throw std::runtime_error("Failed to bind the log handle with the embedding config.");
    }
  }
}

EmbeddingConfig::~EmbeddingConfig() { release(); }

void EmbeddingConfig::release() {
  // Called once by the destructor, or once by a constructor that is about to throw, which then
  // never reaches the destructor.
  if (VantuEmbeddingConfig_free(configHandle_) != 0) std::cerr << "Failed to free the embedding config." << std::endl;
  configHandle_ = nullptr;
}

void releaseEmbedding(VantuEmbedding_Handle_t* embedding) {
  if (VantuEmbedding_free(*embedding) != 0) std::cerr << "Failed to free the dialog." << std::endl;
}
