/*
 * libVantu.so: text-embedding inference library (host stand-in).
 *
 * Every function returns a VantuStatus_t (0 = success) except the three version
 * queries. Handles are opaque values: never dereference them. A handle stays
 * valid from its create call until its free call succeeds; any other value
 * (null, freed, a handle of another kind) gives VANTU_ERROR_INVALID_HANDLE.
 * A create call that fails leaves its handle null.
 *
 * Embedding
 * ---------
 * The configuration is a JSON object; every member is optional, unknown
 * members are refused (VANTU_ERROR_INVALID_CONFIG), text that is not JSON is
 * refused with VANTU_ERROR_INVALID_JSON.
 *
 *   "shape"       array of up to 8 integers, each 1..4294967295; their product
 *                 (1 for an empty array) is the element count E, at most
 *                 1048576. Default [384].
 *   "word_ngrams" array of distinct integers 1..8. Default [1, 2].
 *   "char_ngrams" array of distinct integers 1..16. Default [3, 4, 5].
 *   "char_weight" number 0..16. Default 0.5.
 *   "lowercase"   boolean. Default true.
 *   "split_lines" boolean. Default false.
 *
 * The embedding of a text:
 *   1. With "lowercase", bytes 'A'..'Z' become 'a'..'z'.
 *   2. Tokens are the maximal runs of bytes that are ASCII letters, ASCII
 *      digits or >= 0x80; every other byte separates tokens.
 *   3. Features, in this order: for each n of "word_ngrams" (in the order
 *      given), every run of n consecutive tokens joined by single blanks,
 *      keyed "w" + run, weight 1; then for each token (in order) and each n of
 *      "char_ngrams" (in the order given), every n-byte substring (left to
 *      right) of "<" + token + ">", keyed "c" + substring, weight
 *      "char_weight".
 *   4. h = 64-bit FNV-1a of the key bytes (offset basis 0xcbf29ce484222325,
 *      prime 0x100000001b3). The feature adds its weight to element h % E,
 *      negated when bit 63 of h is set. Sums are kept in double precision.
 *   5. The vector is divided by its Euclidean norm (left all zeros when the
 *      norm is 0) and delivered as 32-bit floats in element order.
 * With "split_lines" the prompt is cut at line feeds (a carriage return before
 * a line feed is dropped); every line holding at least one byte is embedded
 * and delivered by its own callback call, in order. When no line holds a byte
 * the empty text is embedded once. Without it the whole prompt is one text.
 * The callback receives the "shape" array as dimensions, its length as rank,
 * and E values (one value when the rank is 0).
 *
 * Logging
 * -------
 * A logger bound to a configuration serves it and every embedding created
 * from it. Levels: 1 error, 2 warning, 3 information, 4 verbose; a message is
 * written when its level is at most the logger's. Lines go to the error
 * stream as "[libVantu] LEVEL: text".
 *
 * Profiling
 * ---------
 * A profiler bound to a configuration records every later call on it and on
 * the embeddings created from it: per function, the number of calls and their
 * total and longest duration in nanoseconds, plus generation figures. The text
 * from VantuProfile_getJsonData is a JSON object:
 *   { "library": "libVantu.so X.Y.Z",
 *     "calls": [ { "name": ..., "count": n, "total_ns": n, "max_ns": n }, ... ],
 *     "generation": { "texts": n, "tokens": n, "features": n } }
 * with "calls" in the order the functions were first recorded.
 *
 * Callbacks may throw C++ exceptions: the exception leaves the library call
 * that invoked the callback, and the library stays consistent.
 *
 * Test controls (environment, read at every call)
 * -----------------------------------------------
 *   VANTU_TRACE  path of a file to which every call appends one line:
 *                its function name, a blank, its result (or "exception"
 *                when a callback's exception leaves it) and a line feed.
 *   VANTU_FAULT  comma-separated list of FUNCTION or FUNCTION:MODE entries:
 *                "fail" (default) makes the call do nothing and return
 *                VANTU_ERROR_INJECTED; "null" makes a create call do nothing
 *                and return 0 with the handle left null; for
 *                VantuProfile_getJsonData also "after_alloc" (the text is
 *                allocated through the callback, then the call fails),
 *                "oversize" (the callback is asked for 2^63 bytes) and
 *                "empty" (the text is empty).
 */
#ifndef VANTU_H
#define VANTU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VANTU_BUILDING_LIBRARY)
#define VANTU_API __attribute__((visibility("default")))
#else
#define VANTU_API
#endif

#define VANTU_API_VERSION_MAJOR 1u
#define VANTU_API_VERSION_MINOR 2u
#define VANTU_API_VERSION_PATCH 0u

typedef int32_t VantuStatus_t;

enum {
  VANTU_SUCCESS = 0,
  VANTU_ERROR_INVALID_ARGUMENT = 1, /* null pointer, reserved argument not null, level out of range */
  VANTU_ERROR_INVALID_HANDLE = 2,   /* null, freed or foreign handle */
  VANTU_ERROR_INVALID_JSON = 3,     /* configuration text is not JSON */
  VANTU_ERROR_INVALID_CONFIG = 4,   /* JSON that breaks the configuration rules */
  VANTU_ERROR_OUT_OF_MEMORY = 5,    /* the allocation callback gave no storage */
  VANTU_ERROR_INJECTED = 6          /* failure requested through VANTU_FAULT */
};

typedef struct VantuProfile_Object* VantuProfile_Handle_t;
typedef struct VantuLog_Object* VantuLog_Handle_t;
typedef struct VantuEmbeddingConfig_Object* VantuEmbeddingConfig_Handle_t;
typedef struct VantuEmbedding_Object* VantuEmbedding_Handle_t;

/* Log levels accepted by VantuLog_create. */
enum {
  VANTU_LOG_LEVEL_ERROR = 1,
  VANTU_LOG_LEVEL_WARN = 2,
  VANTU_LOG_LEVEL_INFO = 3,
  VANTU_LOG_LEVEL_VERBOSE = 4
};
typedef int32_t VantuLog_Level_t;

/* Result of VantuEmbedding_generate: dimensions[rank], values of the embedding. */
typedef void (*VantuEmbedding_GenerateCallback_t)(const uint32_t* dimensions, uint32_t rank,
                                                  const float* values, void* userData);

/* Storage for the profile text: set *text to `size` bytes (or null). */
typedef void (*VantuProfile_JsonAllocCallback_t)(uint64_t size, char** text);

VANTU_API uint32_t Vantu_getApiMajorVersion(void);
VANTU_API uint32_t Vantu_getApiMinorVersion(void);
VANTU_API uint32_t Vantu_getApiPatchVersion(void);

/* config is reserved and must be null. */
VANTU_API VantuStatus_t VantuProfile_create(const void* config, VantuProfile_Handle_t* profile);
/* The text (zero-terminated) is written to storage obtained through allocate. */
VANTU_API VantuStatus_t VantuProfile_getJsonData(VantuProfile_Handle_t profile,
                                                 VantuProfile_JsonAllocCallback_t allocate,
                                                 char** text);
VANTU_API VantuStatus_t VantuProfile_free(VantuProfile_Handle_t profile);

/* config and reserved must be null; level 1..4. */
VANTU_API VantuStatus_t VantuLog_create(const void* config, const void* reserved,
                                        VantuLog_Level_t level, VantuLog_Handle_t* log);
VANTU_API VantuStatus_t VantuLog_free(VantuLog_Handle_t log);

VANTU_API VantuStatus_t VantuEmbeddingConfig_createFromJson(const char* json,
                                                            VantuEmbeddingConfig_Handle_t* config);
/* Binding again replaces the earlier profiler or logger. */
VANTU_API VantuStatus_t VantuEmbeddingConfig_bindProfiler(VantuEmbeddingConfig_Handle_t config,
                                                          VantuProfile_Handle_t profile);
VANTU_API VantuStatus_t VantuEmbeddingConfig_bindLogger(VantuEmbeddingConfig_Handle_t config,
                                                        VantuLog_Handle_t log);
/* Embeddings created from the configuration stay usable. */
VANTU_API VantuStatus_t VantuEmbeddingConfig_free(VantuEmbeddingConfig_Handle_t config);

VANTU_API VantuStatus_t VantuEmbedding_create(VantuEmbeddingConfig_Handle_t config,
                                              VantuEmbedding_Handle_t* embedding);
/* Calls callback once per embedded text before returning. */
VANTU_API VantuStatus_t VantuEmbedding_generate(VantuEmbedding_Handle_t embedding, const char* prompt,
                                                VantuEmbedding_GenerateCallback_t callback,
                                                void* userData);
VANTU_API VantuStatus_t VantuEmbedding_free(VantuEmbedding_Handle_t embedding);

#ifdef __cplusplus
}
#endif

#endif /* VANTU_H */
