// The frame every per-reader function runs in: parameter checks first (no
// lock), then "Call", the reader's lock, the body under the card layer's
// exception handler, and the unlock on every way out.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "card.h"
#include "core/result_codes.h"
#include "hid_smart_card.h"
#include "pell/pell_api.h"
#include "reader_codes.h"
#include "smartcard_exception.h"
#include "sw_mappers.h"
#include "trace.h"

namespace deka::api {

HIDSmartCard& Manager();

// Bytes 0-3 of a reader id, big-endian.
uint32_t ReaderOf(const uint8_t* samID);
void WriteReaderId(uint32_t reader, uint8_t* out8);

// Logs `text` under `fn` and gives the parameter error.
rc::Code ParamError(const char* fn, const char* text);

inline constexpr uint16_t kSwOk = 0x9000;

// What a body works with: the reader's card object and the names to log under.
class Session {
 public:
  Session(const char* fn, uint32_t reader);

  uint32_t reader() const { return reader_; }
  const char* fn() const { return fn_; }
  PELLCard& card() { return *card_; }

  uint16_t ToPsam(std::span<const uint8_t> apdu) { return card_->Send(kProtocolPsam, apdu); }
  uint16_t ToChip(std::span<const uint8_t> apdu) { return card_->Send(kProtocolUser, apdu); }
  // Data of the last answer, without the status word.
  std::span<const uint8_t> Data() { return card_->Apdu().ResponseData(); }

  rc::Code Map(SwLabel label, uint16_t sw, AuthDirection direction = AuthDirection::kAny);
  // Logs `text` (failure level) under `label`, or the function's name.
  rc::Code Fail(rc::Code code, const char* text, const char* label = nullptr);

 private:
  const char* fn_;
  uint32_t reader_;
  std::shared_ptr<PELLCard> card_;
};

template <class Body>
rc::Code WithReader(const char* fn, uint32_t reader, Body&& body) {
  Trace::Get().Line(level::kCall, reader, fn, "Call");
  HIDSmartCard& manager = Manager();
  struct Unlock {
    HIDSmartCard& manager;
    ReaderLock lock;
    ~Unlock() { manager.UnLockCard(lock); }
  } held{manager, manager.LockCard(reader)};
  try {
    Session s(fn, reader);
    return body(s);
  } catch (const SmartCardException& e) {
    return ResultOf(e.error());
  }
}

inline constexpr size_t kMacLength = 4;
inline constexpr const char* kNoParam = "PARAMETER: pstParam is NULL!";
inline constexpr const char* kNoMacFn = "PARAMETER: mMacMethod is NULL!";

// A command under construction, wiped when it goes. Room for the longest
// command is taken at once, so growing never leaves an unwiped copy.
class CommandBuffer {
 public:
  CommandBuffer() { bytes_.reserve(kCapacity); }
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  CommandBuffer& Set(std::initializer_list<uint8_t> header, std::span<const uint8_t> data = {});
  CommandBuffer& Add(std::span<const uint8_t> data);
  CommandBuffer& Add(uint8_t byte);
  std::vector<uint8_t>& bytes() { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }

 private:
  static constexpr size_t kCapacity = 5 + 255 + 1;
  std::vector<uint8_t> bytes_;
};

// Asks the target for a 16-byte challenge; nullopt when it refused.
std::optional<std::array<uint8_t, 16>> Challenge(Session& s, int target);

// Calls the caller's MAC function over `cmd` and appends the MAC; nonzero is
// the caller's result and ends the operation.
int32_t AppendMac(MacFn fn, const std::array<uint8_t, 16>& challenge, CommandBuffer& cmd);

// Chunks of a range, from its end towards its start: the remainder first.
struct Chunk {
  uint32_t position;
  uint32_t length;
};
std::vector<Chunk> ChunksFromEnd(uint32_t len, uint32_t chunk);

// P1 P2 of a file command: offset + position, big-endian.
inline uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
inline uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

// The range must stay within the 16-bit file offsets.
bool RangeFits(uint16_t offset, uint32_t len);

}  // namespace deka::api

namespace deka::api {
inline constexpr const char* kPastFileEnd = "PARAMETER: offset and len pass the file end!";
}
