// pcsc-lite behind the seam. pcsc-lite's PnP pseudo-reader reports only that
// the reader count changed during the call, with no count and no immediate
// answer for an unaware caller; the count is added here so the watcher sees
// what the Windows resource manager reports.
#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <algorithm>
#include <cstring>

#include "cardaccess/pcsc_api.h"

namespace cardaccess::pcsc {

namespace {

Result R(LONG r) { return static_cast<Result>(static_cast<uint32_t>(r)); }

class PcscLite final : public Api {
 public:
  Result EstablishContext(Context* context) override {
    SCARDCONTEXT c = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
    *context = r == SCARD_S_SUCCESS ? static_cast<Context>(c) : 0;
    return R(r);
  }

  Result ReleaseContext(Context context) override { return R(SCardReleaseContext(Ctx(context))); }

  Result ListReaders(Context context, std::vector<std::string>* readers) override {
    readers->clear();
    // The list can grow between the size query and the fetch: try again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD n = 0;
      LONG r = SCardListReaders(Ctx(context), nullptr, nullptr, &n);
      if (r != SCARD_S_SUCCESS) return R(r);
      std::vector<char> buf(n + 2, '\0');
      r = SCardListReaders(Ctx(context), nullptr, buf.data(), &n);
      if (r == SCARD_E_INSUFFICIENT_BUFFER) continue;
      if (r != SCARD_S_SUCCESS) return R(r);
      size_t end = std::min<size_t>(n, buf.size() - 2);
      for (size_t pos = 0; pos < end && buf[pos] != '\0';) {
        size_t len = strnlen(buf.data() + pos, end - pos);
        readers->emplace_back(buf.data() + pos, len);
        pos += len + 1;
      }
      return kSuccess;
    }
    return kInsufficientBuffer;
  }

  Result GetStatusChange(Context context, uint32_t timeoutMs, std::span<ReaderState> states) override {
    if (states.size() == 1 && states[0].reader == kPnpReader) return PnpWait(context, timeoutMs, states[0]);
    std::vector<SCARD_READERSTATE> rs(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
      rs[i].szReader = states[i].reader.c_str();
      rs[i].dwCurrentState = states[i].currentState;
    }
    LONG r = SCardGetStatusChange(Ctx(context), timeoutMs, rs.data(), static_cast<DWORD>(rs.size()));
    for (size_t i = 0; i < states.size(); ++i) {
      states[i].eventState = static_cast<uint32_t>(rs[i].dwEventState);
      size_t n = std::min<size_t>(std::min<size_t>(rs[i].cbAtr, sizeof rs[i].rgbAtr), kMaxAtr);
      states[i].atr.assign(rs[i].rgbAtr, rs[i].rgbAtr + n);
    }
    return R(r);
  }

  Result Cancel(Context context) override { return R(SCardCancel(Ctx(context))); }

  Result Connect(Context context, const std::string& reader, uint32_t shareMode, uint32_t protocols,
                 Card* card, uint32_t* activeProtocol) override {
    SCARDHANDLE h = 0;
    DWORD active = 0;
    LONG r = SCardConnect(Ctx(context), reader.c_str(), shareMode, protocols, &h, &active);
    *card = r == SCARD_S_SUCCESS ? static_cast<Card>(h) : 0;
    *activeProtocol = static_cast<uint32_t>(active);
    return R(r);
  }

  Result Reconnect(Card card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                   uint32_t* activeProtocol) override {
    DWORD active = 0;
    LONG r = SCardReconnect(Handle(card), shareMode, protocols, initialization, &active);
    if (r == SCARD_S_SUCCESS) *activeProtocol = static_cast<uint32_t>(active);
    return R(r);
  }

  Result Disconnect(Card card, uint32_t disposition) override {
    return R(SCardDisconnect(Handle(card), disposition));
  }
  Result BeginTransaction(Card card) override { return R(SCardBeginTransaction(Handle(card))); }
  Result EndTransaction(Card card, uint32_t disposition) override {
    return R(SCardEndTransaction(Handle(card), disposition));
  }

  Result Transmit(Card card, uint32_t protocol, std::span<const uint8_t> command, uint8_t* response,
                  size_t* responseLength) override {
    const SCARD_IO_REQUEST* pci = protocol == kProtocolT1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    DWORD n = static_cast<DWORD>(*responseLength);
    LONG r = SCardTransmit(Handle(card), pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                           response, &n);
    *responseLength = r == SCARD_S_SUCCESS ? std::min<size_t>(n, *responseLength) : 0;
    return R(r);
  }

 private:
  static SCARDCONTEXT Ctx(Context c) { return static_cast<SCARDCONTEXT>(c); }
  static SCARDHANDLE Handle(Card c) { return static_cast<SCARDHANDLE>(c); }

  Result CountReaders(Context context, uint32_t* count) {
    std::vector<std::string> names;
    Result r = ListReaders(context, &names);
    if (r == kNoReaders) r = kSuccess;
    *count = static_cast<uint32_t>(names.size());
    return r;
  }

  Result PnpWait(Context context, uint32_t timeoutMs, ReaderState& pnp) {
    uint32_t count = 0;
    Result r = CountReaders(context, &count);
    if (r != kSuccess) return r;
    if (pnp.currentState == 0 || (pnp.currentState >> 16) != count) {
      pnp.eventState = (count << 16) | kStateChanged;
      return kSuccess;
    }
    SCARD_READERSTATE rs{};
    rs.szReader = kPnpReader;
    rs.dwCurrentState = pnp.currentState & 0xFFFF;
    LONG lr = SCardGetStatusChange(Ctx(context), timeoutMs, &rs, 1);
    if (lr != SCARD_S_SUCCESS) return R(lr);
    r = CountReaders(context, &count);
    if (r != kSuccess) return r;
    pnp.eventState = (count << 16) | kStateChanged;
    return kSuccess;
  }
};

}  // namespace

Api& SystemApi() {
  static PcscLite api;
  return api;
}

}  // namespace cardaccess::pcsc
