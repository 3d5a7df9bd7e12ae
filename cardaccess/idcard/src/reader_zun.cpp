/*
 * Talks to an identity card through PC/SC and hides service restarts and vendor PIN-pad waiting
 * from the caller. Connecting reads the ATR, opens the card, and probes it with a SELECT when the
 * card store does not know that ATR; the handle, protocol and reader name kept there serve later
 * transmissions and transactions. Status, listing, transmissions and transactions run under
 * WithRetry, which replaces a lost context, while Reconnect and Disconnect call the service
 * directly. The vendor readers wrap TransmitOnce in a polling loop, and MakeDeviceReader picks the
 * class from the reader kind.
 */
#include "reader_zun.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "cardaccess/card_codes.h"
#include "cardaccess/reader_list.h"
#include "cardaccess/service.h"
#include "core/out_buffer.h"

namespace quorzun {

namespace {

constexpr rc::Code kCardReset = 0x80100068;
constexpr rc::Code kCardRemoved = 0x80100069;
// Largest response data plus the two status bytes.
constexpr uint32_t kMaxResponse = 65536 + 2;
// A card that accepts the SELECT but then shows exactly this ATR still counts as refused in
// ConnectProbing.
constexpr uint8_t kRefusedAtr[4] = {0x3B, 0x60, 0x00, 0x00};

// The context has gone: the service restarted or the handle is stale.
bool ContextLost(rc::Code r) { return r == 6 || r == pcsc::kInvalidHandle || r == pcsc::kNoService; }

// The sizes are compared first because std::equal reads as many elements from b as a holds.
bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// The first letter is tested before the "Zun" prefix, and both tests are case-sensitive. For
// "Zun-AB-004" the three characters at index 7 are "004", which gives kKindDongLian.
int ReaderKindFromName(const char* name) {
  if (name == nullptr || name[0] == '\0') return kKindPlain;
  if (name[0] == 'C' || name[0] == 'U' || name[0] == 'P') return kKindZhiFuTong;
  if (std::strncmp(name, "Zun", 3) != 0) return kKindPlain;
  // Characters 8 to 10, counted from 1.
  const size_t n = strnlen(name, 10);
  // A shorter name has no complete code to cut out, so it gets the general Zun kind.
  if (n < 10) return kKindZunOther;
  const std::string code(name + 7, 3);
  if (code == "002") return kKindZhiFuTong;
  if (code == "004") return kKindDongLian;
  if (code == "003") return kKindZun003;
  if (code == "001") return kKindZun001;
  return kKindZunOther;
}

CReaderZun::CReaderZun(pcsc::Api& api, CardTypeStore& store, const ReaderTiming& timing)
    : api_(api), store_(store), timing_(timing) {}

// The card handle belongs to the context, so it is given up first, and the card is left as it is,
// without a reset.
CReaderZun::~CReaderZun() {
  if (hasCard_) api_.Disconnect(card_, pcsc::kLeaveCard);
  CloseContext();
}

rc::Code CReaderZun::OpenContext() {
  if (hasContext_) return rc::kOk;
  // The service is awaited, never started.
  rc::Code r = cardaccess::WaitForService(api_, timing_.serviceWait);
  if (r != rc::kOk) return r;
  r = api_.EstablishContext(&context_);
  if (r != pcsc::kSuccess) return r;
  hasContext_ = true;
  return rc::kOk;
}

// The flag and handle are cleared even when the release fails, so a stale context is not used
// again; the caller still gets the release result.
rc::Code CReaderZun::CloseContext() {
  rc::Code r = rc::kOk;
  if (hasContext_) r = api_.ReleaseContext(context_);
  hasContext_ = false;
  context_ = 0;
  return r;
}

// Only a lost context leads to another attempt; any other result, good or bad, is returned from
// the attempt that produced it. With the default 50 attempts and 100 ms delay, a service that
// stays away costs about 5 seconds of sleeping before the last error is returned.
template <class Call>
rc::Code CReaderZun::WithRetry(Call&& call, bool onCard) {
  rc::Code r = rc::kOk;
  for (int attempt = 0; attempt < timing_.attempts; ++attempt) {
    r = call();
    if (ContextLost(r)) {
      CloseContext();
      if (api_.EstablishContext(&context_) == pcsc::kSuccess) hasContext_ = true;
      // A card handle dies with its context, so the card is opened again under the name that
      // ConnectProbing stored. RawConnect may fail here, which is why the callers' lambdas test
      // hasCard_ again on every attempt.
      if (onCard && hasContext_) {
        if (hasCard_) api_.Disconnect(card_, pcsc::kLeaveCard);
        hasCard_ = false;
        RawConnect(name_);
      }
      std::this_thread::sleep_for(timing_.lostContextDelay);
      continue;
    }
    if (onCard && (r == kCardReset || r == kCardRemoved)) {
      // The card in the reader may now be another one: the handle is renewed
      // for the next command, this one is not sent again.
      if (hasCard_)
        api_.Reconnect(card_, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, pcsc::kLeaveCard,
                       &protocol_);
      return r;
    }
    return r;
  }
  return r;
}

// The results go into locals first, so the members change only on success. It does not close an
// earlier handle; both callers do that beforehand.
rc::Code CReaderZun::RawConnect(const std::string& name) {
  if (!hasContext_) return pcsc::kInvalidHandle;
  uint32_t active = 0;
  pcsc::Card card = 0;
  rc::Code r =
      api_.Connect(context_, name, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, &card, &active);
  if (r != pcsc::kSuccess) return r;
  card_ = card;
  hasCard_ = true;
  protocol_ = active;
  return rc::kOk;
}

// An empty reader is a success with length 0, so callers must check the length as well as the
// result.
rc::Code CReaderZun::Status(const char* readerName, uint8_t* atr, uint32_t* atrLength) {
  if (readerName == nullptr || atrLength == nullptr) return rc::kInvalidParam;
  std::vector<pcsc::ReaderState> states(1);
  states[0].reader = readerName;
  rc::Code r = WithRetry(
      [&] {
        // A repeated attempt must start from an unknown state and not from what the failed one
        // left behind.
        states[0].currentState = 0;
        states[0].atr.clear();
        return hasContext_ ? api_.GetStatusChange(context_, 0, states) : pcsc::kInvalidHandle;
      },
      false);
  if (r != rc::kOk) return r;
  const bool present = (states[0].eventState & pcsc::kStatePresent) != 0;
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& value = present ? states[0].atr : none;
  // Callers in this class pass arrays of kMaxAtr bytes, so a longer ATR is treated as bad data.
  if (value.size() > pcsc::kMaxAtr) return rc::kInvalidData;
  return outbuf::Put(value.data(), value.size(), atr, atrLength);
}

// Opens the card and decides whether it is an identity card. A registered ATR is accepted at once;
// an unknown one must pass the SELECT and is then registered, so the next connect skips the probe.
// The refused flag separates a card that said no from a reader or service failure, and ListReaders
// depends on that difference.
rc::Code CReaderZun::ConnectProbing(const char* readerName, bool* refused) {
  *refused = false;
  if (readerName == nullptr) return rc::kInvalidParam;
  // Looking one character past the limit tells a 199-character name, which fits name_ with its
  // terminator, from one that is too long.
  const size_t len = strnlen(readerName, kMaxNameLength + 1);
  if (len > kMaxNameLength) return rc::kInvalidParam;
  const std::string name(readerName, len);
  uint8_t atr[pcsc::kMaxAtr];
  uint32_t atrLength = sizeof atr;
  rc::Code r = Status(name.c_str(), atr, &atrLength);
  if (r != rc::kOk) return r;
  if (atrLength == 0) return cardaccess::code::kNoDevice;
  // RawConnect overwrites card_, so the earlier handle has to be closed before it.
  if (hasCard_) {
    api_.Disconnect(card_, pcsc::kLeaveCard);
    hasCard_ = false;
  }
  // Connect keeps the name for the reconnects of the retry rule.
  std::memcpy(name_, name.data(), len);
  name_[len] = '\0';
  // The call itself makes the connection, so onCard is false; otherwise WithRetry would connect as
  // well.
  r = WithRetry([&] { return RawConnect(name); }, false);
  if (r != rc::kOk) return r;
  if (!store_.IsAtrRegistered({atr, atrLength})) {
    uint8_t select[5 + sizeof kIdentityAid] = {0x00, 0xA4, 0x04, 0x00, sizeof kIdentityAid};
    std::memcpy(select + 5, kIdentityAid, sizeof kIdentityAid);
    uint8_t answer[256];
    uint32_t answerLength = sizeof answer;
    uint32_t sw = 0;
    // The qualified name bypasses the virtual override, so a vendor reader's polling does not run
    // during the probe.
    r = CReaderZun::Transmit(select, sizeof select, answer, &answerLength, &sw, 0);
    // 61xx also means success, with xx bytes waiting: 0x6112 >> 8 is 0x61.
    const bool accepted = r == rc::kOk && (sw == 0x9000 || (sw >> 8) == 0x61);
    if (!accepted) {
      // Only the card's own refusal says it is no identity card; a PC/SC
      // failure (another process holding it, a reset) says nothing.
      *refused = r == rc::kOk;
      Disconnect(0);
      return cardaccess::code::kNoDevice;
    }
    atrLength = sizeof atr;
    // The ATR is read again after the SELECT, and this second value is the one checked and
    // registered.
    r = Status(name.c_str(), atr, &atrLength);
    if (r != rc::kOk || atrLength == 0) {
      Disconnect(0);
      return r != rc::kOk ? r : cardaccess::code::kNoDevice;
    }
    if (Same({atr, atrLength}, kRefusedAtr)) {
      *refused = true;
      Disconnect(0);
      return cardaccess::code::kNoDevice;
    }
    const std::vector<uint8_t> mask(atrLength, 0xFF);
    store_.RegisterCardType(CardTypeName({atr, atrLength}), {atr, atrLength}, mask);  // best effort
  }
  // Set only after a full success, so a failed connect leaves the previous kind in place although
  // name_ may already be new.
  kind_ = ReaderKindFromName(name_);
  return rc::kOk;
}

rc::Code CReaderZun::Connect(const char* readerName, int) {
  bool refused = false;
  return ConnectProbing(readerName, &refused);
}

// When the service reports an error the handle is kept, so the call can be repeated. Without a
// card it succeeds and just clears the fields.
rc::Code CReaderZun::Disconnect(int) {
  if (hasCard_) {
    rc::Code r = api_.Disconnect(card_, pcsc::kLeaveCard);
    if (r != pcsc::kSuccess) return r;
  }
  hasCard_ = false;
  card_ = 0;
  protocol_ = 0;
  return rc::kOk;
}

bool CReaderZun::Remembered(std::span<const uint8_t> atr) const {
  return std::any_of(remembered_.begin(), remembered_.end(), [&](const auto& a) { return Same(a, atr); });
}

// With the filter on, a reader is listed if its card is registered or passes the probe. Probing
// uses this object's single card handle, so a connection that was open before is closed by it.
rc::Code CReaderZun::ListReaders(char* out, uint32_t* length, bool filtered) {
  if (length == nullptr) return rc::kInvalidParam;
  std::vector<std::string> all;
  rc::Code r =
      WithRetry([&] { return hasContext_ ? api_.ListReaders(context_, &all) : pcsc::kInvalidHandle; }, false);
  // Having no readers is a normal state and yields an empty list, not an error.
  if (r == pcsc::kNoReaders) {
    all.clear();
  } else if (r != rc::kOk) {
    return r;
  }
  std::vector<std::string> listed;
  for (const std::string& name : all) {
    if (!filtered) {
      listed.push_back(name);
      continue;
    }
    uint8_t atr[pcsc::kMaxAtr];
    uint32_t atrLength = sizeof atr;
    if (Status(name.c_str(), atr, &atrLength) != rc::kOk || atrLength == 0) continue;
    const std::span<const uint8_t> seen(atr, atrLength);
    if (store_.IsAtrRegistered(seen)) {
      listed.push_back(name);
      continue;
    }
    if (Remembered(seen)) continue;
    bool refused = false;
    if (ConnectProbing(name.c_str(), &refused) == rc::kOk) {
      listed.push_back(name);
    } else if (refused) {
      // Only a real refusal is remembered, so a card that was merely busy is probed again next
      // time. The ATR stored is the one seen before the probe, which is what the Remembered check
      // compares.
      remembered_.emplace_back(seen.begin(), seen.end());
    }
    Disconnect(0);
  }
  const std::string multi = cardaccess::JoinMultiString(listed);
  return outbuf::Put(multi.data(), multi.size(), out, length);
}

rc::Code CReaderZun::TransmitOnce(std::span<const uint8_t> command, uint8_t* response,
                                  uint32_t* responseLength, uint32_t* statusWord) {
  if (responseLength == nullptr || statusWord == nullptr) return rc::kInvalidParam;
  // Without this early test the lambda's kInvalidHandle would look like a lost context and start
  // the retries.
  if (!hasCard_) return pcsc::kInvalidHandle;
  // The caller's length leaves out the status word, so a length of 256 gives a 258-byte buffer. A
  // null response leaves room for the status word alone.
  const uint32_t capacity = response == nullptr ? 0 : std::min(*responseLength, kMaxResponse - 2);
  std::vector<uint8_t> buf(capacity + 2);
  size_t got = 0;
  rc::Code r = WithRetry(
      [&] {
        if (!hasCard_) return static_cast<rc::Code>(pcsc::kInvalidHandle);
        // The length is both input and output, so each attempt has to set it back to the full
        // size.
        got = buf.size();
        return static_cast<rc::Code>(api_.Transmit(card_, protocol_, command, buf.data(), &got));
      },
      true);
  if (r == rc::kOk) {
    // The last two bytes are the status word: an answer ending in 90 00 gives 0x9000, and the
    // bytes before them are the data.
    if (got < 2 || got > buf.size()) {
      r = rc::kInvalidData;
    } else {
      *statusWord = static_cast<uint32_t>(buf[got - 2]) << 8 | buf[got - 1];
      const size_t data = got - 2;
      if (response != nullptr && data > *responseLength) {
        r = rc::kBufferTooSmall;
      } else if (data > 0 && response != nullptr) {
        std::memcpy(response, buf.data(), data);
      }
      *responseLength = static_cast<uint32_t>(data);
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());  // answers can carry keys and PIN blocks
  return r;
}

rc::Code CReaderZun::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                              uint32_t* responseLength, uint32_t* statusWord, int) {
  if (command == nullptr) return rc::kInvalidParam;
  return TransmitOnce({command, commandLength}, response, responseLength, statusWord);
}

// Unlike the renewal inside WithRetry, this one resets the card, and the protocol is updated
// because it may be negotiated anew.
rc::Code CReaderZun::Reconnect(int) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return api_.Reconnect(card_, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, pcsc::kResetCard,
                        &protocol_);
}

rc::Code CReaderZun::BeginTransaction(int, int) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return WithRetry([&] { return hasCard_ ? api_.BeginTransaction(card_) : pcsc::kInvalidHandle; }, true);
}

rc::Code CReaderZun::EndTransaction(int) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return WithRetry(
      [&] { return hasCard_ ? api_.EndTransaction(card_, pcsc::kLeaveCard) : pcsc::kInvalidHandle; }, true);
}

rc::Code CReaderDongLian::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                                   uint32_t* responseLength, uint32_t* statusWord, int) {
  if (command == nullptr || responseLength == nullptr) return rc::kInvalidParam;
  // TransmitOnce overwrites the length with the size of the answer, so the original room is kept
  // and restored before each poll.
  const uint32_t capacity = *responseLength;
  rc::Code r = TransmitOnce({command, commandLength}, response, responseLength, statusWord);
  const bool pinPad = commandLength >= 2 && command[0] == 0xF0 && command[1] == 0xF2;
  // The result is tested first because TransmitOnce rejects a null statusWord, which must not be
  // read here.
  if (r != rc::kOk || !pinPad || *statusWord != 0x9000) return r;
  static constexpr uint8_t kPoll[5] = {0xF0, 0xF2, 0x10, 0x00, 0x00};
  // The defaults give 600000 rounds of at least 1 ms, so at least ten minutes. If the rounds run
  // out, the caller receives the last 8060.
  for (int round = 0; round < Timing().vendorPollLimit; ++round) {
    std::this_thread::sleep_for(Timing().vendorPoll);
    *responseLength = capacity;
    r = TransmitOnce(kPoll, response, responseLength, statusWord);
    if (r != rc::kOk || *statusWord != 0x8060) return r;
  }
  return r;
}

// The status alone starts the polling, whatever the command was. For answers 9600, 9600, 9000 two
// polls are sent and the caller sees only 9000 with its data.
rc::Code CReaderZhiFuTong::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                                    uint32_t* responseLength, uint32_t* statusWord, int) {
  if (command == nullptr || responseLength == nullptr) return rc::kInvalidParam;
  const uint32_t capacity = *responseLength;
  rc::Code r = TransmitOnce({command, commandLength}, response, responseLength, statusWord);
  static constexpr uint8_t kPoll[5] = {0x7E, 0x96, 0x00, 0x00, 0x00};
  for (int round = 0; r == rc::kOk && *statusWord == 0x9600 && round < Timing().vendorPollLimit; ++round) {
    std::this_thread::sleep_for(Timing().vendorPoll);
    *responseLength = capacity;
    r = TransmitOnce(kPoll, response, responseLength, statusWord);
  }
  return r;
}

// kKindZunOther shares the DongLian polling; kinds 001, 003, plain and unknown numbers get the
// base reader.
std::unique_ptr<CReaderZun> MakeDeviceReader(int kind, pcsc::Api& api, CardTypeStore& store,
                                             const ReaderTiming& timing) {
  switch (kind) {
    case kKindZhiFuTong:
      return std::make_unique<CReaderZhiFuTong>(api, store, timing);
    case kKindDongLian:
    case kKindZunOther:
      return std::make_unique<CReaderDongLian>(api, store, timing);
    default:
      return std::make_unique<CReaderZun>(api, store, timing);
  }
}

}  // namespace quorzun
