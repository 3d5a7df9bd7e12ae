/*
 * Answers the version, reader list, PIN and state requests. Null arguments are turned away on the
 * caller's thread; Launch then moves the work to a worker, and the outcome travels in the
 * callback. PIN work runs in a CardSession inside an inner scope, so the reader is unlocked and
 * closed before the host is called back. Records are held by pointer, so they must outlive the
 * callback.
 */
#include "requests.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carrier.h"
#include "compat/registry.h"
#include "compat/text.h"
#include "frame.h"
#include "request_context.h"

namespace zundll {
namespace {

constexpr size_t kVersionChars = 260;
constexpr size_t kTypedPinMax = 12;
constexpr uint32_t kFileNotFound = 2;

// The volatile pointer keeps the compiler from dropping the writes as dead stores. The loop must
// come before clear(), which sets the size that bounds it to 0.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Mutual exclusion from QuorZun's name list until its names are copied.
std::mutex g_listLock;
std::mutex& ListLock() { return g_listLock; }

uint32_t TypedPin(void* device, const CTriString& pin) {
  // The limit counts wide characters, not GBK bytes: 12 pass, 13 return kPinLength before
  // verifyPin is called.
  if (pin.GetStringW().size() > kTypedPinMax) return kPinLength;
  std::string gbk = compat::WideToGbk(pin.GetStringW());
  uint32_t tries = 0;
  uint32_t r = Table().verifyPin(device, gbk.c_str(), &tries, 0);
  Wipe(gbk);
  // Puts the remaining tries into the low four bits of a status-word code: 3 tries left gives
  // 0xE01863C3.
  if (r == kWrongPin) r = 0xE01863C0u | (tries & 0x0F);
  return r;
}

}  // namespace

uint32_t GetVersion(void* userContext, ZunVersionFn callback) {
  if (callback == nullptr) return kInvalidParam;
  const bool started = Launch(userContext, callback, [](auto& c) {
    wchar_t text[kVersionChars] = {};
    // Stands unless the registry value is found, so the host then gets an empty text with this
    // code.
    uint32_t status = kFileNotFound;
    // At most 259 characters, so the text always ends.
    if (auto value = compat::RegistryGetString(compat::RegistryHive::kLocalMachine, kVersionKey,
                                               "DisplayVersion", 4 * (kVersionChars - 1))) {
      std::wstring wide = compat::GbkToWide(compat::Utf8ToGbk(*value));
      if (wide.size() > kVersionChars - 1) wide.resize(kVersionChars - 1);
      std::wmemcpy(text, wide.data(), wide.size());
      status = kOk;
    }
    // The text is an array on the worker's stack; a host that wants to keep it must copy it before
    // returning.
    c.callback(c.subject, text, status);
  });
  return started ? kOk : kThread;
}

uint32_t GetReaderList(void* userContext, ZunReaderListFn callback) {
  if (callback == nullptr) return kInvalidParam;
  const bool started = Launch(userContext, callback, [](auto& c) {
    std::vector<std::string> names;
    uint32_t result = kOk;
    {
      // The lock covers the call and the copying only. Carriers are read after its release, so a
      // slow reader does not hold up another list request.
      std::lock_guard<std::mutex> lock(ListLock());
      char** list = nullptr;
      uint32_t count = 0;
      result = Table().getDeviceList(&list, &count, 0);
      for (uint32_t i = 0; result == kOk && list != nullptr && i < count; ++i)
        if (list[i] != nullptr) names.emplace_back(list[i]);
    }
    // Each text and entry has its own allocation, so the pointers given to Add stay valid while
    // these vectors grow. Being declared before the list, both vectors are destroyed after it.
    std::vector<std::unique_ptr<CTriString>> texts;
    std::vector<std::unique_ptr<ZunReaderEntry>> entries;
    ZunReaderList readers;
    for (const std::string& name : names) {
      CarrierInfo info;
      // A reader whose carrier cannot be read is left out and the result stays unchanged: three
      // names with one unreadable give two entries and still 0.
      if (ReadCarrierInfo(name, &info) != 1) continue;
      auto entry = std::make_unique<ZunReaderEntry>();
      for (const char* field : std::initializer_list<const char*>{
               name.c_str(), info.numberTail, info.imageUrl, info.cardKind, info.issuerName}) {
        texts.push_back(std::make_unique<CTriString>(std::string(field)));
        entry->Add(texts.back().get());
      }
      // Cleared only after the loop above has copied the field into its own text.
      std::memset(info.numberTail, 0, sizeof info.numberTail);
      readers.Add(entry.get());
      entries.push_back(std::move(entry));
    }
    c.callback(c.subject, &readers, result);
  });
  return started ? kOk : kThread;
}

uint32_t VerifyPin(VerifyPinParam* record, ZunVerifyPinFn callback) {
  if (record == nullptr || callback == nullptr) return kInvalidParam;
  const bool started = Launch(record, callback, [](auto& c) {
    uint32_t r = kOk;
    {
      CardSession card(c.subject->readerName.GetStringA());
      r = card.result();
      if (r == kOk) {
        // The typed PIN, with its length check, is used only when useDialog is 0.
        r = c.subject->useDialog != 0 ? Table().guiVerifyPin(card.device(), 1)
                                      : TypedPin(card.device(), c.subject->pin);
      }
    }
    c.callback(c.subject, RewriteResult(Rewrite::kPin, r));
  });
  return started ? kOk : kThread;
}

void ChangePin(ChangePinParam* record, void (*callback)(ChangePinParam*, unsigned int)) {
  if (record == nullptr || callback == nullptr) return;
  Launch(record, callback, [](auto& c) {
    uint32_t r = kOk;
    {
      CardSession card(c.subject->readerName.GetStringA());
      r = card.result();
      if (r == kOk) r = Table().guiVerifyPin(card.device(), 1);
      // The marker that says the PIN was changed: byte 999 of file 1011.
      static constexpr uint8_t kSelect[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x11};
      static constexpr uint8_t kUpdate[] = {0x00, 0xD6, 0x03, 0xE7, 0x01, 0x01};
      // The SELECT must come first, since the update acts on the file it selected. Neither is sent
      // when the session or the dialog failed.
      for (const auto& command : {std::vector<uint8_t>(std::begin(kSelect), std::end(kSelect)),
                                  std::vector<uint8_t>(std::begin(kUpdate), std::end(kUpdate))}) {
        if (r != kOk) break;
        // Room for a response also for the SELECT, which a card may answer with FCI.
        uint8_t response[256];
        // Set anew for each command, because transmit receives it by pointer and may change it.
        uint32_t length = sizeof response;
        uint32_t sw = 0;
        r = Table().transmit(card.device(), command.data(), static_cast<uint32_t>(command.size()), response,
                             &length, &sw, 0);
        // The call can succeed while the card refuses: status word 0x6A82 becomes 0xE0186A82 and
        // ends the loop.
        if (r == kOk && sw != 0x9000) r = kStatusWordBase | (sw & 0xFFFF);
      }
    }
    c.callback(c.subject, RewriteResult(Rewrite::kPin, r));
  });
}

template <class Record>
void QueryState(Record* record, void (*callback)(Record*, unsigned int)) {
  if (record == nullptr || callback == nullptr) return;
  // The worker reads nothing and never calls back; its context is freed.
  Launch(record, callback, [](auto&) {});
}
// The template's body is visible only in this source file, so the exports link against these two
// instantiations; another record type needs its own line here.
template void QueryState(QueryState1DataParam*, void (*)(QueryState1DataParam*, unsigned int));
template void QueryState(QueryState2DataParam*, void (*)(QueryState2DataParam*, unsigned int));

}  // namespace zundll
