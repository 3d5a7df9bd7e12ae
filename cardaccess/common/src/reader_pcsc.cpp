#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cardaccess/reader.h"
#include "cardaccess/service.h"

namespace cardaccess {

CReaderPCSC::~CReaderPCSC() {
  if (hasCard_) api_.Disconnect(card_, pcsc::kLeaveCard);
  ReleaseContext();
}

void CReaderPCSC::ReleaseContext() {
  if (hasContext_) api_.ReleaseContext(context_);
  hasContext_ = false;
  context_ = 0;
}

rc::Code CReaderPCSC::Connect(const char* readerName, int /*reserved*/) {
  if (readerName == nullptr) return rc::kInvalidParam;
  size_t len = strnlen(readerName, kMaxNameLength + 1);
  if (len > kMaxNameLength) return rc::kInvalidParam;
  const std::string name(readerName, len);
  // A second connect must not leak the first card handle.
  if (hasCard_) {
    api_.Disconnect(card_, pcsc::kLeaveCard);
    hasCard_ = false;
  }
  auto attempt = [&]() -> rc::Code {
    ReleaseContext();
    pcsc::Result r = api_.EstablishContext(&context_);
    if (r != pcsc::kSuccess) return r;
    hasContext_ = true;
    uint32_t active = 0;
    r = api_.Connect(context_, name, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, &card_,
                     &active);
    if (r != pcsc::kSuccess) {
      ReleaseContext();
      return r;
    }
    hasCard_ = true;
    protocol_ = active;
    return rc::kOk;
  };
  rc::Code r = WithServiceRule(api_, attempt, [&] { ReleaseContext(); });
  if (r != rc::kOk) return r;
  std::memcpy(name_, name.data(), len);
  name_[len] = '\0';
  return rc::kOk;
}

rc::Code CReaderPCSC::Disconnect(int /*reserved*/) {
  if (hasCard_) {
    pcsc::Result r = api_.Disconnect(card_, pcsc::kLeaveCard);
    if (r != pcsc::kSuccess) return r;
  }
  hasCard_ = false;
  card_ = 0;
  protocol_ = 0;
  ReleaseContext();
  return rc::kOk;
}

rc::Code CReaderPCSC::Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                               uint32_t* responseLength, uint32_t* statusWord, int /*reserved*/) {
  if (command == nullptr || responseLength == nullptr || statusWord == nullptr) return rc::kInvalidParam;
  if (!hasCard_) return pcsc::kInvalidHandle;
  uint32_t capacity = response == nullptr ? 0 : std::min(*responseLength, kMaxResponse - 2);
  std::vector<uint8_t> buf(capacity + 2);
  size_t got = buf.size();
  pcsc::Result r = api_.Transmit(card_, protocol_, {command, commandLength}, buf.data(), &got);
  rc::Code result = r;
  if (r == pcsc::kSuccess) {
    if (got < 2 || got > buf.size()) {
      result = rc::kInvalidData;  // no status word: not a card answer
    } else {
      *statusWord = static_cast<uint32_t>(buf[got - 2]) << 8 | buf[got - 1];
      size_t data = got - 2;
      if (response == nullptr) {
        *responseLength = static_cast<uint32_t>(data);
      } else if (data > *responseLength) {
        *responseLength = static_cast<uint32_t>(data);
        result = rc::kBufferTooSmall;
      } else {
        if (data > 0) std::memcpy(response, buf.data(), data);
        *responseLength = static_cast<uint32_t>(data);
      }
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());  // answers can carry keys and PIN blocks
  return result;
}

rc::Code CReaderPCSC::Reconnect(int /*reserved*/) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return api_.Reconnect(card_, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, pcsc::kResetCard,
                        &protocol_);
}

rc::Code CReaderPCSC::BeginTransaction(int, int) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return api_.BeginTransaction(card_);
}

rc::Code CReaderPCSC::EndTransaction(int) {
  if (!hasCard_) return pcsc::kInvalidHandle;
  return api_.EndTransaction(card_, pcsc::kLeaveCard);
}

}  // namespace cardaccess
