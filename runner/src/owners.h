// Owners of the inference library's handles: each frees its handle when destroyed.
#pragma once

#include <memory>
#include <string>

#include "Vantu.h"

class Profile {
 public:
  Profile();  // throws std::runtime_error when the library gives no profiler
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  VantuProfile_Handle_t handle() const { return handle_; }

 private:
  VantuProfile_Handle_t handle_ = nullptr;
};

class Log {
 public:
  explicit Log(const std::string& levelName);  // throws std::runtime_error
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  VantuLog_Handle_t handle() const { return handle_; }

 private:
  VantuLog_Handle_t handle_ = nullptr;
};

// Frees only its configuration; the bound profiler and logger stay with their owners.
class EmbeddingConfig {
 public:
  EmbeddingConfig(const std::string& json, const std::shared_ptr<Profile>& profile,
                  const std::shared_ptr<Log>& log);
  ~EmbeddingConfig();
  EmbeddingConfig(const EmbeddingConfig&) = delete;
  EmbeddingConfig& operator=(const EmbeddingConfig&) = delete;
  VantuEmbeddingConfig_Handle_t handle() const { return configHandle_; }

 private:
  void release();

  VantuEmbeddingConfig_Handle_t configHandle_ = nullptr;
  VantuProfile_Handle_t profileHandle_ = nullptr;
  VantuLog_Handle_t logHandle_ = nullptr;
};

// Frees the embedding; a failure is reported and the handle counts as gone.
void releaseEmbedding(VantuEmbedding_Handle_t* embedding);

// Library level of a --log name: error 1, warn 2, info 3, anything else 4.
VantuLog_Level_t logLevelFromName(const std::string& levelName);
