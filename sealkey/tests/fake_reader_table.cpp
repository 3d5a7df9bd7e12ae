/*
 * Stands in for the reader driver: plain functions fill a function table and turn its calls into
 * card commands for in-memory PSAM engines. The functions carry no context, so they find their
 * readers through the static current pointer, which the constructor sets and the destructor
 * clears; just one table can answer at a time. Each call looks up the reader by its 8-byte id,
 * sends commands through Exchange and passes on the first failure. Connecting and listing involve
 * no engine and follow the counters and forced failures that a test sets on the readers or the
 * table.
 */
#include "fake_reader_table.h"

#include <cstring>

namespace fake {
namespace {

using testbed::Bytes;

constexpr uint32_t kFakeStatus = 0xE0180000;  // the status word rides in the detail

// Sends one command and splits the answer into data and the two status bytes at its end. 9000
// becomes 0; another status such as 6A82 becomes 0xE0186A82, so tests can see the card's own
// reason. Data is handed over even when the status is a failure.
uint32_t Exchange(testbed::PsamEngine& psam, const Bytes& command, Bytes* data) {
  Bytes answer = psam.Transmit(command);
  if (answer.size() < 2) return PELL_E_EXCHANGE;
  uint16_t sw = static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
  if (data != nullptr) data->assign(answer.begin(), answer.end() - 2);
  return sw == 0x9000 ? 0 : kFakeStatus | sw;
}

FakeReader* Reader(const uint8_t* id) {
  return FakeReaderTable::current == nullptr ? nullptr : FakeReaderTable::current->Find(id);
}

// Writes 8 bytes per reader, so the caller's list must have room for all that were added. A forced
// count changes the number alone, not what is written.
uint32_t SEAL_STDCALL FakeGetReaderList(uint8_t* list, int32_t* count) {
  auto* t = FakeReaderTable::current;
  if (t->listFailure != 0) return t->listFailure;
  int n = 0;
  for (auto& r : t->readers_) std::memcpy(list + 8 * n++, r->id.data(), 8);
  *count = t->forcedCount >= 0 ? t->forcedCount : n;
  return 0;
}

uint32_t SEAL_STDCALL FakeConnectDev(const uint8_t* id, uint32_t* handle) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_PSAM;
  // Counted before any outcome is decided, so failed attempts count too. The forced failure comes
  // next and therefore hides the chip setting.
  ++r->connectCalls;
  if (r->connectFailure != 0) return r->connectFailure;
  if (r->chipAtAttempt == 0 || r->connectCalls < r->chipAtAttempt) return PELL_E_NO_CARD;
  *handle = 0x1000u + r->id[7];
  return 0;
}

uint32_t SEAL_STDCALL FakeDisconnectDev(const uint8_t*) { return 0; }

// Powering the engine on again drops its session keys, which is what the tests rely on to force a
// new negotiation.
uint32_t SEAL_STDCALL FakePsamReset(const uint8_t* id) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  ++r->resets;
  r->psam->PowerOn();
  return 0;
}

// Two commands: select the file by its id, then read len bytes at the offset, which travels as
// high and low byte. The mode and the MAC function are ignored.
uint32_t SEAL_STDCALL FakePsamFileRead(const uint8_t* id, int32_t, uint16_t fileId, uint16_t offset,
                                       uint8_t len, MacFn, uint8_t* out, uint16_t* outLen) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  ++r->fileReads;
  uint32_t rc =
      Exchange(*r->psam, {0x00, 0xA4, 0x02, 0x00, 0x02, uint8_t(fileId >> 8), uint8_t(fileId)}, nullptr);
  if (rc != 0) return rc;
  Bytes data;
  rc = Exchange(*r->psam, {0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset), len}, &data);
  if (rc != 0) return rc;
  std::memcpy(out, data.data(), data.size());
  *outLen = static_cast<uint16_t>(data.size());
  return 0;
}

uint32_t SEAL_STDCALL FakePsamGenerateToken1(const uint8_t* id, uint8_t ku, uint8_t kid, uint8_t* token1) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  Bytes data;
  uint32_t rc = Exchange(*r->psam, {0x80, 0x2A, ku, kid, 0x10}, &data);
  if (rc != 0) return rc;
  // Checked before the copy, which always takes 16 bytes.
  if (data.size() != 16) return PELL_E_BAD_ANSWER;
  std::memcpy(token1, data.data(), 16);
  return 0;
}

uint32_t SEAL_STDCALL FakePsamGenerateSK(const uint8_t* id, const uint8_t* token2, uint8_t ku, uint8_t kid,
                                         uint32_t* index) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  // The length byte 0x20 announces the 32 token bytes appended next, so token2 must point to at
  // least that many.
  Bytes command = {0x80, 0x3A, ku, kid, 0x20};
  command.insert(command.end(), token2, token2 + 32);
  Bytes data;
  uint32_t rc = Exchange(*r->psam, command, &data);
  if (rc != 0) return rc;
  *index = data.empty() ? 0 : data[0];
  return 0;
}

// Uses the same instruction as key generation, but with length 1 and no token, which makes it a
// query. An empty answer or index 0 is reported as a missing key.
uint32_t SEAL_STDCALL FakePsamGetSKIndex(const uint8_t* id, uint8_t ku, uint8_t kid, uint32_t* index) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  Bytes data;
  uint32_t rc = Exchange(*r->psam, {0x80, 0x3A, ku, kid, 0x01}, &data);
  if (rc != 0) return rc;
  *index = data.empty() ? 0 : data[0];
  return *index == 0 ? PELL_E_NO_SESSION_KEY : 0;
}

// Works on the caller's request in place: in and out are moved forward while data is processed, so
// they point past the data afterwards. A non-zero initDone skips the init command and goes on with
// the key already selected.
uint32_t SEAL_STDCALL FakePsamCipher(const uint8_t* id, PsamCipherRequest* q) {
  FakeReader* r = Reader(id);
  if (r == nullptr) return PELL_E_NO_READER;
  if (q->initDone == 0) {
    Bytes init = {0x80, 0x1A, q->p1, q->p2, uint8_t(q->divLen)};
    init.insert(init.end(), q->div, q->div + q->divLen);
    if (uint32_t rc = Exchange(*r->psam, init, nullptr); rc != 0) return rc;
  }
  uint8_t p1 = q->mOpType == PELL_PSAM_DECRYPT ? 0x80 : 0x00;
  for (uint16_t left = q->len; left > 0;) {
    // 240 is fifteen whole blocks, so a long input is cut on block boundaries: 496 bytes go as
    // 240, 240 and 16.
    uint8_t n = static_cast<uint8_t>(left > 240 ? 240 : left);
    Bytes command = {0x80, 0xFA, p1, 0x00, n};
    command.insert(command.end(), q->in, q->in + n);
    Bytes data;
    if (uint32_t rc = Exchange(*r->psam, command, &data); rc != 0) return rc;
    std::memcpy(q->out, data.data(), data.size());
    q->in += n;
    q->out += data.size();
    left = static_cast<uint16_t>(left - n);
  }
  return 0;
}

}  // namespace

FakeReaderTable* FakeReaderTable::current = nullptr;

// Sets just the entries implemented here. Registering last means that a newer table takes over
// from an older one.
FakeReaderTable::FakeReaderTable() {
  table_.GetReaderList = FakeGetReaderList;
  table_.ConnectDev = FakeConnectDev;
  table_.DisconnectDev = FakeDisconnectDev;
  table_.PsamReset = FakePsamReset;
  table_.PsamFileRead = FakePsamFileRead;
  table_.PsamGenerateToken1 = FakePsamGenerateToken1;
  table_.PsamGenerateSK = FakePsamGenerateSK;
  table_.PsamGetSKIndex = FakePsamGetSKIndex;
  table_.PsamCipher = FakePsamCipher;
  current = this;
}

FakeReaderTable::~FakeReaderTable() { current = nullptr; }

// The number of readers so far makes each one distinct: the first id ends in 0x0C, the second in
// 0x0D, and the SAM id's last byte rises likewise. Readers live on the heap, so returned
// references survive later additions.
FakeReader& FakeReaderTable::Add(uint8_t role) {
  auto r = std::make_unique<FakeReader>();
  r->id[7] = static_cast<uint8_t>(0x0C + readers_.size());
  Bytes samId = testbed::Scenario::DefaultSamId(role);
  samId[7] = static_cast<uint8_t>(samId[7] + readers_.size());
  r->psam = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(samId));
  r->psam->PowerOn();
  readers_.push_back(std::move(r));
  return *readers_.back();
}

// Returns null for an unknown id, which the callers turn into their own error code.
FakeReader* FakeReaderTable::Find(const uint8_t* id) {
  for (auto& r : readers_)
    if (std::memcmp(r->id.data(), id, 8) == 0) return r.get();
  return nullptr;
}

}  // namespace fake
