// Listing, connecting and identifying readers.
#include <algorithm>
#include <cstring>

#include "driver_api.h"
#include "frame.h"

namespace deka::api {

// The caller must provide room for kMaxReaderIds entries of PELL_SAMID_LEN bytes each, because no
// buffer size is passed in. *piCount is written only on success and keeps its old value after an
// error.
uint32_t GetReaderList(uint8_t* samIDList, int32_t* piCount) {
  static const char* kFn = "GetReaderList";
  if (samIDList == nullptr) return ParamError(kFn, "PARAMETER: samIDList is NULL!");
  if (piCount == nullptr) return ParamError(kFn, "PARAMETER: piCount is NULL!");
  Trace::Get().Line(level::kCall, kFn, "Call");
  try {
    ReaderIds ids{};
    // The clamp bounds both the reads from ids and the writes to the caller's list, whatever
    // number the manager reports.
    const uint32_t count = std::min<uint32_t>(Manager().EnumerateReaders(&ids), kMaxReaderIds);
    for (uint32_t i = 0; i < count; ++i) WriteReaderId(ids[i], samIDList + i * PELL_SAMID_LEN);
    *piCount = static_cast<int32_t>(count);
    return rc::kOk;
  } catch (const SmartCardException&) {
    Trace::Get().Line(level::kFailure, kFn, "Exception");
    return code::kConnectError;
  }
}

uint32_t GetSamIDBySNum(const char* devPath, uint8_t* samID) {
  static const char* kFn = "GetSamIDBySNum";
  if (devPath == nullptr) return ParamError(kFn, "PARAMETER: devPath is NULL!");
  if (samID == nullptr) return ParamError(kFn, "PARAMETER: samID is NULL!");
  const uint32_t reader = Manager().Dev_path(devPath);
  // Reader number 0 means that no device matched the path; samID is then left as it was.
  if (reader == 0) {
    Trace::Get().Line(level::kFailure, "GetSamIDByPath", "device not found!");
    return code::kOther;
  }
  WriteReaderId(reader, samID);
  return rc::kOk;
}

// cardHandle may be null: the reader is still connected, and connectReader is told that no handle
// was asked for.
uint32_t ConnectDev(const uint8_t* samID, uint32_t* cardHandle) {
  static const char* kFn = "ConnectDev";
  if (samID == nullptr) return ParamError(kFn, "PARAMETER: samID is NULL!");
  const uint32_t reader = ReaderOf(samID);
  return WithReader(kFn, reader, [&](Session&) {
    Manager().connectReader(reader, cardHandle == nullptr);
    // The handle is the reader number itself. It is stored after connectReader returns, so an
    // exception there leaves *cardHandle unchanged.
    if (cardHandle != nullptr) *cardHandle = reader;
    return rc::kOk;
  });
}

uint32_t DisconnectDev(const uint8_t* samID) {
  static const char* kFn = "DisconnectDev";
  if (samID == nullptr) return ParamError(kFn, "PARAMETER: samID is NULL!");
  const uint32_t reader = ReaderOf(samID);
  return WithReader(kFn, reader, [&](Session&) {
    Manager().disconnectReader(reader);
    return rc::kOk;
  });
}

uint32_t LogSwitch(int32_t on) {
  Trace::Get().Switch(on);
  return rc::kOk;
}

namespace {
constexpr char kIdent[] = "deka_plreader";
// Leaves out the terminating zero: sizeof gives 14, so 13 characters are reported and copied.
constexpr int32_t kIdentLength = sizeof(kIdent) - 1;

// These lines went to the standard output; a library keeps them in its trace.
void Report(const char* format, uint32_t value) {
  // The longest line built here, "retCode: " with eight hex digits, takes 17 characters and the
  // terminator. A longer one would be cut, not overrun.
  char line[32];
  std::snprintf(line, sizeof line, format, value);
  Trace::Get().Line(level::kCall, "GetDevIsuueInfo", line);
}
}  // namespace

// Proves that a reader answers by listing, connecting and disconnecting it, and only then writes
// the fixed identifier. text needs room for 13 bytes and gets no terminator; *textLen is output
// only and is not read as a capacity. The failures it detects all return kConnectError, with the
// underlying code going to the trace.
uint32_t GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t /*reserved*/) {
  static const char* kFn = "GetDevIsuueInfo";
  if (text == nullptr || textLen == nullptr) {
    // ParamError's result is dropped, so a null argument gives kConnectError here, unlike in the
    // functions above.
    ParamError(kFn, text == nullptr ? "PARAMETER: text is NULL!" : "PARAMETER: textLen is NULL!");
    return code::kConnectError;
  }
  std::vector<uint8_t> list(PELL_READER_LIST_BYTES);
  int32_t count = 0;
  uint32_t r = GetReaderList(list.data(), &count);
  Report("retCode: %08x", r);
  if (r != rc::kOk) {
    Report("error %08x", r);
    return code::kConnectError;
  }
  if (count <= 0) {
    Trace::Get().Line(level::kCall, kFn, "error, no card!");
    return code::kConnectError;
  }
  // list.data() points at the first entry, so only the first reader listed is tried.
  r = ConnectDev(list.data(), nullptr);
  Report("retCode: %08x", r);
  if (r != rc::kOk) {
    Report("error %02x", r);
    return code::kConnectError;
  }
  // The connection was only a probe. The result is ignored, so a failed disconnect does not change
  // the answer.
  DisconnectDev(list.data());
  std::memcpy(text, kIdent, kIdentLength);
  *textLen = kIdentLength;
  return rc::kOk;
}

}  // namespace deka::api
