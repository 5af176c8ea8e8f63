// The runner's generation step and result callback, called in-process with
// inputs the stand-in library never produces.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedding_run.h"
#include "process.h"
#include "settings.h"

namespace {

class GenerationTest : public TempDirTest {
 protected:
  // SetUp clears VANTU_FAULT so no fault list reaches these calls, and points VANTU_TRACE at a
  // file in the temp dir. It also swaps std::cout's buffer for console_ so that printed output can
  // be compared.
  void SetUp() override {
    TempDirTest::SetUp();
    unsetenv("VANTU_FAULT");
    setenv("VANTU_TRACE", path("library.trace").c_str(), 1);
    outputFilePath = path("output.raw").string();
    dimensionFilePath = path("embeddingInfo.json").string();
    savedOut_ = std::cout.rdbuf(console_.rdbuf());
  }
  void TearDown() override {
    // std::cout is restored before the base teardown and before console_ is destroyed; otherwise
    // later output would go into a buffer that no longer exists.
    std::cout.rdbuf(savedOut_);
    unsetenv("VANTU_TRACE");
    TempDirTest::TearDown();
  }

  // A missing trace file reads as empty and gives no lines.
  std::vector<std::string> traceLines() {
    std::istringstream text(readFile("library.trace").value_or(""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  std::ostringstream console_;
  std::streambuf* savedOut_ = nullptr;
};

void refuseResult(const uint32_t*, uint32_t, const float*, void*) { throw std::runtime_error("result refused"); }

TEST_F(GenerationTest, EmbeddingIsReleasedOnceWhenTheResultCallbackThrows) {
  configJson = R"({"shape": [4]})";
  VantuEmbedding_Handle_t embedding = createEmbedding(nullptr, nullptr);
  ASSERT_NE(embedding, nullptr);
  EXPECT_THROW(generateAndRelease(embedding, "word", refuseResult), std::runtime_error);
  std::vector<std::string> calls = traceLines();
  ASSERT_GE(calls.size(), 2u);
  // The generate call must log its exception, followed by a single free that returns 0, so the
  // release comes after the throw.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"VantuEmbedding_generate exception", "VantuEmbedding_free 0"}));
  // A second free is refused only if the first one really released the handle.
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_ERROR_INVALID_HANDLE) << "the handle was not released";
}

TEST_F(GenerationTest, EmbeddingIsReleasedOnceAfterASuccessfulRun) {
  configJson = R"({"shape": [4]})";
  VantuEmbedding_Handle_t embedding = createEmbedding(nullptr, nullptr);
  generateAndRelease(embedding, "word", embeddingCallback);
  std::vector<std::string> calls = traceLines();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "VantuEmbedding_free 0"), 1);
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_ERROR_INVALID_HANDLE);
}

TEST_F(GenerationTest, ElementCountWrapsAt64Bits) {
  // 111620 * 429509837 * 384773 = 2^64 + 4.
  const uint32_t dimensions[] = {111620, 429509837, 384773};
  static_assert(static_cast<unsigned __int128>(111620) * 429509837 * 384773 ==
                (static_cast<unsigned __int128>(1) << 64) + 4);
  const float values[] = {1.0f, -2.0f, 0.5f, 0.25f};
  // The three dimensions multiply to 4 mod 2^64, so the callback reports a size of 4 and writes
  // only the four floats in values; the raw file must hold exactly their bytes.
  embeddingCallback(dimensions, 3, values, nullptr);
  EXPECT_EQ(console_.str(),
            "RANK of DIMENSIONS : 3\n\nEMBEDDING DIMENSIONS : [ 111620, 429509837, 384773 ]\n\n"
            "GENERATED EMBEDDING SIZE : 4\nEmbedding vectors saved in " +
                outputFilePath + "\nEmbedding Dimension saved in " + dimensionFilePath + "\n");
  EXPECT_EQ(readFile("embeddingInfo.json"),
            "{\n \"Rank\" : 3,\n \"Dimensions\" : [111620,429509837,384773],\n \"Size\" : 4\n}");
  EXPECT_EQ(readFile("output.raw"), std::string(reinterpret_cast<const char*>(values), sizeof values));
}

}  // namespace
