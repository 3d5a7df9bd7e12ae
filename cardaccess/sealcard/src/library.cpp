/*
 * Keeps the library's shared state: one reference-counted context holding the open devices, the
 * last reader listing and the watchers, all guarded by a recursive mutex. Initialize must succeed
 * before devices can be listed or opened; OpenDevice then hands out a number as the handle, and
 * later calls turn it back into a device under the lock. The last Finalize detaches the context
 * under the lock, then stops the watchers and closes the devices outside it. From that moment
 * calls find no context and return kNotInitialized.
 */
#include "library.h"

#include <atomic>
#include <cstring>
#include <new>

#include "cardaccess/atr_table.h"
#include "cardaccess/reader_list.h"
#include "quor_codes.h"

namespace quorseal {

namespace pcsc = cardaccess::pcsc;

namespace {

constexpr rc::Code kReaderUnavailable = 0x80100017;
constexpr rc::Code kRemovedCard = 0x80100069;
// A name the reader object cannot keep (199 characters and the terminator).
constexpr size_t kMaxReaderName = cardaccess::CReaderPCSC::kMaxNameLength;
// Room the list gives each name beyond its own length.
constexpr size_t kNameSlack = 101;
// A listing whose length changes between its two passes is taken again.
constexpr int kListAttempts = 3;

// Handles are drawn from a counter that never goes back, so a closed
// device's handle can never reach a device opened later.
std::atomic<uintptr_t> g_nextHandle{0x5153'0001};

}  // namespace

// CloseDevice uses this to tell a disconnect that no longer matters from one that failed. kOk is
// not in the set, so test for success separately.
bool IsAlreadyGone(rc::Code r) {
  return r == pcsc::kInvalidHandle || r == kReaderUnavailable || r == pcsc::kUnknownReader ||
         r == pcsc::kNoSmartcard || r == kRemovedCard || pcsc::IsServiceDown(r);
}

// The count goes up only after a name is stored, so a list abandoned halfway frees just what it
// holds.
Library::DeviceNameList::~DeviceNameList() {
  if (array == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) delete[] array[i];
  delete[] array;
}

// The service interface is kept by reference and must outlive the library.
Library::Library(pcsc::Api& api) : api_(api) {}

// Tears down whatever the reference count says, so missing Finalize calls leave no device
// connected.
Library::~Library() {
  std::unique_ptr<Context> context;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    context.swap(context_);
    refCount_ = 0;
  }
  if (context == nullptr) return;
  context->watchers->CancelAll();
  CloseAll(*context);
}

rc::Code Library::Initialize() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (refCount_ == 0) {
    // A context may already be here with a count of zero, left by an Initialize that failed; it is
    // used again.
    if (context_ == nullptr) context_ = std::make_unique<Context>(api_);
    if (!context_->initialised) {
      rc::Code r = cardaccess::InitAtrTable(&context_->readerKind, &context_->initialised, api_);
      if (r != rc::kOk) return r;
    }
  }
  // Reached only on success, so a failed call needs no matching Finalize.
  ++refCount_;
  return rc::kOk;
}

// Works on a context already detached from the library, hence without the lock. Results are
// ignored, so one failing reader does not keep the rest open.
void Library::CloseAll(Context& context) {
  for (DeviceEntry& e : context.devices) {
    // A transaction left held would block every other process on the reader.
    if (e.device->inTransaction) e.device->reader.EndTransaction(0);
    e.device->reader.Disconnect(0);
  }
  context.devices.clear();
}

rc::Code Library::Finalize() {
  std::unique_ptr<Context> context;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr || refCount_ <= 0) return rc::kNotInitialized;
    // After two Initialize calls the first Finalize goes from 2 to 1 and stops here; the second
    // reaches 0 and tears down.
    if (--refCount_ > 0) return rc::kOk;
    context_->initialised = 0;
    context.swap(context_);
  }
  // Outside the lock: a watcher's callback may be calling into the library.
  context->watchers->CancelAll();
  CloseAll(*context);
  return rc::kOk;
}

// The array and its strings stay the library's: they last until the next successful listing or the
// end of the context, and the caller must not free them.
rc::Code Library::GetDeviceList(char*** names, uint32_t* count, int family) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (names == nullptr || count == nullptr) return rc::kInvalidParam;
  if (!context_->initialised) return rc::kNotInitialized;
  std::vector<char> multi;
  rc::Code r = rc::kOk;
  // The first pass asks for the length, the second fills the buffer. A reader plugged in between
  // can make the buffer too small, which is the only result that starts another round; after the
  // last one that error is returned.
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    uint32_t length = 0;
    r = cardaccess::ListReadersByAtr(nullptr, &length, family, api_);
    if (r != rc::kOk) return r;
    multi.assign(length, '\0');
    r = cardaccess::ListReadersByAtr(multi.data(), &length, family, api_);
    if (r != rc::kBufferTooSmall) break;
  }
  if (r != rc::kOk) return r;
  const std::vector<std::string> split = cardaccess::SplitMultiString(multi);

  auto list = std::make_unique<DeviceNameList>();
  // An empty listing still gets one null slot, so the caller receives an array that can be read.
  list->array = new char*[split.empty() ? 1 : split.size()]();
  for (const std::string& name : split) {
    // The buffer is zero-filled, which also ends the string: a 20-character name gets 121 bytes,
    // the last 101 of them zero.
    char* copy = new char[name.size() + kNameSlack]();
    std::memcpy(copy, name.data(), name.size());
    list->array[list->count++] = copy;
  }
  // Frees the previous listing, and with it the pointers handed out then. Errors before this point
  // leave the old list in place.
  context_->names = std::move(list);
  *names = context_->names->array;
  *count = context_->names->count;
  // With no readers the outputs are set all the same, the count to 0, before kNoDevice is
  // returned.
  return context_->names->count == 0 ? code::kNoDevice : rc::kOk;
}

rc::Code Library::DetectDeviceChange(QuorDeviceChangeFn fn, void* userData, int family) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (fn == nullptr) return rc::kInvalidParam;
  return context_->watchers->Detect(fn, userData, family);
}

rc::Code Library::CancelDetectDeviceChange(int which) {
  std::shared_ptr<cardaccess::DeviceWatchers> watchers;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    // The shared copy keeps the watchers alive if a Finalize on another thread drops the context
    // once the lock is released.
    watchers = context_->watchers;
  }
  // Joining happens outside the lock, for the same reason as in Finalize.
  return watchers->Cancel(which);
}

rc::Code Library::OpenDevice(const char* readerName, void** device) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (readerName == nullptr || device == nullptr) return rc::kInvalidParam;
  if (!context_->initialised) return rc::kNotInitialized;
  if (context_->readerKind != cardaccess::kReaderKindPcsc) return rc::kTypeError;
  // Counting stops one past the limit, so 199 characters pass and 200 are refused instead of being
  // cut to another reader's name.
  if (strnlen(readerName, kMaxReaderName + 1) > kMaxReaderName) return rc::kInvalidParam;
  std::unique_ptr<QuorDevice> made;
  try {
    made = std::make_unique<QuorDevice>(api_);
  } catch (const std::bad_alloc&) {
    return code::kCardObject;
  }
  // On failure the new device is destroyed on return; nothing is registered and *device is left as
  // it was.
  rc::Code r = made->reader.Connect(readerName, 0);
  if (r != rc::kOk) return r;
  // The array is zero-filled and longer than the limit, so the name stays terminated. It is what
  // later ATR queries go by.
  std::strncpy(made->readerName, readerName, kMaxReaderName);
  DeviceEntry entry;
  entry.handle = g_nextHandle.fetch_add(1);
  entry.device = std::move(made);
  // Inserting in front moves the other entries but not the devices, which sit behind unique_ptr: a
  // QuorDevice reference survives a callback that opens another device.
  context_->devices.insert(context_->devices.begin(), std::move(entry));
  *device = reinterpret_cast<void*>(context_->devices.front().handle);
  return rc::kOk;
}

QuorDevice* Library::Find(void* handle) {
  DeviceEntry* entry = FindEntry(handle);
  return entry == nullptr ? nullptr : entry->device.get();
}

// The handle is compared as a number and never dereferenced, so a closed or made-up one just finds
// nothing. The pointer returned is good only until the device list changes.
Library::DeviceEntry* Library::FindEntry(void* handle) {
  if (context_ == nullptr) return nullptr;
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  for (DeviceEntry& e : context_->devices)
    if (e.handle == value) return &e;
  return nullptr;
}

rc::Code Library::CloseDevice(void* handle) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    // Any other failure keeps the entry, so the handle stays valid and closing can be tried again.
    rc::Code r = d.reader.Disconnect(0);
    // A reader that has gone took the card handle with it: closed anyway.
    if (r != rc::kOk && !IsAlreadyGone(r)) return r;
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // This destroys the device that d refers to, along with the session keys and name lists of its
    // entry; d must not be used afterwards.
    std::erase_if(context_->devices, [&](const DeviceEntry& e) { return e.handle == value; });
    return rc::kOk;
  });
}

rc::Code Library::Reset(void* handle) {
  return WithDevice(handle, [](QuorDevice& d) { return d.card.ResetCard(); });
}

rc::Code Library::Lock(void* handle) {
  return WithDevice(handle, [](QuorDevice& d) {
    rc::Code r = d.reader.BeginTransaction(0, 0);
    // Set only once the transaction is really held, since CloseAll goes by this flag.
    if (r == rc::kOk) d.inTransaction = true;
    return r;
  });
}

rc::Code Library::Unlock(void* handle) {
  return WithDevice(handle, [](QuorDevice& d) {
    rc::Code r = d.reader.EndTransaction(0);
    // A failed end leaves the flag set, so CloseAll tries once more.
    if (r == rc::kOk) d.inTransaction = false;
    return r;
  });
}

// Goes by reader name, so no device needs to be open.
rc::Code Library::GetAtr(const char* readerName, uint8_t* atr, uint32_t* atrLength) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (readerName == nullptr) return rc::kInvalidParam;
  return cardaccess::QueryReaderAtr(atrLength, readerName, atr, api_);
}

// The ATR is asked for on each call, not remembered from OpenDevice, so the choice follows the
// card now in the reader. The length goes in as the buffer's room and comes back as the ATR's
// size.
rc::Code Library::SelectSealApp(QuorDevice& d, bool skipFileSelect) {
  uint8_t atr[64];
  uint32_t length = sizeof atr;
  rc::Code r = cardaccess::QueryReaderAtr(&length, d.readerName, atr, api_);
  if (r != rc::kOk) return r;
  return d.card.SelectSealApp({atr, length}, skipFileSelect);
}

// Without a context the answer is 0, not an error.
size_t Library::OpenDevices() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return context_ == nullptr ? 0 : context_->devices.size();
}

}  // namespace quorseal
