/*
 * Holds one command and one response in fixed arrays, where a length of 0 means that none is
 * present. The setters check the length before they store anything, and the throwing getters rely
 * on that: a stored response has at least 2 bytes, so the status word can be split off without
 * another test. Setting a command drops the old response, so an answer can't be taken for that of
 * a later command.
 */
#include "unit_buffers.h"

#include <algorithm>

#include "smartcard_exception.h"
#include "wipe.h"

namespace deka {

// The guards end with the destructor body, while the member arrays still exist.
UnitStorage::~UnitStorage() {
  WipeOnExit command(cmd_);
  WipeOnExit response(resp_);
}

// Clearing first leaves no tail of a longer earlier command. The source must not point into this
// buffer, and its size must already be checked against kUnitArea.
void UnitStorage::StoreCommand(std::span<const uint8_t> bytes) {
  cmd_.fill(0);
  std::copy(bytes.begin(), bytes.end(), cmd_.begin());
  cmdLen_ = static_cast<uint16_t>(bytes.size());
}

void UnitStorage::StoreResponse(std::span<const uint8_t> bytes) {
  ClearResponse();
  std::copy(bytes.begin(), bytes.end(), resp_.begin());
  respLen_ = static_cast<uint16_t>(bytes.size());
}

void UnitStorage::ClearResponse() {
  resp_.fill(0);
  respLen_ = 0;
}

// ---- APDU

std::span<const uint8_t> ApduBuffer::Command() const {
  if (cmdLen_ == 0) Throw(ScError::C_APDU_NOT_EXIST);
  return command();
}

uint16_t ApduBuffer::CommandLength() const { return static_cast<uint16_t>(Command().size()); }

namespace {

// The fifth byte is Le when it is the last one, otherwise Lc. With Lc 16, 21 bytes are case 3 and
// 22 bytes case 4; any other length gives 0.
int CaseOf(std::span<const uint8_t> c) {
  size_t n = c.size();
  if (n < 4) return 0;
  if (n == 4) return 1;
  if (n == 5) return 2;
  size_t lc = c[4];
  if (n == lc + 5) return 3;
  if (n == lc + 6) return 4;
  return 0;
}

}  // namespace

// Uses the unchecked view, so an empty buffer gives 0 instead of an exception.
int ApduBuffer::Case() const { return CaseOf(command()); }

void ApduBuffer::SetCommand(std::span<const uint8_t> bytes) {
  // No upper limit is needed: the longest accepted form is 255 + 6 = 261 bytes, which fits the
  // 265-byte area.
  if (bytes.size() < 4 || CaseOf(bytes) == 0) Throw(ScError::C_APDU_CASE_ERR);
  StoreCommand(bytes);
  ClearResponse();
}

// Simply the last byte, so in cases 1 and 3 it is P2 or data, and SetLe would overwrite that.
uint8_t ApduBuffer::Le() const {
  auto c = Command();
  return c.back();
}

void ApduBuffer::SetLe(uint8_t le) {
  // Called only for its exception on an empty buffer, where the index below would be out of range.
  Command();
  cmd_[cmdLen_ - 1u] = le;
}

std::span<const uint8_t> ApduBuffer::Response() const {
  if (respLen_ == 0) Throw(ScError::R_APDU_NOT_EXIST);
  return response();
}

uint16_t ApduBuffer::ResponseLength() const { return static_cast<uint16_t>(Response().size()); }

uint16_t ApduBuffer::ResponseDataLength() const { return static_cast<uint16_t>(ResponseLength() - 2); }

std::span<const uint8_t> ApduBuffer::ResponseData() const { return Response().first(ResponseDataLength()); }

uint16_t ApduBuffer::Sw() const {
  auto r = Response();
  // High byte first: 6A 88 becomes 0x6A88.
  return static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

void ApduBuffer::SetResponse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes.size() > kApduMaxResponse) Throw(ScError::R_APDU_LEN_ERR);
  StoreResponse(bytes);
}

uint16_t ApduBuffer::CopyResponseData(std::span<uint8_t> out) const {
  auto data = ResponseData();
  // Checked before copying, so a buffer that is too small is left untouched.
  if (out.size() < data.size()) Throw(ScError::R_APDU_LEN_ERR);
  std::copy(data.begin(), data.end(), out.begin());
  return static_cast<uint16_t>(data.size());
}

// ---- TPDU

std::span<const uint8_t> TpduBuffer::Command() const {
  if (cmdLen_ == 0) Throw(ScError::C_TPDU_NOT_EXIST);
  return command();
}

uint16_t TpduBuffer::CommandLength() const { return static_cast<uint16_t>(Command().size()); }

void TpduBuffer::SetCommand(std::span<const uint8_t> bytes) {
  // Only the size is checked; unlike an APDU, the length need not agree with the fifth byte.
  if (bytes.size() < 4 || bytes.size() > kUnitArea) Throw(ScError::C_TPDU_LEN_ERR);
  StoreCommand(bytes);
  ClearResponse();
}

std::span<const uint8_t> TpduBuffer::Response() const {
  if (respLen_ == 0) Throw(ScError::R_TPDU_NOT_EXIST);
  return response();
}

uint16_t TpduBuffer::ResponseLength() const { return static_cast<uint16_t>(Response().size()); }

std::span<const uint8_t> TpduBuffer::ResponseData() const {
  auto r = Response();
  return r.first(r.size() - 2);
}

uint16_t TpduBuffer::Sw() const {
  auto r = Response();
  return static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

uint8_t TpduBuffer::Sw2() const { return Response().back(); }

void TpduBuffer::SetResponse(std::span<const uint8_t> bytes) {
  // An answer too short for a status word counts as missing, not as a length error, unlike in
  // ApduBuffer.
  if (bytes.size() < 2) Throw(ScError::R_TPDU_NOT_EXIST);
  if (bytes.size() > kUnitArea) Throw(ScError::R_TPDU_LEN_ERR);
  StoreResponse(bytes);
}

}  // namespace deka
