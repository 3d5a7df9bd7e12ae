/*
 * Runs the identity card's operations on a context that Initialize and Finalize count, holding a
 * reader pool, the open devices and the watchers. A card operation goes through WithDevice, which
 * finds the device under the library lock, drops that lock and works under the device's own. Most
 * operations then select the identity application, turn a container name into file ids from the
 * card's records and send their command through CCardZun. Watcher threads poll the reader list
 * through the pool and call back on changes. Where both locks are held, the library's is taken
 * first.
 */
#include "library.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cardaccess/card_codes.h"
#include "cardaccess/containers.h"
#include "cardaccess/reader_list.h"
#include "core/out_buffer.h"
#include "trialg/tri_alg.h"

namespace quorzun {

namespace code = cardaccess::code;

namespace {

constexpr size_t kNameSlack = 101;
// A listing whose length changes between its two passes is taken again.
constexpr int kListAttempts = 3;
// One of the lengths GetChallenge takes (4, 8 or 16). GenRandom draws its output in pieces of this
// size.
constexpr uint32_t kChallengeBytes = 8;
// Both the length read from the card and the length copied to the caller, so raising it would
// overrun callers' 64-byte buffers.
constexpr uint32_t kAbilityBytes = 64;
// One byte of this file, at kMarkerOffset, records that the PIN was changed: ChangePin writes 1,
// GetState type 1 reads it, and VerifyCertData saves it and puts it back.
constexpr uint32_t kMarkerFile = 0x1011;
constexpr uint32_t kMarkerOffset = 999;
constexpr uint32_t kHashFile = 0x3000;

// These two are PC/SC's SCARD_E_READER_UNAVAILABLE and SCARD_W_REMOVED_CARD.
constexpr rc::Code kReaderUnavailable = 0x80100017;
constexpr rc::Code kRemovedCard = 0x80100069;

// Handles are counter values, not addresses. A closed device's number is not handed out again by
// the next open, so a stale handle finds no entry instead of reaching another device.
std::atomic<uintptr_t> g_nextHandle{0x515A'0001};

// The failures of a disconnect that mean there is nothing left to disconnect: the handle, the
// reader, the card or the smart card service itself is gone. CloseDevice counts them as success.
bool AlreadyGone(rc::Code r) {
  return r == pcsc::kInvalidHandle || r == kReaderUnavailable || r == pcsc::kUnknownReader ||
         r == pcsc::kNoSmartcard || r == kRemovedCard || pcsc::IsServiceDown(r);
}

// Sends a SELECT by name as raw bytes: 61xx is fetched, and a 6700 answer
// is sent once more with a zero Le. True when the card answers 9000.
bool SelectPayment(cardaccess::CReader& reader, std::span<const uint8_t> name) {
  // No Le byte at first. A card that insists on one answers 6700, which the second round handles.
  Bytes command = {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(name.size())};
  command.insert(command.end(), name.begin(), name.end());
  // The second round is reached from 6700 alone; a transport error or another status word ends the
  // search at once.
  for (int round = 0; round < 2; ++round) {
    uint8_t answer[256];
    uint32_t length = sizeof answer;
    uint32_t sw = 0;
    if (reader.Transmit(command.data(), static_cast<uint32_t>(command.size()), answer, &length, &sw, 0) !=
        rc::kOk)
      return false;
    if ((sw >> 8) == 0x61) {
      // The exchange wrote the answer's length here, so the full capacity is put back before the
      // waiting bytes are fetched into the same buffer.
      length = sizeof answer;
      return cardaccess::GetResponse(reader, &sw, answer, &length) == rc::kOk;
    }
    if (sw == 0x9000) return true;
    if (sw != 0x6700 || round > 0) return false;
    command.push_back(0x00);
  }
  return false;
}

}  // namespace

ZunDevice::~ZunDevice() = default;

namespace {

// The count sits in a one-byte file of its own and sets how much of the record file is read. The
// identity application must already be selected. A count of 0 is a success with an empty list, and
// the record file is then not touched.
rc::Code ReadContainers(CCardZun& card, std::vector<cardaccess::ContainerRecord>* records) {
  rc::Code r = card.SelectFile(cardaccess::kContainerCountFile);
  uint8_t count = 0;
  uint32_t n = 1;
  if (r == rc::kOk) r = card.ReadBinary(0, &count, &n);
  if (r != rc::kOk) return r;
  records->clear();
  if (count == 0) return rc::kOk;
  // count is at most 255, so the product is small; widening to size_t comes before the
  // multiplication.
  Bytes bytes(size_t{count} * cardaccess::kContainerRecordBytes);
  n = static_cast<uint32_t>(bytes.size());
  r = card.SelectFile(cardaccess::kContainerFile);
  if (r == rc::kOk) r = card.ReadBinary(0, bytes.data(), &n);
  if (r != rc::kOk) return r;
  return cardaccess::ParseContainerRecords(bytes, count, records);
}

// Reads all the records from the card again on each call, so a change on the card is seen at once.
// It leaves a container file selected: callers that read or write a file must select it after
// this.
rc::Code FindRecord(CCardZun& card, const char* name, cardaccess::ContainerRecord* record) {
  std::vector<cardaccess::ContainerRecord> records;
  rc::Code r = ReadContainers(card, &records);
  return r != rc::kOk ? r : cardaccess::FindContainer(records, name, record);
}

// A wrapping container's key file (the private one to import under, the
// public one to export under) and its wrap mode.
rc::Code WrappingKey(CCardZun& card, const char* container, bool privateKey, uint32_t* fid, uint32_t* mode) {
  cardaccess::ContainerRecord record;
  rc::Code r = FindRecord(card, container, &record);
  if (r != rc::kOk) return r;
  *fid = privateKey ? record.privateFid : record.publicFid;
  // A file id of 0 means the container has no such key; the same test guards the other operations
  // that use a record.
  if (*fid == 0) return rc::kFileNotFound;
  return cardaccess::WrapModeOf(record.keyType, mode);
}

// Compares addresses and never reads through the caller's pointer, so a handle that is not in this
// device's list gives null instead of a bad read. The callers turn null into rc::kBadKey.
ZunSessionKeyHandle* OwnKey(ZunDevice& d, const ZunSessionKeyHandle* handle) {
  for (auto& k : d.sessionKeys)
    if (k.get() == handle) return k.get();
  return nullptr;
}

// The DER length of a certificate from its first bytes (0 when they are none).
uint32_t DerLength(std::span<const uint8_t> head) {
  // Only the long form is taken: the top bit of the second byte must be set, so a length under 128
  // in the short form gives 0.
  if (head.size() < 2 || (head[1] & 0x80) == 0) return 0;
  const uint32_t n = head[1] & 0x7F;
  if (n == 0 || n > 4 || head.size() < 2 + n) return 0;
  uint32_t value = 0;
  // The head 30 82 03 10 has n = 2 and value 0x0310 = 784, and the result is 2 + 2 + 784 = 788:
  // tag, length bytes and content together.
  for (uint32_t i = 0; i < n; ++i) value = value << 8 | head[2 + i];
  // Content over 65535 bytes counts as no certificate, which also keeps the sum from overflowing.
  return value > 0xFFFF ? 0 : 2 + n + value;
}

}  // namespace

// Opens nothing; the first Initialize creates the context and its pool.
Library::Library(pcsc::Api& api, CardTypeStore& store, LibraryOptions options)
    : api_(api), store_(store), options_(std::move(options)) {}

// Tears down whatever the count says, in the order Finalize uses: the context is detached under
// the lock, the watchers are stopped without it, and the devices are closed last. The watchers
// must stop before the members go, because Watch uses them.
Library::~Library() {
  std::unique_ptr<Context> context;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    context.swap(context_);
    refCount_ = 0;
    if (context != nullptr) watchers.assign(context->watchers.begin(), context->watchers.end());
  }
  Stop(std::move(watchers));
  if (context != nullptr) CloseAll(*context);
}

// The pool is stored once its PC/SC context is open; on a failure the caller's context stays as it
// was.
rc::Code Library::CreatePool(Context& context) {
  std::unique_ptr<CReaderZun> reader;
  try {
    reader = std::make_unique<CReaderZun>(api_, store_, options_.timing);
  } catch (const std::bad_alloc&) {
    return code::kReaderObject;
  }
  rc::Code r = reader->OpenContext();
  if (r != rc::kOk) return r;
  context.pool = std::move(reader);
  return rc::kOk;
}

// The context is published after its pool has opened, so a failed first call leaves the count at 0
// and the next call starts afresh. Later calls just raise the count.
rc::Code Library::Initialize() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (refCount_ == 0) {
    auto context = std::make_unique<Context>();
    rc::Code r = CreatePool(*context);
    if (r != rc::kOk) return r;
    context_ = std::move(context);
  }
  ++refCount_;
  return rc::kOk;
}

// Expects a context already detached from the library, so that no new lookup can find its devices.
// Waiting for each device's lock lets a running operation finish first.
void Library::CloseAll(Context& context) {
  for (DeviceEntry& e : context.devices) {
    std::lock_guard<std::mutex> busy(e.device->mutex);
    // A transaction left held would block every other process on the reader.
    if (e.device->inTransaction) e.device->reader->EndTransaction(0);
    e.device->reader->Disconnect(0);
    // A thread that found the device before the context was detached may still be waiting for its
    // lock; this flag makes WithDevice answer rc::kBadDeviceHandle instead of using the
    // disconnected reader.
    e.device->closed = true;
  }
  context.devices.clear();
}

rc::Code Library::Finalize() {
  std::unique_ptr<Context> context;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr || refCount_ <= 0) return rc::kNotInitialized;
    // After three calls of Initialize the first two of Finalize stop here, and the third goes on.
    if (--refCount_ > 0) return rc::kOk;
    // Detaching under the lock makes other threads see rc::kNotInitialized from here on, while the
    // slow teardown runs without blocking them.
    context.swap(context_);
    watchers.assign(context->watchers.begin(), context->watchers.end());
    context->watchers.clear();
  }
  // Outside the lock: a watcher's round may be waiting for it.
  Stop(std::move(watchers));
  // Comes after the watchers have stopped.
  CloseAll(*context);
  rc::Code r = context->pool->CloseContext();
  return r;
}

// The caller must hold the library lock, since a watcher may replace the pool at any round. Lists
// in two passes, the first for the length and the second for the names.
rc::Code Library::Enumerate(std::vector<std::string>* names) {
  // The pool can be empty while the context exists: a watcher's renewal that could not open its
  // context leaves it so, until a later round succeeds.
  if (context_ == nullptr || context_->pool == nullptr) return rc::kNotInitialized;
  CReaderZun& pool = *context_->pool;
  std::vector<char> multi;
  rc::Code r = rc::kOk;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    uint32_t length = 0;
    r = pool.ListReaders(nullptr, &length, true);
    if (r != rc::kOk) return r;
    multi.assign(length, '\0');
    r = pool.ListReaders(multi.data(), &length, true);
    // Only a list that outgrew its buffer between the passes goes round again. After the last
    // attempt rc::kBufferTooSmall is what the caller gets.
    if (r != rc::kBufferTooSmall) break;
  }
  if (r != rc::kOk) return r;
  *names = cardaccess::SplitMultiString(multi);
  return rc::kOk;
}

// Checks the arguments before waiting for the cross-process lock, so that a bad call fails at
// once.
rc::Code Library::GetDeviceList(char*** names, uint32_t* count) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    if (names == nullptr || count == nullptr) return rc::kInvalidParam;
  }
  // The user's processes enumerate one at a time (the lock before the library's).
  HeldLock crossProcess = options_.acquireLock(options_.enumerationLock);
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // The library lock was free while this thread waited for the other processes, so Finalize may
  // have run in between; the context must be tested again.
  if (context_ == nullptr) return rc::kNotInitialized;
  std::vector<std::string> split;
  rc::Code r = Enumerate(&split);
  if (r != rc::kOk) return r;
  // The context owns the array, and this assignment frees the one handed out before. A failed
  // listing returns earlier and leaves the old array valid.
  context_->names = cardaccess::MakeNameArray(split, kNameSlack);
  *names = context_->names->array;
  *count = context_->names->count;
  // An empty listing is reported as kNoDevice, with the array and a count of 0 already handed out.
  return context_->names->count == 0 ? code::kNoDevice : rc::kOk;
}

// The library lock is held from the start of the thread until the watcher is in the list, so the
// new thread's first listing waits and cannot run ahead of the registration.
rc::Code Library::DetectDeviceChange(QuorZunDeviceChangeFn fn, void* userData) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (fn == nullptr) return rc::kInvalidParam;
  auto watcher = std::make_shared<Watcher>();
  watcher->fn = fn;
  watcher->userData = userData;
  // CancelDetectDeviceChange with flag 0 finds the watcher by this id, so it must be called on the
  // same thread as this.
  watcher->starter = std::this_thread::get_id();
  try {
    // The thread holds its own reference to the watcher, which keeps it alive after a cancel has
    // dropped it from the list.
    watcher->thread = std::thread([this, watcher] { Watch(watcher); });
  } catch (const std::system_error&) {
    return rc::kThread;
  }
  context_->watchers.push_back(std::move(watcher));
  return rc::kOk;
}

// One watcher's thread: list the readers, compare with the last good list, call back, sleep.
// Comparison is by name. With A and B before and B and C now, the callback gets C with 1, then A
// with 0.
void Library::Watch(const std::shared_ptr<Watcher>& w) {
  std::vector<std::string> previous;
  bool haveBaseline = false;
  bool failed = false;
  while (w->running.load()) {
    std::vector<std::string> current;
    rc::Code r;
    // A failed round renews the pool; the new context is opened (which may
    // wait for the service) outside the library lock.
    std::unique_ptr<CReaderZun> fresh;
    if (failed) {
      fresh = std::make_unique<CReaderZun>(api_, store_, options_.timing);
      if (fresh->OpenContext() != rc::kOk) fresh.reset();
    }
    {
      // The new pool is put in place and used under one hold of the lock. The hold ends before the
      // callbacks, so fn may call into the library without blocking other threads on it.
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (failed && context_ != nullptr) context_->pool = std::move(fresh);
      r = Enumerate(&current);
    }
    // A failed round keeps the last list: reporting it as empty would call
    // every present card removed, and then arrived again.
    failed = r != rc::kOk;
    if (!failed) {
      // The first good list is the baseline and reports nothing: readers present at the start are
      // not arrivals.
      if (haveBaseline) {
        for (const std::string& name : current)
          if (w->running.load() && std::find(previous.begin(), previous.end(), name) == previous.end())
            w->fn(name.c_str(), 1, w->userData, 0);
        for (const std::string& name : previous)
          if (w->running.load() && std::find(current.begin(), current.end(), name) == current.end())
            w->fn(name.c_str(), 0, w->userData, 0);
      }
      previous = std::move(current);
      haveBaseline = true;
    }
    // Sleeps for watchInterval, or less when Stop clears running. Stop does so under this same
    // mutex, so its wake-up cannot fall between the test and the wait.
    std::unique_lock<std::mutex> sleep(w->mutex);
    w->wake.wait_for(sleep, options_.watchInterval, [&] { return !w->running.load(); });
  }
}

// Must be called without the library lock: a watcher needs that lock to finish its round, and
// joining it while holding the lock would never end. The watchers must already be out of the
// context's list, so that no second caller joins the same thread.
void Library::Stop(std::vector<std::shared_ptr<Watcher>> stopping) {
  const auto self = std::this_thread::get_id();
  std::vector<std::shared_ptr<Watcher>> joinable;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& w : stopping) {
      {
        std::lock_guard<std::mutex> wake(w->mutex);
        w->running = false;
      }
      w->wake.notify_all();
      // A thread cannot join itself. Such a watcher is parked in retired_, which keeps its thread
      // object alive until another thread can join it.
      if (w->thread.get_id() == self)
        retired_.push_back(w);  // stopped from its own callback: ends as it returns
      else
        joinable.push_back(w);
    }
    // Joins what earlier calls had to park, leaving out this thread's own watcher if it is there.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->thread.get_id() != self) {
        joinable.push_back(*it);
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without the library lock: the watchers take it every round.
  for (auto& w : joinable)
    if (w->thread.joinable()) w->thread.join();
}

// Flag bit 0 stops every watcher and 0 stops the first one this thread started. A value such as 2
// matches neither branch, stops nothing and still returns rc::kOk, as does 0 when this thread has
// no watcher.
rc::Code Library::CancelDetectDeviceChange(int flag) {
  std::vector<std::shared_ptr<Watcher>> stopping;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    auto& list = context_->watchers;
    if (flag & 1) {
      stopping.assign(list.begin(), list.end());
      list.clear();
    } else if (flag == 0) {
      const auto self = std::this_thread::get_id();
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w->starter == self; });
      if (it != list.end()) {
        // Taken off the list while the lock is held, so a Finalize or cancel on another thread
        // cannot pick up the same watcher.
        stopping.push_back(*it);
        list.erase(it);
      }
    }
  }
  Stop(std::move(stopping));
  return rc::kOk;
}

// Builds the device completely before it enters the list, so a failure on the way leaves no entry
// and no handle. The library lock is held throughout, and other calls wait while the reader
// connects.
rc::Code Library::OpenDevice(const char* readerName, void** device) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  if (readerName == nullptr || device == nullptr) return rc::kInvalidParam;
  // strnlen reads at most one character past the limit, so a name without an end is not followed
  // further.
  if (strnlen(readerName, CReaderZun::kMaxNameLength + 1) > CReaderZun::kMaxNameLength)
    return rc::kInvalidParam;
  auto made = std::make_shared<ZunDevice>();
  try {
    // Its own context: renewing the pool's must not invalidate the device.
    made->reader = MakeDeviceReader(ReaderKindFromName(readerName), api_, store_, options_.timing);
  } catch (const std::bad_alloc&) {
    return code::kReaderObject;
  }
  // Whatever went wrong, the caller sees the one code kNoReader.
  if (made->reader->OpenContext() != rc::kOk || made->reader->Connect(readerName, 0) != rc::kOk)
    return code::kNoReader;
  try {
    made->card = std::make_unique<CCardZun>(*made->reader);
  } catch (const std::bad_alloc&) {
    made->reader->Disconnect(0);
    return code::kCardObject;
  }
  DeviceEntry entry;
  entry.handle = g_nextHandle.fetch_add(1);
  entry.device = std::move(made);
  // The newest device goes to the front, which is where the handle is read back from.
  context_->devices.insert(context_->devices.begin(), std::move(entry));
  *device = reinterpret_cast<void*>(context_->devices.front().handle);
  return rc::kOk;
}

// Runs op on the device behind a handle. The library lock covers the lookup alone, so a slow card
// does not hold up other devices. op must not call WithDevice on the same device, whose mutex is
// not recursive, nor take the library lock: CloseDevice holds that one while it waits for the
// device, and the two would deadlock.
template <class Op>
rc::Code Library::WithDevice(void* handle, Op&& op) {
  // A reference of its own keeps the device alive if it is closed while this thread waits for its
  // lock.
  std::shared_ptr<ZunDevice> device;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (context_ == nullptr) return rc::kNotInitialized;
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    for (DeviceEntry& e : context_->devices)
      if (e.handle == value) device = e.device;
    if (device == nullptr) return rc::kBadDeviceHandle;
  }
  std::lock_guard<std::mutex> busy(device->mutex);
  // The device may have been closed between the lookup and the lock.
  if (device->closed) return rc::kBadDeviceHandle;
  return op(*device);
}

template <class Op>
rc::Code Library::WithApp(void* handle, Op&& op) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    return op(d);
  });
}

// Holds both locks, the library's first, and so waits for an operation already running on the
// device. A disconnect that really fails leaves the entry in place, and the caller can try again
// with the same handle.
rc::Code Library::CloseDevice(void* handle) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (context_ == nullptr) return rc::kNotInitialized;
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  auto it = std::find_if(context_->devices.begin(), context_->devices.end(),
                         [&](const DeviceEntry& e) { return e.handle == value; });
  if (it == context_->devices.end()) return rc::kBadDeviceHandle;
  // The copy must be made before the erase: the lock on device->mutex is released at the end of
  // the function, when the entry is gone, and the mutex has to exist until then.
  std::shared_ptr<ZunDevice> device = it->device;
  std::lock_guard<std::mutex> busy(device->mutex);
  rc::Code r = device->reader->Disconnect(0);
  // A reader that has gone took the card handle with it: closed anyway.
  if (r != rc::kOk && !AlreadyGone(r)) return r;
  device->closed = true;
  context_->devices.erase(it);
  return rc::kOk;
}

rc::Code Library::Reset(void* handle) {
  return WithDevice(handle, [](ZunDevice& d) { return d.reader->Reconnect(0); });
}

rc::Code Library::Lock(void* handle) {
  return WithDevice(handle, [](ZunDevice& d) {
    rc::Code r = d.reader->BeginTransaction(0, 0);
    // Remembered so that CloseAll can end a transaction the caller never unlocked.
    if (r == rc::kOk) d.inTransaction = true;
    return r;
  });
}

rc::Code Library::Unlock(void* handle) {
  return WithDevice(handle, [](ZunDevice& d) {
    rc::Code r = d.reader->EndTransaction(0);
    // Cleared on success alone; if the reader could not end the transaction, CloseAll still tries.
    if (r == rc::kOk) d.inTransaction = false;
    return r;
  });
}

rc::Code Library::VerifyPin(void* handle, const char* pin, uint32_t* triesLeft, uint32_t flags) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    // With the PIN pad no PIN comes from the caller, so null is refused for a typed PIN only.
    if (flags == 0 && pin == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    // The card layer looks at bit 0 for the PIN pad. Folding the value to 1 makes a flags value of
    // 2 mean the PIN pad too.
    return d.card->VerifyPin(pin, triesLeft, flags != 0 ? 1 : 0);
  });
}

// A typed change is followed by a check of the new PIN and a write of the PIN-changed marker; a
// change on the PIN pad returns the card's answer directly and leaves the marker alone.
rc::Code Library::ChangePin(void* handle, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                            uint32_t flags) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (flags == 0) {
      if (oldPin == nullptr || newPin == nullptr) return rc::kInvalidParam;
      // Equal PINs are turned down before the card is asked, so this costs no try.
      if (std::strcmp(oldPin, newPin) == 0) return code::kPinSame;
    }
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    if (flags != 0) return d.card->ChangePin(nullptr, nullptr, triesLeft, 1);
    r = d.card->ChangePin(oldPin, newPin, triesLeft, 0);
    if (r != rc::kOk) return r;
    // The PIN has changed: what follows only records it, and a failure
    // there must not make the caller try the old PIN again.
    if (d.card->VerifyPin(newPin, nullptr, 0) == rc::kOk && d.card->SelectFile(kMarkerFile) == rc::kOk) {
      const uint8_t changed = 0x01;
      d.card->UpdateBinary(kMarkerOffset, &changed, 1, nullptr);
    }
    return rc::kOk;
  });
}

rc::Code Library::ExternalAuth(void* handle, uint32_t challengeLength, ZunCryptogramFn fn,
                               uint32_t* triesLeft) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (fn == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    return d.card->ExternalAuthenticate(0, challengeLength, fn, triesLeft);
  });
}

// Sends nothing but a selection of the identity application, with the step by file id skipped: by
// name, then 3F00 and the name again.
rc::Code Library::ClearSecureState(void* handle) {
  return WithDevice(handle, [](ZunDevice& d) { return d.card->SelectIdentityApp(true); });
}

rc::Code Library::GenRandom(void* handle, uint8_t* buffer, uint32_t length) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (buffer == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    // A length of 20 takes three challenges: 8 and 8 bytes in full, then 4 bytes of the last one.
    // If a challenge fails, the pieces already copied stay in the buffer.
    for (uint32_t done = 0; done < length; done += kChallengeBytes) {
      uint8_t piece[kChallengeBytes];
      r = d.card->GetChallenge(kChallengeBytes, piece);
      if (r != rc::kOk) return r;
      std::memcpy(buffer + done, piece, std::min(kChallengeBytes, length - done));
    }
    return rc::kOk;
  });
}

rc::Code Library::Hash(void* handle, uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length,
                       uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (outLength == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    Bytes digest;
    // The card hashes before the caller's buffer is considered, so a call that just asks for the
    // length sends the data as well.
    r = d.card->Hash(kind, algorithm, data, length, kHashFile, &digest);
    if (r != rc::kOk) return r;
    return outbuf::Put(digest.data(), digest.size(), out, outLength);
  });
}

rc::Code Library::GetAbilityInfo(void* handle, uint8_t* info64) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (info64 == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r == rc::kOk) r = d.card->SelectFile(0x4000);
    uint8_t record[kAbilityBytes];
    uint32_t length = kAbilityBytes;
    if (r == rc::kOk) r = d.card->ReadBinary(0, record, &length);
    if (r != rc::kOk) return r;
    // The 16-bit fields are stored big-endian and handed out in host order.
    for (size_t at : {0, 2, 4, 17, 19, 21, 24}) {
      const uint16_t v = static_cast<uint16_t>(record[at] << 8 | record[at + 1]);
      // memcpy, because offsets such as 17 and 19 are not aligned for a 16-bit access. Bytes 01 02
      // give v = 0x0102, which a little-endian host stores as 02 01.
      std::memcpy(record + at, &v, sizeof v);
    }
    // Copied at the very end, so a failed read leaves the caller's buffer as it was.
    std::memcpy(info64, record, kAbilityBytes);
    return rc::kOk;
  });
}

// Takes the number from the payment application, not the identity one. That leaves the payment
// application selected, which is why the identity operations select their own again.
rc::Code Library::GetCardNumber(void* handle, char* number, uint32_t* length) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (length == nullptr) return rc::kInvalidParam;
    static constexpr uint8_t kDebit[8] = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x01};
    static constexpr uint8_t kCredit[8] = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x02};
    rc::Code r = d.card->SelectName(kDebit);
    // The second name is tried after any failure of the first, and its result is the one reported.
    if (r != rc::kOk) r = d.card->SelectName(kCredit);
    if (r != rc::kOk) return r;
    // READ RECORD for record 1: P2 0x0C is short file id 1 (0x0C >> 3) with the low bits 100,
    // which say that P1 is a record number.
    CardCommand c{0x00, 0xB2, 0x01, 0x0C};
    c.le = cardaccess::kLeMax;
    Bytes record;
    r = d.card->Send(c, &record);
    if (r != rc::kOk) return r;
    // The first element inside the template (or, in a record that is no
    // template, the element after the first).
    size_t inner = 0;
    // Bit 0x20 of a BER tag marks a constructed element. Its first inner element then starts right
    // after the tag and a one-byte length.
    if (record.size() >= 2 && (record[0] & 0x20) != 0) {
      inner = 2;
    } else if (record.size() >= 2) {
      inner = 2 + size_t{record[1]};
    }
    // Two bytes must remain at inner for the element's own tag and length; otherwise there is
    // nothing to read.
    if (record.size() < 4 || inner + 2 > record.size()) return rc::kFileNotFound;
    const size_t start = inner + 2;
    // Runs to the end of the record and not to the element's length; the cut at the separator
    // below drops what follows the number.
    const size_t count = std::min(record.size() - 4, record.size() - start);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      text += digits[record[start + i] >> 4];
      text += digits[record[start + i] & 15];
    }
    // The hex digit D separates the number from the data after it. Bytes 62 12 3D 25 become
    // "62123D25" and leave "62123". Without a D the whole text is returned.
    const size_t separator = text.find('D');
    if (separator != std::string::npos) text.resize(separator);
    return outbuf::PutText(text.c_str(), text.size(), number, length);
  });
}

// Type 1 tells whether the PIN was changed, 2 whether any of the four bytes of file A0F3 is
// nonzero, 3 whether the reader is of certain kinds, and 4 which payment application answers.
rc::Code Library::GetState(void* handle, uint32_t type, uint32_t* state) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (state == nullptr) return rc::kInvalidParam;
    if (type < 1 || type > 4) return rc::kTypeError;
    // Answered from the reader's kind alone, with no command sent to the card.
    if (type == 3) {
      const int kind = d.reader->Kind();
      *state = kind >= kKindZhiFuTong && kind <= kKindZun001 ? 1 : 0;
      return rc::kOk;
    }
    // One of the two payment directories must answer first. The state is then the position, from
    // 1, of the first application found: an id ending in 06 gives 4.
    if (type == 4) {
      static const std::string kDirectories[] = {"1PAY.SYS.DDF01", "2PAY.SYS.DDF01"};
      bool directory = false;
      for (const std::string& name : kDirectories) {
        if (SelectPayment(d.card->Reader(), {reinterpret_cast<const uint8_t*>(name.data()), name.size()})) {
          directory = true;
          break;
        }
      }
      if (!directory) return rc::kFileNotFound;
      static constexpr uint8_t kLast[4] = {0x01, 0x02, 0x03, 0x06};
      for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t aid[8] = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, kLast[i]};
        if (SelectPayment(d.card->Reader(), aid)) {
          *state = i + 1;
          return rc::kOk;
        }
      }
      return rc::kFileNotFound;
    }
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    if (type == 1) {
      r = d.card->SelectFile(kMarkerFile);
      uint8_t marker = 0;
      uint32_t n = 1;
      if (r == rc::kOk) r = d.card->ReadBinary(kMarkerOffset, &marker, &n);
      if (r != rc::kOk) return r;
      *state = marker == 0x01 ? 1 : 0;
      return rc::kOk;
    }
    r = d.card->SelectFile(0xA0F3);
    uint8_t flags[4] = {};
    uint32_t n = sizeof flags;
    if (r == rc::kOk) r = d.card->ReadBinary(0, flags, &n);
    if (r != rc::kOk) return r;
    *state = (flags[0] | flags[1] | flags[2] | flags[3]) != 0 ? 1 : 0;
    return rc::kOk;
  });
}

rc::Code Library::ReadFile(void* handle, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (buffer == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r == rc::kOk) r = d.card->SelectFile(fileId);
    if (r != rc::kOk) return r;
    uint32_t n = length;
    return d.card->ReadBinary(offset, buffer, &n);
  });
}

rc::Code Library::WriteFile(void* handle, uint32_t fileId, uint32_t offset, const uint8_t* data,
                            uint32_t length, uint32_t challengeLength, ZunWrapFn wrap, ZunCommandMacFn mac) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (data == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    rc::Code r = d.card->SelectIdentityApp(false);
    if (r == rc::kOk) r = d.card->SelectFile(fileId);
    if (r != rc::kOk) return r;
    const ZunProtection protection{challengeLength, wrap, mac};
    // mac alone decides whether the write is protected; with a null mac neither wrap nor
    // challengeLength is used.
    return d.card->UpdateBinary(offset, data, length, mac != nullptr ? &protection : nullptr);
  });
}

// Sends the caller's bytes as they are, without selecting an application first, so the command
// acts on whatever the card has selected now.
rc::Code Library::Transmit(void* handle, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                           uint32_t* responseLength, uint32_t* statusWord) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (command == nullptr || response == nullptr || responseLength == nullptr || statusWord == nullptr)
      return rc::kInvalidParam;
    if (commandLength == 0) return rc::kBadLength;
    // The exchange overwrites *responseLength, and the second fetch needs the original room.
    const uint32_t capacity = *responseLength;
    rc::Code r = d.reader->Transmit(command, commandLength, response, responseLength, statusWord, 0);
    if (r != rc::kOk) return r;
    if ((*statusWord >> 8) == 0x61) {
      *responseLength = capacity;
      r = cardaccess::GetResponse(*d.reader, statusWord, response, responseLength);
    }
    return r;
  });
}

// With a container the key arrives wrapped and the card opens it with that container's private key
// file; without one it is sent plain, with file id and mode 0.
rc::Code Library::ImportSessionKey(void* handle, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                   const char* wrapContainer, ZunSessionKeyHandle** out) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    cardaccess::SessionAlgorithm alg;
    rc::Code r = cardaccess::SessionAlgorithmOf(algorithmId, &alg);
    if (r != rc::kOk) return r;
    if (out == nullptr || key == nullptr) return rc::kInvalidParam;
    r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    uint32_t fid = 0;
    uint32_t mode = 0;
    if (wrapContainer != nullptr) r = WrappingKey(*d.card, wrapContainer, true, &fid, &mode);
    if (r != rc::kOk) return r;
    // Filled with the place the card gave the key, which later commands use to name it.
    uint32_t index = 0;
    r = d.card->ImportSessionKey(0, wrapContainer != nullptr, alg.cardCode, true, fid, mode, {key, keyLength},
                                 &index);
    if (r != rc::kOk) return r;
    // The algorithm id is kept beside the index because later calls need its block size and card
    // code. The device owns the object; the caller's pointer stays good when the vector grows,
    // since only the unique_ptr moves.
    auto made = std::make_unique<ZunSessionKeyHandle>(ZunSessionKeyHandle{index, algorithmId});
    *out = made.get();
    d.sessionKeys.push_back(std::move(made));
    return rc::kOk;
  });
}

rc::Code Library::ExportSessionKey(void* handle, ZunSessionKeyHandle* key, const char* wrapContainer,
                                   uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    // Checked ahead of everything else, and under the device lock, so no other call can delete the
    // key meanwhile.
    ZunSessionKeyHandle* own = OwnKey(d, key);
    if (own == nullptr) return rc::kBadKey;
    if (outLength == nullptr) return rc::kInvalidParam;
    cardaccess::SessionAlgorithm alg;
    rc::Code r = cardaccess::SessionAlgorithmOf(own->algorithmId, &alg);
    if (r == rc::kOk) r = d.card->SelectIdentityApp(false);
    if (r != rc::kOk) return r;
    uint32_t fid = 0;
    uint32_t mode = 0;
    // Wrapping for export needs the public key file, where an import needs the private one.
    if (wrapContainer != nullptr) r = WrappingKey(*d.card, wrapContainer, false, &fid, &mode);
    if (r != rc::kOk) return r;
    Bytes value;
    r = d.card->ExportSessionKey(own->keyIndex, wrapContainer != nullptr, alg.cardCode, fid, mode, &value);
    if (r == rc::kOk) r = outbuf::Put(value.data(), value.size(), out, outLength);
    // Reached after success and failure alike, so the exported key does not stay in freed memory.
    OPENSSL_cleanse(value.data(), value.size());
    return r;
  });
}

rc::Code Library::DelSessionKey(void* handle, ZunSessionKeyHandle* key) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    ZunSessionKeyHandle* own = OwnKey(d, key);
    if (own == nullptr) return rc::kBadKey;
    rc::Code r = d.card->SelectIdentityApp(false);
    uint32_t index = own->keyIndex;
    // Operation 2 deletes the key at index. The handle is dropped after the card agrees, so a
    // failed delete can be repeated.
    if (r == rc::kOk) r = d.card->ImportSessionKey(2, false, 0, false, 0, 0, {}, &index);
    if (r != rc::kOk) return r;
    std::erase_if(d.sessionKeys, [&](const auto& k) { return k.get() == own; });
    return rc::kOk;
  });
}

// Pads on the host before encrypting and removes the padding on the host after decrypting, so the
// card sees whole blocks. The argument checks come before the first command.
rc::Code Library::SessionKeyCipher(bool decrypt, void* handle, ZunSessionKeyHandle* key, uint32_t useIv,
                                   uint32_t padding, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                                   uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    ZunSessionKeyHandle* own = OwnKey(d, key);
    if (own == nullptr) return rc::kBadKey;
    if (in == nullptr || outLength == nullptr || (useIv == 1 && iv == nullptr)) return rc::kInvalidParam;
    if (useIv > 1) return rc::kBadMode;
    if (inLength == 0) return rc::kBadLength;
    cardaccess::SessionAlgorithm alg;
    rc::Code r = cardaccess::SessionAlgorithmOf(own->algorithmId, &alg);
    if (r != rc::kOk) return r;
    // An IV is exactly one block of the key's algorithm.
    if (useIv == 1 && ivLength != alg.blockBytes) return rc::kBadIv;
    if (padding > 2) return rc::kTypeError;
    Bytes input;
    if (decrypt) {
      if (inLength % alg.blockBytes != 0) return rc::kBadLength;
      input.assign(in, in + inLength);
    } else {
      r = cardaccess::PadBlocks(padding, alg.blockBytes, {in, inLength}, &input);
      if (r != rc::kOk) return r;
      // The length is known before anything is sent.
      if (out == nullptr) return outbuf::Put(nullptr, input.size(), out, outLength);
    }
    // A decryption with a null out still runs on the card, because the length without padding is
    // not known until the result is there.
    r = d.card->SelectIdentityApp(false);
    Bytes output;
    if (r == rc::kOk)
      r = d.card->SessionKeyCipher(decrypt, own->keyIndex, useIv == 1, {iv, useIv == 1 ? ivLength : 0}, input,
                                   &output);
    if (r == rc::kOk && decrypt) r = cardaccess::UnpadBlocks(padding, alg.blockBytes, &output);
    if (r == rc::kOk) r = outbuf::Put(output.data(), output.size(), out, outLength);
    // One of the two buffers holds plaintext, whichever the direction, so both are wiped.
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(output.data(), output.size());
    return r;
  });
}

// One path for four uses: encrypt and verify with the public key, sign and decrypt with the
// private one. pad picks the use, and the container's key type picks SM2 or RSA.
rc::Code Library::KeyCalc(bool privateKey, void* handle, const char* container, uint32_t pad,
                          const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    // Public calls are checked later, because an SM2 verification has no output and may leave
    // outLength null.
    if (privateKey && outLength == nullptr) return rc::kInvalidParam;
    if (container == nullptr || in == nullptr) return rc::kInvalidParam;
    if (inLength == 0) return rc::kBadLength;
    rc::Code r = d.card->SelectIdentityApp(false);
    cardaccess::ContainerRecord record;
    if (r == rc::kOk) r = FindRecord(*d.card, container, &record);
    if (r != rc::kOk) return r;
    const uint32_t fid = privateKey ? record.privateFid : record.publicFid;
    if (fid == 0) return rc::kFileNotFound;
    Bytes result;
    if (cardaccess::IsSm2(record.keyType)) {
      // Public: encrypt (1) or verify (0); private: sign (0) or decrypt (1).
      const bool verify = !privateKey && pad == 0;
      // The card's op numbers do not follow pad: private signs with 0 (pad nonzero) and decrypts
      // with 1 (pad 0), while public encrypts with 1 (pad nonzero) and verifies with 0 (pad 0).
      const uint32_t op = privateKey ? (pad != 0 ? 0 : 1) : (pad != 0 ? 1 : 0);
      if (!privateKey && !verify && outLength == nullptr) return rc::kInvalidParam;
      r = privateKey ? d.card->Sm2PrivateKeyCalc(op, fid, {in, inLength}, &result)
                     : d.card->Sm2PublicKeyCalc(op, fid, {in, inLength}, &result);
      if (r != rc::kOk) return r;
      // The return code is the whole answer of a verification, so the length is set to 0.
      if (verify) {
        if (outLength != nullptr) *outLength = 0;
        return rc::kOk;
      }
      return outbuf::Put(result.data(), result.size(), out, outLength);
    }
    const uint32_t bits = cardaccess::RsaBits(record.keyType);
    if (bits == 0) return rc::kAlgorithm;
    if (outLength == nullptr) return rc::kInvalidParam;
    const uint32_t n = bits / 8;
    Bytes block(n);
    // PKCS#1 type 1 is for signing and type 2 for encrypting, and the result must fill the block:
    // 256 bytes for a 2048-bit key. Without pad the input must already be a whole block.
    if (pad != 0) {
      unsigned got = n;
      if (CTriAlg::Padding(privateKey ? CTriAlg::kPadPkcs1Type1 : CTriAlg::kPadPkcs1Type2, n, in, inLength,
                           block.data(), &got) != rc::kOk ||
          got != n)
        return rc::kPadding;
    } else {
      if (inLength != n) return rc::kBadLength;
      block.assign(in, in + inLength);
    }
    r = privateKey ? d.card->RsaPrivateKeyCalc(bits, fid, block, &result)
                   : d.card->RsaPublicKeyCalc(bits, fid, block, &result);
    // Wiped before the result is tested, so a failed command leaves no copy either.
    OPENSSL_cleanse(block.data(), block.size());
    if (r != rc::kOk) return r;
    // A signature or ciphertext goes out as the raw block; the steps below are for the opposite
    // direction.
    if (pad != 0) return outbuf::Put(result.data(), result.size(), out, outLength);
    Bytes plain(n);
    unsigned plainLength = n;
    // The type the other side put on: decrypting with the private key removes type 2, opening a
    // signature with the public key removes type 1.
    const int type = privateKey ? CTriAlg::kPadPkcs1Type2 : CTriAlg::kPadPkcs1Type1;
    r = CTriAlg::UnPadding(type, n, result.data(), n, plain.data(), &plainLength) == rc::kOk ? rc::kOk
                                                                                             : rc::kPadding;
    if (r == rc::kOk) r = outbuf::Put(plain.data(), plainLength, out, outLength);
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(result.data(), result.size());
    return r;
  });
}

rc::Code Library::ReadCert(void* handle, const char* container, uint8_t* buffer, uint32_t* length) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (container == nullptr || length == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    cardaccess::ContainerRecord record;
    if (r == rc::kOk) r = FindRecord(*d.card, container, &record);
    if (r != rc::kOk) return r;
    if (record.certificateFid == 0) return rc::kFileNotFound;
    r = d.card->SelectFile(record.certificateFid);
    if (r != rc::kOk) return r;
    // The length query reads just 8 bytes, enough for the tag and up to four length bytes.
    if (buffer == nullptr) {
      uint8_t head[8];
      uint32_t n = sizeof head;
      r = d.card->ReadBinary(0, head, &n);
      // Bytes that are no long-form DER head give a length of 0, with rc::kOk.
      if (r == rc::kOk) *length = DerLength(head);
      return r;
    }
    if (*length == 0) return rc::kBadLength;
    uint32_t n = *length;
    r = d.card->ReadBinary(0, buffer, &n);
    if (r != rc::kOk) return r;
    const uint32_t der = DerLength({buffer, *length});
    // The certificate is longer than the buffer: the needed length is handed back, and the buffer
    // holds just the beginning.
    if (der > *length) {
      *length = der;
      return rc::kBufferTooSmall;
    }
    *length = der;
    return rc::kOk;
  });
}

// The container must already exist with both key files, which the new pair is written into.
// keyType comes from the caller and is not compared with the record's.
rc::Code Library::GenKeyPair(void* handle, const char* container, uint32_t keyType) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (container == nullptr) return rc::kInvalidParam;
    if (cardaccess::RsaBits(keyType) == 0 && !cardaccess::IsSm2(keyType)) return rc::kAlgorithm;
    rc::Code r = d.card->SelectIdentityApp(false);
    cardaccess::ContainerRecord record;
    if (r == rc::kOk) r = FindRecord(*d.card, container, &record);
    if (r != rc::kOk) return r;
    // Both ids must be nonzero: with a public file id of 0 the card commands would return the
    // public key instead of storing it, and there is no output for it here.
    if (record.privateFid == 0 || record.publicFid == 0) return rc::kFileNotFound;
    if (cardaccess::IsSm2(keyType))
      return d.card->Sm2GenerateKeyPair(keyType == cardaccess::key_type::kSm2Second ? 1 : 0,
                                        record.privateFid, record.publicFid, nullptr);
    return d.card->RsaGenerateKeyPair(cardaccess::RsaBits(keyType), record.publicFid, record.privateFid,
                                      nullptr);
  });
}

rc::Code Library::GetContainerList(void* handle, char*** names, uint32_t* count) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (names == nullptr || count == nullptr) return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    std::vector<cardaccess::ContainerRecord> records;
    if (r == rc::kOk) r = ReadContainers(*d.card, &records);
    if (r != rc::kOk) return r;
    // The old list is dropped after the new one has been read, so a failed call leaves the
    // caller's earlier pointers valid.
    d.containerNames.clear();
    d.containerArray.clear();
    for (const auto& record : records) {
      // Each name has a heap block of its own, which does not move when the vectors grow, so the
      // pointers in containerArray stay right.
      auto copy = std::make_unique<char[]>(record.name.size() + 1);
      std::memcpy(copy.get(), record.name.c_str(), record.name.size() + 1);
      d.containerArray.push_back(copy.get());
      d.containerNames.push_back(std::move(copy));
    }
    // A null pointer ends the array; it is not included in the count.
    d.containerArray.push_back(nullptr);
    *names = d.containerArray.data();
    *count = static_cast<uint32_t>(records.size());
    return rc::kOk;
  });
}

rc::Code Library::WriteKey(bool privateKey, void* handle, const char* container, uint32_t keyAlgorithm,
                           uint32_t part, const uint8_t* data, uint32_t length, ZunSessionKeyHandle* wrapKey,
                           uint32_t challengeLength, ZunCommandMacFn mac) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (container == nullptr || data == nullptr || mac == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    // -1 tells the card layer that the part is plain; an own session key replaces it by its index
    // on the card.
    int wrapIndex = -1;
    if (wrapKey != nullptr) {
      ZunSessionKeyHandle* own = OwnKey(d, wrapKey);
      if (own == nullptr) return rc::kBadKey;
      if (own->keyIndex > 4) return code::kBadKeyIndex;
      wrapIndex = static_cast<int>(own->keyIndex);
    }
    const uint8_t type = static_cast<uint8_t>(keyAlgorithm);
    // The cast keeps the low byte, so the full value is tested too: 0x101 would otherwise pass as
    // type 1.
    if (keyAlgorithm > 0xFF || (cardaccess::RsaBits(type) == 0 && !cardaccess::IsSm2(type)))
      return rc::kAlgorithm;
    rc::Code r = d.card->SelectIdentityApp(false);
    cardaccess::ContainerRecord record;
    if (r == rc::kOk) r = FindRecord(*d.card, container, &record);
    if (r != rc::kOk) return r;
    const uint32_t fid = privateKey ? record.privateFid : record.publicFid;
    if (fid == 0) return rc::kFileNotFound;
    // For SM2 the choice of public or private key fixes the part, and the caller's part is not
    // used; RSA keys are written one part at a time.
    if (cardaccess::IsSm2(type))
      return d.card->Sm2WriteKey(wrapIndex, privateKey ? 1 : 0, type == 8 ? 1 : 0, fid, 1, {data, length},
                                 challengeLength, mac);
    return d.card->RsaWriteKey(cardaccess::RsaBits(type), wrapIndex, part, fid, 1, {data, length},
                               challengeLength, mac);
  });
}

// Takes two card commands, the second continuing the first, in one call under the device lock so
// that no other operation comes between them.
rc::Code Library::ExportPublicKey(void* handle, uint32_t kind, const char* container,
                                  const char* wrapContainer, uint32_t wrapType, uint8_t* key,
                                  uint32_t* keyLength, uint8_t* first, uint32_t* firstLength) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (kind > 2) return rc::kTypeError;
    if (kind == 2 && wrapType != 1 && wrapType != 3) return rc::kAlgorithm;
    if (container == nullptr || wrapContainer == nullptr || keyLength == nullptr || firstLength == nullptr)
      return rc::kInvalidParam;
    rc::Code r = d.card->SelectIdentityApp(false);
    cardaccess::ContainerRecord record;
    cardaccess::ContainerRecord wrap;
    if (r == rc::kOk) r = FindRecord(*d.card, container, &record);
    if (r == rc::kOk) r = FindRecord(*d.card, wrapContainer, &wrap);
    if (r != rc::kOk) return r;
    if (record.publicFid == 0 || wrap.publicFid == 0) return rc::kFileNotFound;
    // Of the RSA types only type 1 can be exported this way; SM2 is accepted as well.
    if (record.keyType != 1 && !cardaccess::IsSm2(record.keyType)) return rc::kAlgorithm;
    const uint32_t algorithm = cardaccess::IsSm2(record.keyType) ? 1 : 0;
    uint32_t mode = 0;
    if (kind != 2) {
      // Key type 8 uses the wrap mode of type 4. Kind 2 skips this and keeps mode 0, being steered
      // by wrapType.
      r = cardaccess::WrapModeOf(wrap.keyType == 8 ? 4 : wrap.keyType, &mode);
      if (r != rc::kOk) return r;
    }
    // For kind 2, wrapType 1 sets the flag and 3 clears it; the other kinds send 0.
    const uint32_t flag = kind == 2 && wrapType == 1 ? 1 : 0;
    Bytes wrapped;
    r = d.card->ExportPublicKeyFirst(kind, record.publicFid, algorithm, wrap.publicFid, mode, flag, &wrapped);
    if (r != rc::kOk) return r;
    r = outbuf::Put(wrapped.data(), wrapped.size(), first, firstLength);
    // A call with a null first ends here with the length, and so does a buffer that is too small.
    // The next call starts again from the first command.
    if (r != rc::kOk || first == nullptr) return r;
    Bytes value;
    r = d.card->ExportPublicKeySecond(kind, algorithm, mode, flag, &value);
    return r != rc::kOk ? r : outbuf::Put(value.data(), value.size(), key, keyLength);
  });
}

rc::Code Library::VerifyCertData(void* handle, const char* container1, const char* container2,
                                 const char* container3, uint32_t type, const uint8_t* data,
                                 uint32_t length) {
  return WithDevice(handle, [&](ZunDevice& d) -> rc::Code {
    if (container1 == nullptr || container2 == nullptr || container3 == nullptr || data == nullptr)
      return rc::kInvalidParam;
    if (length == 0 || length > 0xFFFF) return rc::kBadLength;
    rc::Code r = d.card->SelectIdentityApp(false);
    // The records are read once and searched three times, where FindRecord would read them from
    // the card for each name.
    std::vector<cardaccess::ContainerRecord> records;
    if (r == rc::kOk) r = ReadContainers(*d.card, &records);
    cardaccess::ContainerRecord c1, c2, c3;
    if (r == rc::kOk) r = cardaccess::FindContainer(records, container1, &c1);
    if (r == rc::kOk) r = cardaccess::FindContainer(records, container2, &c2);
    if (r == rc::kOk) r = cardaccess::FindContainer(records, container3, &c3);
    if (r != rc::kOk) return r;
    if (type != 1 && type != 3) return rc::kAlgorithm;
    if (c1.publicFid == 0 || c1.privateFid == 0 || c2.publicFid == 0 || c3.privateFid == 0 ||
        c3.certificateFid == 0)
      return rc::kFileNotFound;
    // The PIN-changed marker is kept across the command.
    uint8_t marker = 0;
    uint32_t n = 1;
    // Read before the command, since afterwards the old value could not be told.
    r = d.card->SelectFile(kMarkerFile);
    if (r == rc::kOk) r = d.card->ReadBinary(kMarkerOffset, &marker, &n);
    if (r != rc::kOk) return r;
    // The third container's file ids in the order the card command takes them: certificate, public
    // key, private key.
    const uint16_t values[3] = {c3.certificateFid, c3.publicFid, c3.privateFid};
    // Reading the marker left its file selected, so the application is selected again before the
    // command.
    r = d.card->SelectIdentityApp(false);
    if (r == rc::kOk)
      r = d.card->VerifyCertData(c1.publicFid, c1.privateFid, c2.publicFid,
                                 cardaccess::IsSm2(c2.keyType) ? 1 : 0, values, type == 1 ? 0 : 1,
                                 {data, length});
    // The marker is written back only after the command has succeeded.
    if (r != rc::kOk) return r;
    r = d.card->SelectFile(kMarkerFile);
    return r != rc::kOk ? r : d.card->UpdateBinary(kMarkerOffset, &marker, 1, nullptr);
  });
}

// Counts the entries in the list; without a context the answer is 0.
size_t Library::OpenDevices() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return context_ == nullptr ? 0 : context_->devices.size();
}

// A cancelled watcher leaves the list at once, so it is no longer counted even while its thread is
// still finishing a round.
size_t Library::Watchers() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return context_ == nullptr ? 0 : context_->watchers.size();
}

}  // namespace quorzun
