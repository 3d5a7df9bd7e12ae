#include "device_change.h"

#include <memory>
#include <string>
#include <vector>

#include "carrier.h"
#include "frame.h"
#include "request_context.h"

namespace zundll {
namespace {

using WatchContext = RequestContext<void*, ZunDeviceChangeFn>;

constexpr int kArrived = 1;

// The event's texts: the reader name, and for an arrival the carrier's four
// texts; false when the arrival's carrier cannot be read.
bool EventTexts(const std::string& readerName, int event, std::vector<CTriString>* texts) {
  texts->emplace_back(readerName);
  if (event != kArrived) return true;
  CarrierInfo info;
  if (ReadCarrierInfo(readerName, &info) != 1) return false;
  for (const char* field : {info.numberTail, info.imageUrl, info.cardKind, info.issuerName})
    texts->emplace_back(std::string(field));
  std::fill(std::begin(info.numberTail), std::end(info.numberTail), '\0');
  return true;
}

// Called on QuorZun's watcher thread: hands the event to its own worker at
// once, so a slow host never delays the watcher.
void OnDeviceChange(const char* readerName, int event, void* userData, int) {
  if (readerName == nullptr || userData == nullptr) return;
  const auto* watch = static_cast<const WatchContext*>(userData);
  auto record = std::make_shared<DeviceRecord>();
  record->event = event;
  record->readerName = CTriString(std::string(readerName));
  record->userContext = watch->subject;
  record->callback = watch->callback;
  // A worker that cannot start drops the record with the event.
  StartWorker([record, name = std::string(readerName)]() mutable {
    std::vector<CTriString> texts;
    if (!EventTexts(name, record->event, &texts)) return;
    ZunEventList list;
    for (CTriString& text : texts) list.Add(&text);
    int32_t closeFlag = 0;
    record->callback(record.get(), &list, kOk, &closeFlag);
    if (closeFlag != 0) Table().closePinWindow(record->readerName.GetW());
    record.reset();
  });
}

}  // namespace

uint32_t WatchDevices(void* userContext, ZunDeviceChangeFn callback) {
  if (callback == nullptr) return kInvalidParam;
  auto watch = std::make_shared<WatchContext>(WatchContext{userContext, callback});
  KeepWatchContext(watch);
  const uint32_t r = Table().detectDeviceChange(&OnDeviceChange, watch.get(), 0);
  if (r != kOk) {
    // Nothing holds it now: a host that retries must not grow the registry.
    DropWatchContext(watch.get());
    DeviceRecord failure;
    failure.userContext = userContext;
    ZunEventList empty;
    callback(&failure, &empty, r, nullptr);
  }
  return r;
}

uint32_t CancelWatch(void* userContext, ZunCancelFn callback) {
  if (callback == nullptr) return kInvalidParam;
  const uint32_t r = Table().cancelDetectDeviceChange(0);
  callback(userContext, r);
  return r;
}

uint32_t ClosePinWindow(const wchar_t*) { return kNoDesktop; }

}  // namespace zundll
