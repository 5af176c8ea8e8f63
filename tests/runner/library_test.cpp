// The stand-in libVantu.so through its C interface: statuses, the documented
// embedding, the profiler, callbacks that throw, and its export list.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vantu.h"
#include "process.h"
#include "reference_embedding.h"

namespace {

// Holds one entry per callback invocation: dimensions[i] and values[i] belong to the same result,
// so a split_lines prompt fills several entries.
struct Results {
  std::vector<std::vector<uint32_t>> dimensions;
  std::vector<std::vector<float>> values;
};

// Copies the shape and values into the Results behind userData. The element count is the product
// of the dimensions, so rank 0 gives 1 element and a shape of [2, 3, 5] gives 30 floats.
void collect(const uint32_t* dimensions, uint32_t rank, const float* values, void* userData) {
  auto* results = static_cast<Results*>(userData);
  std::vector<uint32_t> shape(dimensions, dimensions + rank);
  uint64_t elements = 1;
  for (uint32_t d : shape) elements *= d;
  results->dimensions.push_back(shape);
  results->values.emplace_back(values, values + elements);
}

// Allocator callback for profile text; the buffer comes from malloc, so callers release it with
// std::free.
void mallocText(uint64_t size, char** text) { *text = static_cast<char*>(std::malloc(size)); }

class LibraryTest : public TempDirTest {
 protected:
  // VANTU_FAULT is cleared so one test's fault list never reaches another's calls. VANTU_TRACE
  // sends the trace into this test's temp dir, where traceLines reads it back.
  void SetUp() override {
    TempDirTest::SetUp();
    unsetenv("VANTU_FAULT");
    setenv("VANTU_TRACE", path("library.trace").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VANTU_FAULT");
    unsetenv("VANTU_TRACE");
    TempDirTest::TearDown();
  }

  // Frees the config right after creating the embedding, which relies on an embedding not needing
  // its config afterwards, as EmbeddingOutlivesItsConfigurationProfilerAndLogger checks. Failures
  // are EXPECTs, so a null handle can be returned and later calls report it.
  VantuEmbedding_Handle_t embeddingFrom(const std::string& json) {
    VantuEmbeddingConfig_Handle_t config = nullptr;
    VantuEmbedding_Handle_t embedding = nullptr;
    EXPECT_EQ(VantuEmbeddingConfig_createFromJson(json.c_str(), &config), VANTU_SUCCESS) << json;
    EXPECT_EQ(VantuEmbedding_create(config, &embedding), VANTU_SUCCESS);
    EXPECT_EQ(VantuEmbeddingConfig_free(config), VANTU_SUCCESS);
    return embedding;
  }

  // Runs one generation into a fresh Results; a refused call leaves it empty, which the caller's
  // size checks then catch.
  Results generate(VantuEmbedding_Handle_t embedding, const std::string& prompt) {
    Results results;
    EXPECT_EQ(VantuEmbedding_generate(embedding, prompt.c_str(), collect, &results), VANTU_SUCCESS);
    return results;
  }

  // A missing trace file reads as an empty string, giving no lines rather than an error.
  std::vector<std::string> traceLines() {
    std::istringstream text(readFile("library.trace").value_or(""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(LibraryTest, VersionsAreThoseOfTheHeader) {
  EXPECT_EQ(Vantu_getApiMajorVersion(), VANTU_API_VERSION_MAJOR);
  EXPECT_EQ(Vantu_getApiMinorVersion(), VANTU_API_VERSION_MINOR);
  EXPECT_EQ(Vantu_getApiPatchVersion(), VANTU_API_VERSION_PATCH);
}

TEST_F(LibraryTest, NullFreedForeignAndForgedHandlesAreRefused) {
  VantuProfile_Handle_t profile = nullptr, freedProfile = nullptr;
  VantuLog_Handle_t log = nullptr, freedLog = nullptr;
  ASSERT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  ASSERT_EQ(VantuProfile_create(nullptr, &freedProfile), VANTU_SUCCESS);
  ASSERT_EQ(VantuLog_create(nullptr, nullptr, 2, &log), VANTU_SUCCESS);
  ASSERT_EQ(VantuLog_create(nullptr, nullptr, 2, &freedLog), VANTU_SUCCESS);
  VantuEmbeddingConfig_Handle_t config = nullptr, freedConfig = nullptr;
  ASSERT_EQ(VantuEmbeddingConfig_createFromJson("{}", &config), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_createFromJson("{}", &freedConfig), VANTU_SUCCESS);
  VantuEmbedding_Handle_t embedding = nullptr, freedEmbedding = nullptr;
  ASSERT_EQ(VantuEmbedding_create(config, &embedding), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbedding_create(config, &freedEmbedding), VANTU_SUCCESS);
  // The second handle of each kind is freed, leaving a dangling value that the library must tell
  // apart from a live one.
  ASSERT_EQ(VantuProfile_free(freedProfile), VANTU_SUCCESS);
  ASSERT_EQ(VantuLog_free(freedLog), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_free(freedConfig), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbedding_free(freedEmbedding), VANTU_SUCCESS);

  // These casts pass a handle of one kind where another kind is expected, so a live pointer of the
  // wrong kind must still be refused.
  auto asProfile = [](auto h) { return reinterpret_cast<VantuProfile_Handle_t>(h); };
  auto asLog = [](auto h) { return reinterpret_cast<VantuLog_Handle_t>(h); };
  auto asConfig = [](auto h) { return reinterpret_cast<VantuEmbeddingConfig_Handle_t>(h); };
  auto asEmbedding = [](auto h) { return reinterpret_cast<VantuEmbedding_Handle_t>(h); };
  const uintptr_t forged = 0x1238;  // never a live handle: those are multiples of 16
  char* text = nullptr;
  Results results;
  VantuEmbedding_Handle_t created = nullptr;

  // Every call runs here, in list order, before any status is checked. Each targets a null, freed,
  // wrong-kind or forged handle, and each must fail with VANTU_ERROR_INVALID_HANDLE.
  const std::vector<std::pair<std::string, VantuStatus_t>> calls = {
      {"profile free null", VantuProfile_free(nullptr)},
      {"profile free twice", VantuProfile_free(freedProfile)},
      {"profile free of a log", VantuProfile_free(asProfile(log))},
      {"profile free forged", VantuProfile_free(asProfile(forged))},
      {"profile text of a freed profile", VantuProfile_getJsonData(freedProfile, mallocText, &text)},
      {"profile text of a config", VantuProfile_getJsonData(asProfile(config), mallocText, &text)},
      {"log free null", VantuLog_free(nullptr)},
      {"log free twice", VantuLog_free(freedLog)},
      {"log free of a profile", VantuLog_free(asLog(profile))},
      {"config free twice", VantuEmbeddingConfig_free(freedConfig)},
      {"config free of an embedding", VantuEmbeddingConfig_free(asConfig(embedding))},
      {"bind profiler to a freed config", VantuEmbeddingConfig_bindProfiler(freedConfig, profile)},
      {"bind freed profiler", VantuEmbeddingConfig_bindProfiler(config, freedProfile)},
      {"bind a log as profiler", VantuEmbeddingConfig_bindProfiler(config, asProfile(log))},
      {"bind logger to null config", VantuEmbeddingConfig_bindLogger(nullptr, log)},
      {"bind freed logger", VantuEmbeddingConfig_bindLogger(config, freedLog)},
      {"embedding from a freed config", VantuEmbedding_create(freedConfig, &created)},
      {"embedding from a profile", VantuEmbedding_create(asConfig(profile), &created)},
      {"generate on a freed embedding", VantuEmbedding_generate(freedEmbedding, "x", collect, &results)},
      {"generate on a config", VantuEmbedding_generate(asEmbedding(config), "x", collect, &results)},
      {"embedding free twice", VantuEmbedding_free(freedEmbedding)},
      {"embedding free forged", VantuEmbedding_free(asEmbedding(forged))},
  };
  for (const auto& [name, status] : calls) EXPECT_EQ(status, VANTU_ERROR_INVALID_HANDLE) << name;
  // None of the refused calls may touch their outputs: the allocator never ran, no embedding was
  // created and collect was never called.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(created, nullptr);
  EXPECT_TRUE(results.values.empty());

  // The live handles still work.
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
  EXPECT_EQ(VantuEmbeddingConfig_free(config), VANTU_SUCCESS);
  EXPECT_EQ(VantuLog_free(log), VANTU_SUCCESS);
  EXPECT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);
}

TEST_F(LibraryTest, BadArgumentsAreRefusedAndLeaveHandlesNull) {
  int reserved = 0;
  // 0x10 is a non-null marker; a refused create must overwrite it with null rather than leave it
  // unchanged.
  auto* stale = reinterpret_cast<VantuLog_Handle_t>(uintptr_t{0x10});
  VantuLog_Handle_t log = stale;
  // Levels 0, 5, -1 and 100 are refused here, while levels 1 and 2 are accepted elsewhere in this
  // file.
  for (VantuLog_Level_t level : {0, 5, -1, 100}) {
    log = stale;
    EXPECT_EQ(VantuLog_create(nullptr, nullptr, level, &log), VANTU_ERROR_INVALID_ARGUMENT) << level;
    EXPECT_EQ(log, nullptr);
  }
  log = stale;
  // A non-null first or second pointer argument is refused, as is a null output pointer.
  EXPECT_EQ(VantuLog_create(&reserved, nullptr, 1, &log), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(VantuLog_create(nullptr, &reserved, 1, &log), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(VantuLog_create(nullptr, nullptr, 1, nullptr), VANTU_ERROR_INVALID_ARGUMENT);

  VantuProfile_Handle_t profile = reinterpret_cast<VantuProfile_Handle_t>(uintptr_t{0x10});
  EXPECT_EQ(VantuProfile_create(&reserved, &profile), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(profile, nullptr);
  EXPECT_EQ(VantuProfile_create(nullptr, nullptr), VANTU_ERROR_INVALID_ARGUMENT);

  VantuEmbeddingConfig_Handle_t config = nullptr;
  EXPECT_EQ(VantuEmbeddingConfig_createFromJson(nullptr, &config), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(VantuEmbeddingConfig_createFromJson("{}", nullptr), VANTU_ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  EXPECT_EQ(VantuProfile_getJsonData(profile, nullptr, nullptr), VANTU_ERROR_INVALID_ARGUMENT);
  char* text = nullptr;
  // An allocator that hands back null is reported as VANTU_ERROR_OUT_OF_MEMORY.
  EXPECT_EQ(VantuProfile_getJsonData(profile, [](uint64_t, char** t) { *t = nullptr; }, &text),
            VANTU_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);

  VantuEmbedding_Handle_t embedding = embeddingFrom("{}");
  EXPECT_EQ(VantuEmbedding_create(nullptr, nullptr), VANTU_ERROR_INVALID_ARGUMENT);
  Results results;
  // A null prompt or a null callback is refused before any result is delivered, so results stays
  // empty.
  EXPECT_EQ(VantuEmbedding_generate(embedding, nullptr, collect, &results), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(VantuEmbedding_generate(embedding, "x", nullptr, &results), VANTU_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(results.values.empty());
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
}

TEST_F(LibraryTest, ConfigurationTextIsChecked) {
  // Malformed text gives VANTU_ERROR_INVALID_JSON; well-formed JSON with a wrong meaning gives
  // VANTU_ERROR_INVALID_CONFIG. [1048576] passes but [1048577] fails, and [1024, 1025] fails
  // because 1024 * 1025 = 1049600, so the ceiling applies to the product. [65536] four times is
  // 2^64. Nine dimensions fail while eight pass. Duplicate or out-of-range n-gram sizes, a
  // negative char_weight or one of 17, non-boolean flags and the key dimension are all refused.
  const std::vector<std::pair<std::string, VantuStatus_t>> cases = {
      {"", VANTU_ERROR_INVALID_JSON},
      {"{", VANTU_ERROR_INVALID_JSON},
      {"shape: 3", VANTU_ERROR_INVALID_JSON},
      {R"({"shape": [1,]})", VANTU_ERROR_INVALID_JSON},
      {"[]", VANTU_ERROR_INVALID_CONFIG},
      {"384", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": 384})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [0]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [-4]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [1.5]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": ["8"]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [4294967296]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [1048577]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [1024, 1025]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [65536, 65536, 65536, 65536]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [1, 1, 1, 1, 1, 1, 1, 1, 1]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"word_ngrams": [0]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"word_ngrams": [9]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"word_ngrams": [1, 1]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"char_ngrams": [17]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"char_ngrams": 3})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"char_weight": -0.5})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"char_weight": 17})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"char_weight": "half"})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"lowercase": 1})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"split_lines": "yes"})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"dimension": 384})", VANTU_ERROR_INVALID_CONFIG},
      {"{}", VANTU_SUCCESS},
      {R"({"shape": []})", VANTU_SUCCESS},
      {R"({"shape": [1048576]})", VANTU_SUCCESS},
      {R"({"shape": [1, 1, 1, 1, 1, 1, 1, 4294967295]})", VANTU_ERROR_INVALID_CONFIG},
      {R"({"shape": [1, 1, 1, 1, 1, 1, 1, 1024], "word_ngrams": [], "char_ngrams": [16], "char_weight": 0,
          "lowercase": false, "split_lines": true})",
       VANTU_SUCCESS},
  };
  for (const auto& [json, status] : cases) {
    // Each case starts from the non-null 0x10 marker, so the check below proves that a failed
    // create writes null and a successful one writes a handle.
    VantuEmbeddingConfig_Handle_t config = reinterpret_cast<VantuEmbeddingConfig_Handle_t>(uintptr_t{0x10});
    EXPECT_EQ(VantuEmbeddingConfig_createFromJson(json.c_str(), &config), status) << json;
    EXPECT_EQ(config != nullptr, status == VANTU_SUCCESS) << json;
    if (config) EXPECT_EQ(VantuEmbeddingConfig_free(config), VANTU_SUCCESS);
  }
}

TEST_F(LibraryTest, EmbeddingFollowsTheDocumentedAlgorithm) {
  struct Case {
    std::string json;
    ReferenceSettings settings;
  };
  // The cases show the defaults whenever a key is left out: word_ngrams [1, 2], char_ngrams [3, 4,
  // 5], char_weight 0.5 and lowercase true.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"shape": [2, 3, 5]})", {{2, 3, 5}}},
      {R"({"shape": [64], "lowercase": false})", {{64}, {1, 2}, {3, 4, 5}, 0.5, false}},
      {R"({"shape": [97], "word_ngrams": [3, 1], "char_ngrams": [2], "char_weight": 0.25})",
       {{97}, {3, 1}, {2}, 0.25, true}},
      {R"({"shape": [50], "word_ngrams": [], "char_ngrams": [1, 6]})", {{50}, {}, {1, 6}, 0.5, true}},
  };
  // The prompts cover punctuation, non-ASCII letters, digits, a one-letter text, and tabs,
  // newlines and trailing spaces. The unit-length check below requires each prompt to yield a
  // non-zero vector.
  const std::vector<std::string> prompts = {
      "Hello, World!", "naïve café déjà-vu", "route 66 and I-95", "a", "TABS\tand\nnewlines  ", "x"};
  for (const auto& c : cases) {
    VantuEmbedding_Handle_t embedding = embeddingFrom(c.json);
    for (const auto& prompt : prompts) {
      SCOPED_TRACE(c.json + " / " + prompt);
      Results results = generate(embedding, prompt);
      ASSERT_EQ(results.values.size(), 1u);
      EXPECT_EQ(results.dimensions[0], c.settings.shape);
      // Vectors are compared through rawBytes rather than with a float tolerance, while the
      // squared length must be 1 within 1e-5.
      EXPECT_EQ(rawBytes(results.values[0]), rawBytes(referenceEmbedding(c.settings, prompt)));
      EXPECT_NEAR(dot(results.values[0], results.values[0]), 1.0, 1e-5);
    }
    EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
  }
}

TEST_F(LibraryTest, CaseAndPunctuationFollowTheSettings) {
  VantuEmbedding_Handle_t folding = embeddingFrom(R"({"shape": [128]})");
  VantuEmbedding_Handle_t exact = embeddingFrom(R"({"shape": [128], "lowercase": false})");
  // With lowercase on, case and runs of punctuation or spaces leave the vector unchanged; with
  // lowercase false, capitals change it.
  EXPECT_EQ(generate(folding, "Hello World").values, generate(folding, "hello world").values);
  EXPECT_EQ(generate(folding, "hello world").values, generate(folding, "  hello...world!! ").values);
  EXPECT_NE(generate(exact, "Hello World").values, generate(exact, "hello world").values);
  // A prompt made only of punctuation and spaces yields an all-zero vector of the configured 128
  // elements, not an error or a missing result.
  EXPECT_EQ(generate(folding, "?!., ;").values[0], std::vector<float>(128, 0.0f));
  EXPECT_EQ(VantuEmbedding_free(folding), VANTU_SUCCESS);
  EXPECT_EQ(VantuEmbedding_free(exact), VANTU_SUCCESS);
}

TEST_F(LibraryTest, SplitLinesDeliversOneResultPerLine) {
  VantuEmbedding_Handle_t embedding = embeddingFrom(R"({"shape": [32], "split_lines": true})");
  ReferenceSettings settings;
  settings.shape = {32};
  // The CRLF ending and the blank lines are dropped: three non-empty lines give three results,
  // each equal to its line embedded alone.
  Results results = generate(embedding, "one\r\ntwo three\n\n\nfour");
  ASSERT_EQ(results.values.size(), 3u);
  EXPECT_EQ(results.values[0], referenceEmbedding(settings, "one"));
  EXPECT_EQ(results.values[1], referenceEmbedding(settings, "two three"));
  EXPECT_EQ(results.values[2], referenceEmbedding(settings, "four"));
  // A prompt with no non-empty line still gets exactly one result, a zero vector of 32 elements.
  EXPECT_EQ(generate(embedding, "\n\n").values, std::vector<std::vector<float>>{std::vector<float>(32, 0.0f)});
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
}

TEST_F(LibraryTest, EmbeddingOutlivesItsConfigurationProfilerAndLogger) {
  VantuProfile_Handle_t profile = nullptr;
  VantuLog_Handle_t log = nullptr;
  VantuEmbeddingConfig_Handle_t config = nullptr;
  VantuEmbedding_Handle_t embedding = nullptr;
  ASSERT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  ASSERT_EQ(VantuLog_create(nullptr, nullptr, VANTU_LOG_LEVEL_ERROR, &log), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_createFromJson(R"({"shape": [8]})", &config), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_bindProfiler(config, profile), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_bindLogger(config, log), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbedding_create(config, &embedding), VANTU_SUCCESS);
  // The config, profiler and logger are all freed before generating, so the embedding must keep
  // what it needs from them; the result still matches the reference for shape [8].
  ASSERT_EQ(VantuEmbeddingConfig_free(config), VANTU_SUCCESS);
  ASSERT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);
  ASSERT_EQ(VantuLog_free(log), VANTU_SUCCESS);
  ReferenceSettings settings;
  settings.shape = {8};
  EXPECT_EQ(generate(embedding, "still here").values[0], referenceEmbedding(settings, "still here"));
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
}

TEST_F(LibraryTest, ProfilerCountsTheCallsOfBoundObjects) {
  VantuProfile_Handle_t profile = nullptr;
  VantuEmbeddingConfig_Handle_t config = nullptr;
  ASSERT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbeddingConfig_createFromJson(R"({"shape": [8], "split_lines": true})", &config), VANTU_SUCCESS);
  // Only calls made after binding are counted; the config's own creation happened before this line
  // and is absent from the expected counts.
  ASSERT_EQ(VantuEmbeddingConfig_bindProfiler(config, profile), VANTU_SUCCESS);
  VantuEmbedding_Handle_t first = nullptr, second = nullptr;
  ASSERT_EQ(VantuEmbedding_create(config, &first), VANTU_SUCCESS);
  ASSERT_EQ(VantuEmbedding_create(config, &second), VANTU_SUCCESS);
  generate(first, "one two\nthree");
  generate(second, "four");
  generate(second, "five six seven");
  // Only first is freed before the profile is read; second is freed at the end, so it is not
  // counted.
  ASSERT_EQ(VantuEmbedding_free(first), VANTU_SUCCESS);

  char* text = nullptr;
  ASSERT_EQ(VantuProfile_getJsonData(profile, mallocText, &text), VANTU_SUCCESS);
  nlohmann::json profileJson = nlohmann::json::parse(text);
  std::free(text);
  std::map<std::string, uint64_t> counts;
  for (const auto& call : profileJson["calls"]) counts[call["name"]] = call["count"];
  // Both embeddings come from one config and share its bound profiler: 2 creates, and 1 generate
  // on first plus 2 on second gives 3.
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"VantuEmbeddingConfig_bindProfiler", 1},
                                                     {"VantuEmbedding_create", 2},
                                                     {"VantuEmbedding_generate", 3},
                                                     {"VantuEmbedding_free", 1}}));
  // split_lines turns "one two\nthree" into two texts, so 2 + 1 + 1 = 4 texts. The tokens are one
  // through seven, 2 + 1 + 1 + 3 = 7.
  EXPECT_EQ(profileJson["generation"]["texts"], 4);
  EXPECT_EQ(profileJson["generation"]["tokens"], 7);
  // The library field is the file name followed by the header's major.minor.patch version.
  EXPECT_EQ(profileJson["library"], "libVantu.so " + std::to_string(VANTU_API_VERSION_MAJOR) + "." +
                                        std::to_string(VANTU_API_VERSION_MINOR) + "." +
                                        std::to_string(VANTU_API_VERSION_PATCH));

  // An unbound profiler records nothing.
  VantuProfile_Handle_t idle = nullptr;
  ASSERT_EQ(VantuProfile_create(nullptr, &idle), VANTU_SUCCESS);
  ASSERT_EQ(VantuProfile_getJsonData(idle, mallocText, &text), VANTU_SUCCESS);
  nlohmann::json idleJson = nlohmann::json::parse(text);
  std::free(text);
  EXPECT_TRUE(idleJson["calls"].empty());
  EXPECT_EQ(idleJson["generation"]["texts"], 0);

  EXPECT_EQ(VantuEmbedding_free(second), VANTU_SUCCESS);
  EXPECT_EQ(VantuEmbeddingConfig_free(config), VANTU_SUCCESS);
  EXPECT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);
  EXPECT_EQ(VantuProfile_free(idle), VANTU_SUCCESS);
}

TEST_F(LibraryTest, CallbackExceptionsLeaveTheCallAndTheLibraryStaysUsable) {
  VantuEmbedding_Handle_t embedding = embeddingFrom(R"({"shape": [4]})");
  // The callback's exception must propagate out of the C call rather than become a status. The
  // trace records it, and the same embedding then generates normally.
  auto throwing = [](const uint32_t*, uint32_t, const float*, void*) { throw std::runtime_error("result refused"); };
  EXPECT_THROW(VantuEmbedding_generate(embedding, "x", throwing, nullptr), std::runtime_error);
  EXPECT_EQ(generate(embedding, "x").values.size(), 1u);
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);

  VantuProfile_Handle_t profile = nullptr;
  ASSERT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  char* text = nullptr;
  // An allocator that throws must leave text untouched, and the profile must still be readable
  // afterwards.
  auto refusing = [](uint64_t, char**) { throw std::bad_alloc(); };
  EXPECT_THROW(VantuProfile_getJsonData(profile, refusing, &text), std::bad_alloc);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(VantuProfile_getJsonData(profile, mallocText, &text), VANTU_SUCCESS);
  std::free(text);
  EXPECT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);

  auto lines = traceLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VantuEmbedding_generate exception"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VantuProfile_getJsonData exception"), lines.end());
}

TEST_F(LibraryTest, InjectedFaultsHitOnlyTheNamedFunctions) {
  // Entries are comma separated. A :null suffix makes the named create report success but hand
  // back null, and a bare name makes it fail with VANTU_ERROR_INJECTED. A name that matches no
  // function exactly has no effect.
  setenv("VANTU_FAULT", "VantuLog_create:null,VantuProfile_create,VantuEmbedding", 1);
  VantuLog_Handle_t log = nullptr;
  VantuProfile_Handle_t profile = nullptr;
  EXPECT_EQ(VantuLog_create(nullptr, nullptr, 1, &log), VANTU_SUCCESS);
  EXPECT_EQ(log, nullptr);
  EXPECT_EQ(VantuProfile_create(nullptr, &profile), VANTU_ERROR_INJECTED);
  EXPECT_EQ(profile, nullptr);
  // "VantuEmbedding" names no function: creation works.
  VantuEmbedding_Handle_t embedding = embeddingFrom("{}");
  EXPECT_NE(embedding, nullptr);
  EXPECT_EQ(VantuEmbedding_free(embedding), VANTU_SUCCESS);
  // Once the variable is unset the same create succeeds, so the fault list is read again rather
  // than fixed at first use.
  unsetenv("VANTU_FAULT");
  EXPECT_EQ(VantuProfile_create(nullptr, &profile), VANTU_SUCCESS);
  EXPECT_EQ(VantuProfile_free(profile), VANTU_SUCCESS);
}

TEST_F(LibraryTest, ExportsExactlyItsInterface) {
  // nm lists the library's defined dynamic symbols one per line, so any extra export or missing
  // function changes the set. The empty options let the child inherit this process's environment
  // apart from VANTU_ variables.
  ProcessResult result = runProcess("nm", {"-D", "--defined-only", "--format=just-symbols", LIBVANTU_PATH}, {});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::set<std::string> exported;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) exported.insert(line);
  // The expected set holds the fifteen interface functions.
  EXPECT_EQ(exported, (std::set<std::string>{
                          "Vantu_getApiMajorVersion", "Vantu_getApiMinorVersion", "Vantu_getApiPatchVersion",
                          "VantuProfile_create", "VantuProfile_getJsonData", "VantuProfile_free", "VantuLog_create",
                          "VantuLog_free", "VantuEmbeddingConfig_createFromJson",
                          "VantuEmbeddingConfig_bindProfiler", "VantuEmbeddingConfig_bindLogger",
                          "VantuEmbeddingConfig_free", "VantuEmbedding_create", "VantuEmbedding_generate",
                          "VantuEmbedding_free"}));
}

}  // namespace
