#include "cardaccess/reader_list.h"

#include <cstring>

#include "cardaccess/service.h"
#include "core/out_buffer.h"

namespace cardaccess {

namespace {

// A reader that goes between the list and the status query fails the query;
// the list is taken again this many times.
constexpr int kListAttempts = 3;

rc::Code PutMultiString(const std::vector<std::string>& names, char* out, uint32_t* length) {
  std::string joined = JoinMultiString(names);
  return outbuf::Put(joined.data(), joined.size(), out, length);
}

}  // namespace

std::string JoinMultiString(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    s += n;
    s += '\0';
  }
  if (names.empty()) s += '\0';
  s += '\0';
  return s;
}

std::vector<std::string> SplitMultiString(std::span<const char> bytes) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < bytes.size() && bytes[pos] != '\0') {
    size_t len = strnlen(bytes.data() + pos, bytes.size() - pos);
    names.emplace_back(bytes.data() + pos, len);
    pos += len + 1;
  }
  return names;
}

rc::Code QueryReaderAtr(uint32_t* atrLength, const char* readerName, uint8_t* atr, pcsc::Api& api) {
  if (readerName == nullptr || atrLength == nullptr) return rc::kInvalidParam;
  pcsc::Context ctx = 0;
  pcsc::Result r = api.EstablishContext(&ctx);
  if (r != pcsc::kSuccess) return r;
  pcsc::ReaderState state;
  state.reader = readerName;
  r = api.GetStatusChange(ctx, 0, {&state, 1});
  rc::Code result = r;
  if (r == pcsc::kSuccess || r == pcsc::kTimeout)
    result = outbuf::Put(state.atr.data(), state.atr.size(), atr, atrLength);
  api.ReleaseContext(ctx);
  return result;
}

rc::Code MatchingReaders(pcsc::Api& api, pcsc::Context context, int family, std::span<const AtrEntry> table,
                         std::vector<std::string>* names) {
  names->clear();
  pcsc::Result r = pcsc::kSuccess;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    std::vector<std::string> readers;
    r = api.ListReaders(context, &readers);
    if (r == pcsc::kNoReaders) return rc::kOk;
    if (r != pcsc::kSuccess) return r;
    std::vector<pcsc::ReaderState> states(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) states[i].reader = readers[i];
    r = api.GetStatusChange(context, 0, states);
    if (r == pcsc::kUnknownReader) continue;
    if (r != pcsc::kSuccess && r != pcsc::kTimeout) return r;
    for (const pcsc::ReaderState& s : states) {
      if ((s.eventState & pcsc::kStatePresent) && AtrMatches(s.atr, family, table))
        names->push_back(s.reader);
    }
    return rc::kOk;
  }
  return r;
}

rc::Code ListReadersByAtr(char* out, uint32_t* length, int family, pcsc::Api& api) {
  if (length == nullptr) return rc::kInvalidParam;
  std::vector<std::string> names;
  auto step = [&]() -> rc::Code {
    pcsc::Context ctx = 0;
    pcsc::Result r = api.EstablishContext(&ctx);
    if (r != pcsc::kSuccess) return r;
    rc::Code m = MatchingReaders(api, ctx, family, AtrTable(), &names);
    api.ReleaseContext(ctx);
    return m;
  };
  rc::Code r = WithServiceRule(api, step, [] {});
  if (r != rc::kOk) return r;
  return PutMultiString(names, out, length);
}

PnpWaiter::~PnpWaiter() { Forget(); }

void PnpWaiter::Forget() {
  if (hasContext_.exchange(false)) api_.ReleaseContext(context_.load());
  context_ = 0;
}

void PnpWaiter::Cancel() {
  if (hasContext_.load()) api_.Cancel(context_.load());
}

rc::Code PnpWaiter::WaitReaderChange(char* out, uint32_t* length, int family,
                                     const std::atomic<uint32_t>& running) {
  if (length == nullptr) return rc::kInvalidParam;
  std::vector<std::string> names;
  auto step = [&]() -> rc::Code {
    if (!hasContext_.load()) {
      pcsc::Context ctx = 0;
      pcsc::Result r = api_.EstablishContext(&ctx);
      if (r != pcsc::kSuccess) return r;
      context_ = ctx;
      hasContext_ = true;
    }
    pcsc::ReaderState pnp;
    pnp.reader = pcsc::kPnpReader;
    pnp.currentState = lastState_;
    pcsc::Result r;
    for (;;) {
      if (running.load() == 0) return pcsc::kCancelled;
      r = api_.GetStatusChange(context_.load(), kWaitSliceMs, {&pnp, 1});
      if (r != pcsc::kTimeout) break;
    }
    if (r != pcsc::kSuccess) return r;
    lastState_ = pnp.eventState;
    names.clear();
    if ((lastState_ >> 16) == 0) return rc::kOk;
    return MatchingReaders(api_, context_.load(), family, AtrTable(), &names);
  };
  // A cancelled watcher must not sit out a service restart.
  rc::Code r = WithServiceRule(
      api_, step, [&] { Forget(); }, [&] { return running.load() == 0; });
  if (r != rc::kOk) return r;
  return PutMultiString(names, out, length);
}

}  // namespace cardaccess
