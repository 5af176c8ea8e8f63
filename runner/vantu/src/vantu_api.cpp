// C interface of the stand-in inference library: handle registry, logger,
// profiler, call trace and fault injection around the embedding model.
#include "Vantu.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding_model.h"

namespace vantu {
namespace {

// ---- Logger -----------------------------------------------------------------

struct Logger {
  // The level is fixed at creation, and write drops messages whose level is above it.
  explicit Logger(int level) : level(level) {}

  void write(int messageLevel, const std::string& text) {
    // kNames is indexed directly by messageLevel, so callers must pass a level inside the table.
    // Entry 0 is unused.
    static constexpr const char* kNames[] = {"", "ERROR", "WARNING", "INFO", "VERBOSE"};
    if (messageLevel > level) return;
    // Serialises the lines of one logger. Separate loggers do not share this mutex.
    std::lock_guard lock(mutex);
    std::fflush(stdout);  // keep the caller's console lines in order with ours
    std::fprintf(stderr, "[libVantu] %s: %s\n", kNames[messageLevel], text.c_str());
  }

  const int level;
  std::mutex mutex;
};

// Passing a null logger drops the message, so callers can pass a configuration's logger whether or
// not one has been bound.
void logTo(const std::shared_ptr<Logger>& logger, int level, const std::string& text) {
  if (logger) logger->write(level, text);
}

// ---- Profiler ---------------------------------------------------------------

struct Profiler {
  // Running figures for one function name: the call count, the summed duration and the longest
  // single duration, all in nanoseconds.
  struct CallFigures {
    std::string name;
    uint64_t count = 0;
    uint64_t totalNs = 0;
    uint64_t maxNs = 0;
  };

  // Finds the entry by a linear search on the name. A name's first call appends a new entry, so
  // the report lists functions in the order they were first timed.
  void recordCall(const char* name, uint64_t nanoseconds) {
    std::lock_guard lock(mutex);
    CallFigures* figures = nullptr;
    for (auto& entry : calls)
      if (entry.name == name) figures = &entry;
    if (!figures) figures = &calls.emplace_back(CallFigures{name});
    ++figures->count;
    figures->totalNs += nanoseconds;
    if (nanoseconds > figures->maxNs) figures->maxNs = nanoseconds;
  }

  // Totals across all generate calls that reach this profiler, from any embedding that shares it.
  void recordText(const TextEmbedding& embedding) {
    std::lock_guard lock(mutex);
    ++texts;
    tokens += embedding.tokens;
    features += embedding.features;
  }

  // ordered_json keeps insertion order, so "library", "calls" and "generation" come out in that
  // order. The output is indented by 2 and ends with a newline.
  std::string json() {
    std::lock_guard lock(mutex);
    nlohmann::ordered_json document;
    document["library"] = "libVantu.so " + std::to_string(VANTU_API_VERSION_MAJOR) + "." +
                          std::to_string(VANTU_API_VERSION_MINOR) + "." +
                          std::to_string(VANTU_API_VERSION_PATCH);
    document["calls"] = nlohmann::ordered_json::array();
    for (const auto& entry : calls)
      document["calls"].push_back(
          {{"name", entry.name}, {"count", entry.count}, {"total_ns", entry.totalNs}, {"max_ns", entry.maxNs}});
    document["generation"] = {{"texts", texts}, {"tokens", tokens}, {"features", features}};
    return document.dump(2) + "\n";
  }

  std::mutex mutex;
  std::vector<CallFigures> calls;
  uint64_t texts = 0;
  uint64_t tokens = 0;
  uint64_t features = 0;
};

// Records the duration of one library call with the profiler bound at its start.
class CallTimer {
 public:
  // The clock starts at construction. A null profiler means nothing is recorded unless attach
  // supplies one later.
  CallTimer(std::shared_ptr<Profiler> profiler, const char* name)
      : profiler_(std::move(profiler)), name_(name), start_(std::chrono::steady_clock::now()) {}
  // Runs on every exit path, early returns included, so failed calls are timed too.
  ~CallTimer() {
    if (!profiler_) return;
    auto elapsed = std::chrono::steady_clock::now() - start_;
    profiler_->recordCall(name_, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
  // The time measured since construction goes to whichever profiler is attached when the timer is
  // destroyed.
  void attach(std::shared_ptr<Profiler> profiler) { profiler_ = std::move(profiler); }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  std::shared_ptr<Profiler> profiler_;
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

// ---- Configurations and embeddings -------------------------------------------

struct Config {
  // The bind calls replace profiler and logger after registration, so every read and write of
  // these two fields takes registryMutex.
  EmbeddingSettings settings;
  std::shared_ptr<Profiler> profiler;
  std::shared_ptr<Logger> logger;
};

// Holds copies taken from a Config at creation, so later binds or a freed configuration do not
// change an existing embedding.
struct Embedding {
  EmbeddingSettings settings;
  std::shared_ptr<Profiler> profiler;
  std::shared_ptr<Logger> logger;
};

// ---- Handle registry ----------------------------------------------------------
// Handles are serial numbers that are never reused, so stale and foreign
// handles are recognised instead of being dereferenced.

using Object = std::variant<std::shared_ptr<Profiler>, std::shared_ptr<Logger>, std::shared_ptr<Config>,
                            std::shared_ptr<Embedding>>;

// Maps each handle value to its object. nextSerial starts at 1, so no handle is ever null.
std::mutex registryMutex;
std::unordered_map<uintptr_t, Object> registry;
uintptr_t nextSerial = 1;

template <class Handle, class T>
Handle registerObject(std::shared_ptr<T> object) {
  std::lock_guard lock(registryMutex);
  // Serial 1 gives 0x10 and serial 2 gives 0x20, so every handle is a nonzero multiple of 16.
  uintptr_t key = nextSerial++ << 4;
  registry.emplace(key, Object(std::move(object)));
  return reinterpret_cast<Handle>(key);
}

template <class T, class Handle>
std::shared_ptr<T> lookup(Handle handle) {
  std::lock_guard lock(registryMutex);
  auto found = registry.find(reinterpret_cast<uintptr_t>(handle));
  if (found == registry.end()) return nullptr;
  // A handle of another kind, such as a log handle passed where a profile is expected, fails
  // get_if and yields null, which callers report as VANTU_ERROR_INVALID_HANDLE.
  if (auto* object = std::get_if<std::shared_ptr<T>>(&found->second)) return *object;
  return nullptr;
}

// Callers that already hold a shared_ptr from lookup keep the object alive after it is
// unregistered.
template <class Handle>
void unregister(Handle handle) {
  Object released;  // destroyed after the lock is dropped
  std::lock_guard lock(registryMutex);
  auto found = registry.find(reinterpret_cast<uintptr_t>(handle));
  if (found == registry.end()) return;
  released = std::move(found->second);
  registry.erase(found);
}

// ---- Test controls --------------------------------------------------------------

// The mode VANTU_FAULT asks for this function, if any.
std::optional<std::string> injectedFault(std::string_view function) {
  // The variable is read on every call, so a change to the environment takes effect on the next
  // call.
  const char* spec = std::getenv("VANTU_FAULT");
  if (!spec) return std::nullopt;
  std::string_view rest = spec;
  // Entries are separated by commas, and the first entry whose name matches wins. With
  // "VantuLog_free,VantuProfile_create:null", VantuLog_free gets "fail" and VantuProfile_create
  // gets "null".
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t colon = entry.find(':');
    std::string_view name = entry.substr(0, colon);
    if (name != function) continue;
    if (colon == std::string_view::npos) return std::string("fail");
    return std::string(entry.substr(colon + 1));
  }
  return std::nullopt;
}

// Appends "<function> <result>" to the VANTU_TRACE file when the call ends.
class CallTrace {
 public:
  explicit CallTrace(const char* function) : function_(function) {}
  ~CallTrace() {
    // The variable is read at the end of each call. An unset or empty value turns tracing off, and
    // a file that cannot be opened is skipped without error.
    const char* path = std::getenv("VANTU_TRACE");
    if (!path || !*path) return;
    if (FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s %s\n", function_, result_.c_str());
      std::fclose(file);
    }
  }
  // Stores the decimal form of the value returned, and passes the value through so call sites can
  // return it directly.
  template <class T>
  T done(T result) {
    result_ = std::to_string(result);
    return result;
  }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;

 private:
  const char* function_;
  std::string result_ = "exception";  // kept when a callback's exception unwinds the call
};

// Logs the failure, then returns VANTU_ERROR_INJECTED through the trace so the trace line shows
// that code.
VantuStatus_t injectedFailure(CallTrace& trace, const char* function, const std::shared_ptr<Logger>& logger) {
  logTo(logger, VANTU_LOG_LEVEL_ERROR, std::string(function) + ": injected failure");
  return trace.done(VantuStatus_t{VANTU_ERROR_INJECTED});
}

}  // namespace
}  // namespace vantu

using namespace vantu;

extern "C" {

uint32_t Vantu_getApiMajorVersion(void) {
  // Even the version getters are traced, so the trace file records every entry point that is
  // called.
  CallTrace trace(__func__);
  return trace.done(VANTU_API_VERSION_MAJOR);
}

uint32_t Vantu_getApiMinorVersion(void) {
  CallTrace trace(__func__);
  return trace.done(VANTU_API_VERSION_MINOR);
}

uint32_t Vantu_getApiPatchVersion(void) {
  CallTrace trace(__func__);
  return trace.done(VANTU_API_VERSION_PATCH);
}

VantuStatus_t VantuProfile_create(const void* config, VantuProfile_Handle_t* profile) {
  CallTrace trace(__func__);
  // The output is cleared right after the pointer is checked, so on any later failure the caller
  // sees null instead of an old value.
  if (!profile) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  *profile = nullptr;
  if (config) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  if (auto fault = injectedFault(__func__)) {
    // The "null" mode reports success but leaves the handle null, while any other mode reports an
    // injected failure.
    if (*fault == "null") return trace.done(VantuStatus_t{VANTU_SUCCESS});
    return injectedFailure(trace, __func__, nullptr);
  }
  *profile = registerObject<VantuProfile_Handle_t>(std::make_shared<Profiler>());
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuProfile_getJsonData(VantuProfile_Handle_t profile, VantuProfile_JsonAllocCallback_t allocate,
                                       char** text) {
  CallTrace trace(__func__);
  // The handle is checked before the arguments, so a bad handle is reported even when the
  // arguments are also null.
  auto profiler = lookup<Profiler>(profile);
  if (!profiler) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  if (!allocate || !text) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  std::string mode;
  if (auto fault = injectedFault(__func__)) {
    mode = *fault;
    if (mode != "after_alloc" && mode != "oversize" && mode != "empty")
      return injectedFailure(trace, __func__, nullptr);
  }
  // The "empty" mode sends an empty string of size 1, and "oversize" asks the callback for 2^63
  // bytes. Any other mode value has already failed above.
  std::string json = mode == "empty" ? std::string() : profiler->json();
  uint64_t size = mode == "oversize" ? uint64_t{1} << 63 : json.size() + 1;
  *text = nullptr;
  allocate(size, text);  // may throw: the exception leaves this call
  // A callback that leaves *text null is reported as out of memory.
  if (!*text) return trace.done(VantuStatus_t{VANTU_ERROR_OUT_OF_MEMORY});
  std::memcpy(*text, json.c_str(), json.size() + 1);
  // In this mode the buffer has been allocated and filled, yet failure is returned, and *text is
  // left set.
  if (mode == "after_alloc") return injectedFailure(trace, __func__, nullptr);
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuProfile_free(VantuProfile_Handle_t profile) {
  CallTrace trace(__func__);
  if (!lookup<Profiler>(profile)) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, nullptr);
  // Serials are never reused, so freeing the same handle again returns VANTU_ERROR_INVALID_HANDLE.
  unregister(profile);
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuLog_create(const void* config, const void* reserved, VantuLog_Level_t level,
                              VantuLog_Handle_t* log) {
  CallTrace trace(__func__);
  if (!log) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  *log = nullptr;
  // Both reserved pointers must be null, and the level must lie from ERROR to VERBOSE.
  if (config || reserved || level < VANTU_LOG_LEVEL_ERROR || level > VANTU_LOG_LEVEL_VERBOSE)
    return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  if (auto fault = injectedFault(__func__)) {
    if (*fault == "null") return trace.done(VantuStatus_t{VANTU_SUCCESS});
    return injectedFailure(trace, __func__, nullptr);
  }
  *log = registerObject<VantuLog_Handle_t>(std::make_shared<Logger>(level));
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuLog_free(VantuLog_Handle_t log) {
  CallTrace trace(__func__);
  if (!lookup<Logger>(log)) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, nullptr);
  unregister(log);
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbeddingConfig_createFromJson(const char* json, VantuEmbeddingConfig_Handle_t* config) {
  CallTrace trace(__func__);
  if (!config) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  *config = nullptr;
  if (!json) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  if (auto fault = injectedFault(__func__)) {
    if (*fault == "null") return trace.done(VantuStatus_t{VANTU_SUCCESS});
    return injectedFailure(trace, __func__, nullptr);
  }
  auto created = std::make_shared<Config>();
  std::string error;
  // The parse outcome maps to separate status codes: malformed JSON and a well-formed but rejected
  // configuration are told apart.
  switch (parseSettings(json, created->settings, error)) {
    case ParseResult::notJson: return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_JSON});
    case ParseResult::badConfig: return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_CONFIG});
    case ParseResult::ok: break;
  }
  *config = registerObject<VantuEmbeddingConfig_Handle_t>(std::move(created));
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbeddingConfig_bindProfiler(VantuEmbeddingConfig_Handle_t config,
                                                VantuProfile_Handle_t profile) {
  CallTrace trace(__func__);
  // The timer starts without a profiler and is attached only after the bind succeeds. A successful
  // bind is thus timed by the new profiler, and a failed one is not recorded at all.
  CallTimer timer(nullptr, __func__);
  auto target = lookup<Config>(config);
  auto profiler = lookup<Profiler>(profile);
  if (!target || !profiler) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  std::shared_ptr<Logger> logger;
  {
    // Copied under the lock, because a concurrent bindLogger may replace the field.
    std::lock_guard lock(registryMutex);
    logger = target->logger;
  }
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, logger);
  {
    std::lock_guard lock(registryMutex);
    target->profiler = profiler;
  }
  timer.attach(profiler);
  logTo(logger, VANTU_LOG_LEVEL_VERBOSE, "profiler bound to the configuration");
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbeddingConfig_bindLogger(VantuEmbeddingConfig_Handle_t config, VantuLog_Handle_t log) {
  CallTrace trace(__func__);
  auto target = lookup<Config>(config);
  auto logger = lookup<Logger>(log);
  if (!target || !logger) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  std::shared_ptr<Profiler> profiler;
  {
    std::lock_guard lock(registryMutex);
    profiler = target->profiler;
  }
  // Timed by the profiler bound before this call, if there is one.
  CallTimer timer(profiler, __func__);
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, logger);
  {
    std::lock_guard lock(registryMutex);
    target->logger = logger;
  }
  // The confirmation goes to the newly bound logger, at its own level.
  logTo(logger, VANTU_LOG_LEVEL_VERBOSE, "logger bound to the configuration at level " + std::to_string(logger->level));
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbeddingConfig_free(VantuEmbeddingConfig_Handle_t config) {
  CallTrace trace(__func__);
  auto target = lookup<Config>(config);
  if (!target) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  std::shared_ptr<Profiler> profiler;
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(registryMutex);
    // These copies keep the profiler and logger alive past unregister, so the timer and the final
    // message still reach them.
    profiler = target->profiler;
    logger = target->logger;
  }
  CallTimer timer(profiler, __func__);
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, logger);
  unregister(config);
  logTo(logger, VANTU_LOG_LEVEL_VERBOSE, "configuration released");
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbedding_create(VantuEmbeddingConfig_Handle_t config, VantuEmbedding_Handle_t* embedding) {
  CallTrace trace(__func__);
  if (!embedding) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  *embedding = nullptr;
  auto source = lookup<Config>(config);
  if (!source) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  auto created = std::make_shared<Embedding>();
  {
    std::lock_guard lock(registryMutex);
    // A snapshot taken under the lock. Later binds on the configuration do not reach this
    // embedding.
    created->settings = source->settings;
    created->profiler = source->profiler;
    created->logger = source->logger;
  }
  CallTimer timer(created->profiler, __func__);
  if (auto fault = injectedFault(__func__)) {
    // In the "null" mode the created object is dropped unregistered, and success is returned with
    // a null handle.
    if (*fault == "null") return trace.done(VantuStatus_t{VANTU_SUCCESS});
    return injectedFailure(trace, __func__, created->logger);
  }
  logTo(created->logger, VANTU_LOG_LEVEL_INFO,
        "embedding created: rank " + std::to_string(created->settings.shape.size()) + ", " +
            std::to_string(created->settings.elementCount()) + " elements");
  *embedding = registerObject<VantuEmbedding_Handle_t>(std::move(created));
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbedding_generate(VantuEmbedding_Handle_t embedding, const char* prompt,
                                      VantuEmbedding_GenerateCallback_t callback, void* userData) {
  CallTrace trace(__func__);
  // Held for the whole call, so a callback that frees the handle does not pull it away.
  auto source = lookup<Embedding>(embedding);
  if (!source) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  CallTimer timer(source->profiler, __func__);
  if (!prompt || !callback) {
    logTo(source->logger, VANTU_LOG_LEVEL_ERROR,
          std::string(__func__) + (prompt ? ": no result callback" : ": no prompt"));
    return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_ARGUMENT});
  }
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, source->logger);

  // A rank-0 shape still passes a non-null dimensions pointer to the callback, pointing at a
  // single 0.
  static const uint32_t kNoDimensions[1] = {0};
  const auto& settings = source->settings;
  const uint32_t* dimensions = settings.shape.empty() ? kNoDimensions : settings.shape.data();
  // `prompt` is a C string, so the text ends at the first NUL byte.
  auto texts = promptTexts(settings, prompt);
  for (std::string_view text : texts) {
    // Each text is embedded on its own, and the callback runs once per text, in prompt order.
    TextEmbedding result = embedText(settings, text);
    if (source->profiler) source->profiler->recordText(result);
    logTo(source->logger, VANTU_LOG_LEVEL_VERBOSE,
          "text of " + std::to_string(text.size()) + " bytes: " + std::to_string(result.tokens) + " tokens, " +
              std::to_string(result.features) + " features");
    if (result.tokens == 0)
      logTo(source->logger, VANTU_LOG_LEVEL_WARN, "text without tokens: the embedding is all zeros");
    // `values` points into `result`, which is destroyed at the end of this iteration, so the
    // pointer is valid only during the callback. The rank is at most 8, so the cast keeps its
    // value.
    callback(dimensions, static_cast<uint32_t>(settings.shape.size()), result.values.data(), userData);
  }
  logTo(source->logger, VANTU_LOG_LEVEL_INFO, "embedding generated for " + std::to_string(texts.size()) + " text(s)");
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

VantuStatus_t VantuEmbedding_free(VantuEmbedding_Handle_t embedding) {
  CallTrace trace(__func__);
  // The local copy keeps the embedding, with its logger and profiler, alive after unregister for
  // the timer and the final message.
  auto target = lookup<Embedding>(embedding);
  if (!target) return trace.done(VantuStatus_t{VANTU_ERROR_INVALID_HANDLE});
  CallTimer timer(target->profiler, __func__);
  if (injectedFault(__func__)) return injectedFailure(trace, __func__, target->logger);
  unregister(embedding);
  logTo(target->logger, VANTU_LOG_LEVEL_VERBOSE, "embedding released");
  return trace.done(VantuStatus_t{VANTU_SUCCESS});
}

}  // extern "C"
