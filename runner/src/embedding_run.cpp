#include "embedding_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "settings.h"

void embeddingCallback(const uint32_t* dimensions, uint32_t rank, const float* values, void* /*userData*/) {
  std::ofstream dimensionFile(dimensionFilePath);  // a failed open turns every write below into a no-op
  dimensionFile << "{\n \"Rank\" : " << rank << ",\n \"Dimensions\" : [";

  std::cout << "RANK of DIMENSIONS : " << rank << "\n" << std::endl;
  std::cout << "EMBEDDING DIMENSIONS : [ ";
  uint64_t elementCount = 1;  // wraps like the library's own unsigned 64-bit product
  for (uint32_t i = 0; i < rank; ++i) {
    std::cout << dimensions[i] << (i + 1 == rank ? " ]\n" : ", ");
    if (i) dimensionFile << ",";
    dimensionFile << dimensions[i];
    elementCount *= dimensions[i];
  }
  if (rank == 0) std::cout << "]\n";  // no dimension to close the bracket with

  if (dimensionFile.is_open()) {
    dimensionFile << "],\n \"Size\" : " << elementCount << "\n}";
    dimensionFile.close();
  }
  std::cout << std::endl;
  std::cout << "GENERATED EMBEDDING SIZE : " << elementCount << std::endl;

  FILE* rawFile = std::fopen(outputFilePath.c_str(), "wb");
  if (!rawFile) {
    std::cerr << "Error in opening file for writing!" << std::endl;
    return;
  }
  std::fwrite(values, sizeof(float), elementCount, rawFile);
  std::fclose(rawFile);
  std::cout << "Embedding vectors saved in " << outputFilePath << std::endl;
  std::cout << "Embedding Dimension saved in " << dimensionFilePath << std::endl;
}

void profileJsonAlloc(uint64_t size, char** text) {
  *text = static_cast<char*>(std::malloc(size));
  if (!*text) throw std::runtime_error("Cannot allocate memory for JSON data");
}

namespace {

// Owns the profile text from the moment the library stores it, so it is freed
// on every path, including a fetch that fails after allocating.
struct ProfileText {
  char* text = nullptr;
  ~ProfileText() { std::free(text); }
};

// Releases the embedding when generation ends, normally or by an exception.
class EmbeddingReleaser {
 public:
  explicit EmbeddingReleaser(VantuEmbedding_Handle_t embedding) : embedding_(embedding) {}
  ~EmbeddingReleaser() { releaseEmbedding(&embedding_); }
  EmbeddingReleaser(const EmbeddingReleaser&) = delete;
  EmbeddingReleaser& operator=(const EmbeddingReleaser&) = delete;

 private:
  VantuEmbedding_Handle_t embedding_;
};

}  // namespace

void writeProfileData(const Profile& profile) {
  ProfileText profileText;
  if (VantuProfile_getJsonData(profile.handle(), profileJsonAlloc, &profileText.text) != 0)
    throw std::runtime_error("Failed to get the profile data");
  // Exclusive creation: never overwrite a file that appeared since the
  // command-line check, such as this run's own output files.
  FILE* file = std::fopen(profileFilePath.c_str(), "wx");
  if (!file) throw std::runtime_error("Cannot create profile output file with name:" + profileFilePath);
  std::fwrite(profileText.text, 1, std::strlen(profileText.text), file);
  std::fclose(file);
}

VantuEmbedding_Handle_t createEmbedding(const std::shared_ptr<Profile>& profile, const std::shared_ptr<Log>& log) {
  std::shared_ptr<Profile> profileOwner = profile;
  std::shared_ptr<Log> logOwner = log;
  EmbeddingConfig config(configJson, profileOwner, logOwner);
  VantuEmbedding_Handle_t embedding = nullptr;
  if (VantuEmbedding_create(config.handle(), &embedding) != 0 || !embedding)
    throw std::runtime_error("Failed to create the embedding.");
  return embedding;
  // config is freed here, then logOwner and profileOwner are released
}

void generateAndRelease(VantuEmbedding_Handle_t embedding, const std::string& prompt,
                        VantuEmbedding_GenerateCallback_t callback) {
  EmbeddingReleaser releaser(embedding);
  std::cout << "[PROMPT]: " << prompt << std::endl << std::endl;
  if (VantuEmbedding_generate(embedding, prompt.c_str(), callback, nullptr) != 0)
    throw std::runtime_error("Failed to generate embedding.");  // released before main prints this
  std::cout << std::endl;
}

int runEmbedding() {
  if (isOptionGiven("--pid")) std::cout << "vantu-t2t-run pid: " << getpid() << std::endl;
  std::cout << "Using libVantu.so version " << Vantu_getApiMajorVersion() << "." << Vantu_getApiMinorVersion() << "."
            << Vantu_getApiPatchVersion() << "\n"
            << std::endl;

  // Declared in this order so that the Log goes before the Profile.
  std::shared_ptr<Profile> profile;
  std::shared_ptr<Log> log;
  try {
    if (isOptionGiven("--profile")) profile = std::make_shared<Profile>();
    if (isOptionGiven("--log")) log = std::make_shared<Log>(logLevelName);
    VantuEmbedding_Handle_t embedding = createEmbedding(profile, log);
    generateAndRelease(embedding, promptText, embeddingCallback);
    if (profile) writeProfileData(*profile);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << std::endl;
    log.reset();
    profile.reset();
    return 1;
  }
  log.reset();
  profile.reset();
  return 0;
}
