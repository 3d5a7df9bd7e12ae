// The PC/SC calls the reader layer makes, behind one interface: the system's
// pcsc-lite in the libraries, a fake in the tests that need readers to come
// and go (pcscd never adds or removes vpcd readers while it runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cardaccess::pcsc {

using Result = uint32_t;
using Context = uint64_t;
using Card = uint64_t;

// PC/SC results, with the values every PC/SC implementation uses.
inline constexpr Result kSuccess = 0;
inline constexpr Result kCancelled = 0x80100002;
inline constexpr Result kInvalidHandle = 0x80100003;
inline constexpr Result kInsufficientBuffer = 0x80100008;
inline constexpr Result kUnknownReader = 0x80100009;
inline constexpr Result kTimeout = 0x8010000A;
inline constexpr Result kNoSmartcard = 0x8010000C;
inline constexpr Result kSystemCancelled = 0x80100012;
inline constexpr Result kNoService = 0x8010001D;
inline constexpr Result kServiceStopped = 0x8010001E;
inline constexpr Result kNoReaders = 0x8010002E;

// The three results that mean the smart-card service is not running.
constexpr bool IsServiceDown(Result r) {
  return r == kSystemCancelled || r == kNoService || r == kServiceStopped;
}

inline constexpr uint32_t kStateChanged = 0x0002;
inline constexpr uint32_t kStateEmpty = 0x0010;
inline constexpr uint32_t kStatePresent = 0x0020;
inline constexpr uint32_t kStateAtrMatch = 0x0040;

inline constexpr uint32_t kProtocolT0 = 0x0001;
inline constexpr uint32_t kProtocolT1 = 0x0002;
inline constexpr uint32_t kShareShared = 2;
inline constexpr uint32_t kLeaveCard = 0;
inline constexpr uint32_t kResetCard = 1;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// The plug-and-play pseudo-reader.
inline constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
inline constexpr size_t kMaxAtr = 36;

struct ReaderState {
  std::string reader;
  uint32_t currentState = 0;
  uint32_t eventState = 0;
  std::vector<uint8_t> atr;
};

class Api {
 public:
  virtual ~Api() = default;
  // User scope.
  virtual Result EstablishContext(Context* context) = 0;
  virtual Result ReleaseContext(Context context) = 0;
  // Reader names in the service's order; kNoReaders when there are none.
  virtual Result ListReaders(Context context, std::vector<std::string>* readers) = 0;
  // For the PnP pseudo-reader (alone in `states`) the event state carries the
  // number of readers in its high 16 bits, and the call returns at once when
  // the current state is 0 or holds another count; otherwise it returns when
  // a reader is added or removed, on time-out (kTimeout) or on Cancel.
  virtual Result GetStatusChange(Context context, uint32_t timeoutMs, std::span<ReaderState> states) = 0;
  // Ends a GetStatusChange blocked on `context` with kCancelled.
  virtual Result Cancel(Context context) = 0;
  virtual Result Connect(Context context, const std::string& reader, uint32_t shareMode, uint32_t protocols,
                         Card* card, uint32_t* activeProtocol) = 0;
  virtual Result Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                           uint32_t* activeProtocol) = 0;
  virtual Result Disconnect(Card card, uint32_t disposition) = 0;
  virtual Result BeginTransaction(Card card) = 0;
  virtual Result EndTransaction(Card card, uint32_t disposition) = 0;
  // *responseLength: capacity in, bytes received out.
  virtual Result Transmit(Card card, uint32_t protocol, std::span<const uint8_t> command, uint8_t* response,
                          size_t* responseLength) = 0;
};

// pcsc-lite.
Api& SystemApi();

}  // namespace cardaccess::pcsc
