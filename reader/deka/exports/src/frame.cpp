/*
 * Supplies what a reader function needs between its parameter checks and its result. A Session
 * takes its card object from the one shared manager, and a CommandBuffer holds the command bytes.
 * Where a MAC is wanted, Challenge fetches the value that AppendMac passes to the caller's
 * function together with the bytes built so far. ChunksFromEnd cuts long ranges into pieces that
 * fit one command.
 */
#include "frame.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace deka::api {

namespace {
std::unique_ptr<HIDSmartCard>& Slot() {
  static std::unique_ptr<HIDSmartCard> manager = std::make_unique<HIDSmartCard>();
  return manager;
}
}  // namespace

HIDSmartCard& Manager() { return *Slot(); }

void RestartManager() {
  // Dropping the old manager first means that two never exist side by side. A reference taken from
  // Manager() earlier must not be used after this.
  Slot().reset();
  Slot() = std::make_unique<HIDSmartCard>();
}

uint32_t ReaderOf(const uint8_t* samID) {
  return static_cast<uint32_t>(samID[0]) << 24 | static_cast<uint32_t>(samID[1]) << 16 |
         static_cast<uint32_t>(samID[2]) << 8 | samID[3];
}

void WriteReaderId(uint32_t reader, uint8_t* out8) {
  // Reader 0x01020304 gives 01 02 03 04 and then four zeros, which ReaderOf turns back into the
  // same number.
  const uint8_t id[PELL_SAMID_LEN] = {Hi(reader >> 16), Lo(reader >> 16), Hi(reader), Lo(reader), 0, 0, 0, 0};
  std::copy(std::begin(id), std::end(id), out8);
}

rc::Code ParamError(const char* fn, const char* text) {
  Trace::Get().Line(level::kFailure, fn, text);
  return code::kParameter;
}

Session::Session(const char* fn, uint32_t reader)
    : fn_(fn), reader_(reader), card_(Manager().GetReaderCard(reader)) {}

rc::Code Session::Map(SwLabel label, uint16_t sw, AuthDirection direction) {
  return MapStatusWord(label, card_->Apdu(), sw, reader_, direction);
}

rc::Code Session::Fail(rc::Code code, const char* text, const char* label) {
  Trace::Get().Line(level::kFailure, reader_, label != nullptr ? label : fn_, text);
  return code;
}

std::optional<std::array<uint8_t, 16>> Challenge(Session& s, int target) {
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x10};
  if (s.card().Send(target, cmd) != kSwOk) return std::nullopt;
  auto data = s.Data();
  if (data.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}

CommandBuffer::~CommandBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.capacity()); }

CommandBuffer& CommandBuffer::Set(std::initializer_list<uint8_t> header, std::span<const uint8_t> data) {
  // A shorter command would leave the tail of the previous one in memory, so the old bytes are
  // cleared before the new header goes in.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.assign(header);
  return Add(data);
}

CommandBuffer& CommandBuffer::Add(std::span<const uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

CommandBuffer& CommandBuffer::Add(uint8_t byte) {
  bytes_.push_back(byte);
  return *this;
}

int32_t AppendMac(MacFn fn, const std::array<uint8_t, 16>& challenge, CommandBuffer& cmd) {
  uint8_t mac[kMacLength] = {};
  const auto& bytes = cmd.bytes();
  int32_t r = fn(challenge.data(), bytes.data(), static_cast<int32_t>(bytes.size()), mac);
  if (r != 0) return r;
  cmd.Add(mac);
  return 0;
}

std::vector<Chunk> ChunksFromEnd(uint32_t len, uint32_t chunk) {
  std::vector<Chunk> out;
  if (len == 0) return out;
  // For len 500 and chunk 240 the list is {480, 20}, {240, 240}, {0, 240}. With the remainder
  // taken first, pos is a multiple of chunk and reaches 0 exactly.
  uint32_t first = len % chunk == 0 ? chunk : len % chunk;
  uint32_t pos = len - first;
  out.push_back({pos, first});
  while (pos > 0) {
    pos -= chunk;
    out.push_back({pos, chunk});
  }
  return out;
}

bool RangeFits(uint16_t offset, uint32_t len) { return static_cast<uint32_t>(offset) + len <= 0x10000u; }

}  // namespace deka::api
