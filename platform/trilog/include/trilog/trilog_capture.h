// TEST ONLY. An in-memory capture of every TriLog call, so that tests of the
// libraries that log can assert what was logged without parsing log files.
// Production code never calls this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/callconv.h"

enum TriLogKind : int32_t {
  kTriLogHead = 0,
  kTriLogLine = 1,
  kTriLogError = 2,
  kTriLogFlush = 3,
};

#pragma pack(push, 8)
// Texts are UTF-8 and never null ("" when the kind has none); they are valid
// only during the callback.
struct TriLogRecord {
  int32_t kind;  // TriLogKind
  uint32_t threadId;
  int32_t line;            // ERROR: source line, else 0
  uint32_t code;           // ERROR: result code, else 0
  const char* text;        // LINE: the line
  const char* sourceFile;  // ERROR: source path
  const char* function;    // ERROR: function name
};
#pragma pack(pop)
static_assert(sizeof(TriLogRecord) == 40);
static_assert(offsetof(TriLogRecord, code) == 12 && offsetof(TriLogRecord, text) == 16 &&
              offsetof(TriLogRecord, function) == 32);

// Called once per TriLog call, on the calling thread, while TriLog's lock is
// held: calls are serialised, and a TriLog call made from inside the callback
// is dropped.
typedef void(SEAL_CDECL* TriLogCaptureFn)(const TriLogRecord* record, void* user);

// Installs the capture (replacing any other); (nullptr, nullptr) removes it.
// Once it returns, the previous callback is no longer running or called.
SEAL_EXPORT void SEAL_CDECL TriLogSetCapture(TriLogCaptureFn callback, void* user);
