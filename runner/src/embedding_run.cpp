#include "embedding_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "console.h"
#include "settings.h"

bool resultFileFailed = false;

namespace {

// Writes `count` items of `size` bytes and closes the file: 0 when all of them
// reached it and the flush and close succeeded, else the first failure's errno.
int writeWholeAndClose(FILE* file, const void* data, size_t size, uint64_t count) {
  int error = 0;
  errno = 0;
  if (count && std::fwrite(data, size, count, file) != count) error = errno ? errno : EIO;
  if (std::fflush(file) != 0 && !error) error = errno;
  if (std::fclose(file) != 0 && !error) error = errno;
  return error;
}

void reportWriteFailure(const std::string& path, int error) {
  std::cerr << "Error in writing file " << path << ": " << std::strerror(error) << std::endl;
  resultFileFailed = true;
}

// The dimension file as one text; false after a message when it was not written whole.
bool writeDimensionFile(const std::string& content) {
  FILE* file = std::fopen(dimensionFilePath.c_str(), "w");
  if (!file) {
    std::cerr << "Error in opening file for writing: " << dimensionFilePath << ": " << std::strerror(errno)
              << std::endl;
    resultFileFailed = true;
    return false;
  }
  if (int error = writeWholeAndClose(file, content.data(), 1, content.size())) {
    reportWriteFailure(dimensionFilePath, error);
    return false;
  }
  return true;
}

}  // namespace

void embeddingCallback(const uint32_t* dimensions, uint32_t rank, const float* values, void* /*userData*/) {
  std::ostringstream dimensionText;
  dimensionText << "{\n \"Rank\" : " << rank << ",\n \"Dimensions\" : [";

  std::cout << "RANK of DIMENSIONS : " << rank << "\n" << std::endl;
  std::cout << "EMBEDDING DIMENSIONS : [ ";
  uint64_t elementCount = 1;  // wraps like the library's own unsigned 64-bit product
  for (uint32_t i = 0; i < rank; ++i) {
    std::cout << dimensions[i] << (i + 1 == rank ? " ]\n" : ", ");
    if (i) dimensionText << ",";
    dimensionText << dimensions[i];
    elementCount *= dimensions[i];
  }
  if (rank == 0) std::cout << "]\n";  // no dimension to close the bracket with

  dimensionText << "],\n \"Size\" : " << elementCount << "\n}";
  const bool dimensionWritten = writeDimensionFile(dimensionText.str());
  std::cout << std::endl;
  std::cout << "GENERATED EMBEDDING SIZE : " << elementCount << std::endl;

  FILE* rawFile = std::fopen(outputFilePath.c_str(), "wb");
  if (!rawFile) {
    std::cerr << "Error in opening file for writing!" << std::endl;
    resultFileFailed = true;
    return;
  }
  // Neither saved-in line follows a raw file that was not written whole, as
  // after a failed open.
  if (int error = writeWholeAndClose(rawFile, values, sizeof(float), elementCount)) {
    reportWriteFailure(outputFilePath, error);
    return;
  }
  std::cout << "Embedding vectors saved in " << outputFilePath << std::endl;
  if (dimensionWritten) std::cout << "Embedding Dimension saved in " << dimensionFilePath << std::endl;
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
  if (int error = writeWholeAndClose(file, profileText.text, 1, std::strlen(profileText.text)))
    throw std::runtime_error("Cannot write profile output file with name:" + profileFilePath + ": " +
                             std::strerror(error));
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
  // An output that takes no text ends the run before anything is created.
  if (!standardOutputIntact()) return 1;

  int exitCode = 0;
  // Declared in this order so that the Log goes before the Profile.
  std::shared_ptr<Profile> profile;
  std::shared_ptr<Log> log;
  try {
    if (isOptionGiven("--profile")) profile = std::make_shared<Profile>();
    if (isOptionGiven("--log")) log = std::make_shared<Log>(logLevelName);
    VantuEmbedding_Handle_t embedding = createEmbedding(profile, log);
    generateAndRelease(embedding, promptText, embeddingCallback);
    if (profile) writeProfileData(*profile);
    if (resultFileFailed) exitCode = 1;
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << std::endl;
    exitCode = 1;
  }
  log.reset();
  profile.reset();
  // Text lost on the way (a full output) fails a run that otherwise went through.
  if (!standardOutputIntact()) exitCode = 1;
  return exitCode;
}
