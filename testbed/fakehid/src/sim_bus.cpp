/*
 * Simulates a card reader that talks in fixed-size reports, and the bus it is attached to. A
 * written report enters through Write, which either completes a command split over two reports or
 * hands the report to Request; card commands go on to Apdu and the card engine. Answers are
 * appended to the caller's queue, while power states, the half-received command, planned faults
 * and raw answers stay in the reader. Request, Apdu, Answer and ErrorAnswer take no lock
 * themselves and rely on Write holding the reader's mutex. The bus has a mutex of its own for the
 * attached readers, the call record and the handle count.
 */
#include <algorithm>

#include "testbed/fakehid.h"

namespace testbed::fakehid {

namespace {

// Request bytes of the reader firmware.
constexpr uint8_t kPsamPowerOn = 0x00;
constexpr uint8_t kChipActivate = 0x01;
constexpr uint8_t kPsamApdu = 0x02;
constexpr uint8_t kChipApdu = 0x03;
constexpr uint8_t kPresence = 0x07;
constexpr uint8_t kPresenceStatus = 0x05;
constexpr uint8_t kOkStatus = 0x00;
constexpr uint8_t kErrorStatus = 0x06;
// One request or status byte, two length bytes and 252 data bytes fill 255 bytes.
constexpr size_t kFirstChunk = 252;

// Reasons carried in error answers (free bytes for the driver).
constexpr uint8_t kNoCard = 0x01;
constexpr uint8_t kBadRequest = 0x02;

Bytes Padded(Bytes r) {
  r.resize(kInputReportSize, 0);
  return r;
}

}  // namespace

// ---- SimHidReader

void SimHidReader::InsertPsam(std::shared_ptr<CardEngine> psam) {
  std::lock_guard lock(mutex_);
  psam_ = std::move(psam);
  // A newly inserted card starts unpowered, so commands to it are refused until the next power-on
  // request.
  psamPowered_ = false;
}

void SimHidReader::RemovePsam() {
  std::lock_guard lock(mutex_);
  psam_.reset();
  psamPowered_ = false;
}

void SimHidReader::PlaceChip(std::shared_ptr<CardEngine> chip) {
  std::lock_guard lock(mutex_);
  chip_ = std::move(chip);
  chipActive_ = false;
}

void SimHidReader::RemoveChip() {
  std::lock_guard lock(mutex_);
  chip_.reset();
  chipActive_ = false;
}

bool SimHidReader::PsamPowered() const {
  std::lock_guard lock(mutex_);
  return psamPowered_;
}

bool SimHidReader::ChipActive() const {
  std::lock_guard lock(mutex_);
  return chipActive_;
}

int SimHidReader::PsamPowerOns() const {
  std::lock_guard lock(mutex_);
  return psamPowerOns_;
}

void SimHidReader::FailWrite(int nth) {
  std::lock_guard lock(mutex_);
  // Counted from now: after three writes, nth 1 stores 4, and Write raises its counter to 4 before
  // it looks for a fault.
  writeFaults_.push_back(writes_ + nth);
}

void SimHidReader::FailRead(ReadFault fault, int nth, size_t shortLength) {
  std::lock_guard lock(mutex_);
  readFaults_.push_back({reads_ + nth, fault, shortLength});
}

void SimHidReader::FailOpen(bool fail) {
  std::lock_guard lock(mutex_);
  openFails_ = fail;
}

bool SimHidReader::OpenFails() const {
  std::lock_guard lock(mutex_);
  return openFails_;
}

void SimHidReader::QueueRawAnswer(std::vector<Bytes> reports) {
  std::lock_guard lock(mutex_);
  rawAnswers_.push_back(std::move(reports));
}

// Counts the read and returns -2 when no fault is due, -1 for a failure, 0 for a time-out and 1
// for a short read, the one case that sets shortLength. A fault is removed once it fires.
int SimHidReader::ReadFaultDue(size_t* shortLength) {
  std::lock_guard lock(mutex_);
  ++reads_;
  auto it = std::find_if(readFaults_.begin(), readFaults_.end(),
                         [&](const PendingFault& f) { return f.at == reads_; });
  if (it == readFaults_.end()) return -2;
  PendingFault f = *it;
  readFaults_.erase(it);
  switch (f.fault) {
    case ReadFault::kFails:
      return -1;
    case ReadFault::kTimeout:
      return 0;
    case ReadFault::kShort:
      *shortLength = f.shortLength;
      return 1;
  }
  return -2;
}

bool SimHidReader::Write(const uint8_t* data, size_t length, std::deque<Bytes>& answers) {
  std::lock_guard lock(mutex_);
  ++writes_;
  // A failing write returns before anything else changes, so a split command still waits for its
  // second report.
  if (auto it = std::find(writeFaults_.begin(), writeFaults_.end(), writes_); it != writeFaults_.end()) {
    writeFaults_.erase(it);
    return false;
  }
  // Byte 0 is the report id; the firmware reads the payload behind it.
  Bytes payload(data + std::min<size_t>(length, 1), data + length);
  // Filling up with zeros lets Request read the length bytes and a full first chunk at fixed
  // offsets even after a short write.
  payload.resize(kInputReportSize, 0);
  if (continuing_) {
    size_t need = pendingLength_ - pendingCommand_.size();
    pendingCommand_.insert(pendingCommand_.end(), payload.begin(),
                           payload.begin() + static_cast<ptrdiff_t>(need));
    continuing_ = false;
    Apdu(pendingTarget_, pendingCommand_, answers);
    return true;
  }
  Request(payload, answers);
  return true;
}

void SimHidReader::Request(const Bytes& p, std::deque<Bytes>& answers) {
  const uint8_t request = p[0];
  if (request == kPresence) {
    if (!rawAnswers_.empty()) {
      for (Bytes& r : rawAnswers_.front()) answers.push_back(Padded(r));
      rawAnswers_.pop_front();
      return;
    }
    // Bit 0 stands for the PSAM and bit 1 for the chip: 01 with the PSAM alone, 03 with both.
    uint8_t bits = static_cast<uint8_t>((psamPowered_ ? 1 : 0) | (chipActive_ ? 2 : 0));
    answers.push_back(Padded({kPresenceStatus, 0x00, 0x01, bits}));
    return;
  }
  if (request == kPsamApdu || request == kChipApdu) {
    // The length has its high byte first. For 01 04 it is 260: 252 bytes are taken here, and Write
    // takes the other 8 from the start of the next report.
    size_t len = static_cast<size_t>(p[1]) << 8 | p[2];
    size_t head = std::min(len, kFirstChunk);
    Bytes command(p.begin() + 3, p.begin() + 3 + static_cast<ptrdiff_t>(head));
    if (len >= kFirstChunk) {
      // The rest (possibly nothing) follows in a second report.
      continuing_ = true;
      pendingTarget_ = request;
      pendingLength_ = len;
      pendingCommand_ = std::move(command);
      return;
    }
    Apdu(request, command, answers);
    return;
  }
  // A raw answer replaces the whole handling of one request, so a power-on answered this way
  // leaves the power state as it was. For card commands the same test sits in Apdu, after the
  // command is complete, so the first half of a split command uses none up.
  if (!rawAnswers_.empty()) {
    for (Bytes& r : rawAnswers_.front()) answers.push_back(Padded(r));
    rawAnswers_.pop_front();
    return;
  }
  if (request == kPsamPowerOn) {
    if (!psam_) return ErrorAnswer(kNoCard, answers);
    psam_->PowerOn();
    psamPowered_ = true;
    ++psamPowerOns_;
    return Answer(kOkStatus, psam_->Atr(), answers);
  }
  if (request == kChipActivate) {
    // Cleared first, so a failed activation also ends an earlier one.
    chipActive_ = false;
    if (!chip_) return ErrorAnswer(kNoCard, answers);
    chip_->PowerOn();
    chipActive_ = true;
    return Answer(kOkStatus, chip_->Atr(), answers);
  }
  ErrorAnswer(kBadRequest, answers);
}

void SimHidReader::Apdu(uint8_t target, const Bytes& command, std::deque<Bytes>& answers) {
  if (!rawAnswers_.empty()) {
    for (Bytes& r : rawAnswers_.front()) answers.push_back(Padded(r));
    rawAnswers_.pop_front();
    return;
  }
  const bool psam = target == kPsamApdu;
  // A card that is absent and one that is present but not powered or activated both give a null
  // engine and the same error answer.
  CardEngine* engine = psam ? (psamPowered_ ? psam_.get() : nullptr) : (chipActive_ ? chip_.get() : nullptr);
  if (engine == nullptr) return ErrorAnswer(kNoCard, answers);
  Bytes response = engine->Transmit(command);
  // An empty response also clears the power flag, so the card must be powered on or activated
  // again before its next command.
  if (response.empty()) {
    // The card dropped the connection.
    (psam ? psamPowered_ : chipActive_) = false;
    return ErrorAnswer(kNoCard, answers);
  }
  Answer(kOkStatus, response, answers);
}

void SimHidReader::Answer(uint8_t status, const Bytes& data, std::deque<Bytes>& answers) {
  const size_t len = data.size();
  // The length covers all the data, not just this report: 260 bytes give 01 04, with 252 bytes
  // here and 8 in a second report that has no header.
  Bytes first = {status, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  const size_t head = std::min(len, kFirstChunk);
  first.insert(first.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(head));
  answers.push_back(Padded(std::move(first)));
  // 252 bytes or more: the rest in a second report, sent even when empty.
  if (len >= kFirstChunk)
    answers.push_back(Padded(Bytes(data.begin() + static_cast<ptrdiff_t>(head), data.end())));
}

void SimHidReader::ErrorAnswer(uint8_t reason, std::deque<Bytes>& answers) {
  answers.push_back(Padded({kErrorStatus, 0x00, 0x01, reason}));
}

// ---- SimHidBus

SimHidBus& SimHidBus::Get() {
  static SimHidBus* bus = new SimHidBus;  // outlives static destructors that close devices
  return *bus;
}

std::shared_ptr<SimHidReader> SimHidBus::Attach(const std::string& path, uint16_t vendorId,
                                                uint16_t productId) {
  auto reader = std::make_shared<SimHidReader>(path);
  std::lock_guard lock(mutex_);
  readers_.push_back({reader, vendorId, productId});
  return reader;
}

void SimHidBus::Detach(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Removes all entries with this path. Handles keep their reader object but fail from here on,
  // because IsAttached no longer finds it.
  std::erase_if(readers_, [&](const Attached& a) { return a.reader->path() == path; });
}

void SimHidBus::Clear() {
  std::lock_guard lock(mutex_);
  // The handle count is left alone, so handles still open across a Clear remain visible in
  // OpenHandles.
  readers_.clear();
  calls_.clear();
}

std::vector<HidCall> SimHidBus::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void SimHidBus::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<Bytes> SimHidBus::Writes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const HidCall& c : calls_)
    if (c.kind == HidCall::kWrite && c.path == path) out.push_back(c.bytes);
  return out;
}

int SimHidBus::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return openHandles_;
}

std::vector<SimHidBus::Attached> SimHidBus::Readers() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk it without holding the bus lock.
  return readers_;
}

std::shared_ptr<SimHidReader> SimHidBus::Find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const Attached& a : readers_)
    if (a.reader->path() == path) return a.reader;
  return nullptr;
}

bool SimHidBus::IsAttached(const SimHidReader* reader) const {
  std::lock_guard lock(mutex_);
  // Compares the object, not the path: a reader attached again under the same path is a new
  // object, and handles on the old one stay dead.
  return std::any_of(readers_.begin(), readers_.end(),
                     [&](const Attached& a) { return a.reader.get() == reader; });
}

void SimHidBus::Record(HidCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void SimHidBus::HandleOpened(int delta) {
  std::lock_guard lock(mutex_);
  openHandles_ += delta;
}

}  // namespace testbed::fakehid
