// Command and answer buffers of one exchange. Both are wiped when they go:
// key blocks, cryptograms and deciphered data pass through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dc_library.h"

namespace decard {

class Command {
 public:
  static constexpr size_t kCapacity = 256;
  // The most data one command carries: 256 less header, Lc and Le.
  static constexpr size_t kMaxData = 251;

  Command() = default;
  Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Appends; false (and nothing appended) when the buffer would overflow.
  bool Put(uint8_t b);
  bool Put(const uint8_t* data, size_t n);
  bool Put16(uint16_t v);  // high byte first

  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return buf_[i]; }

  // Key, cipher and authentication commands: the trace keeps the header and
  // Lc and the answer's status word only.
  bool sensitive = false;

 private:
  std::array<uint8_t, kCapacity> buf_{};
  size_t size_ = 0;
};

struct Answer {
  Answer() = default;
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  std::array<uint8_t, kAnswerBuffer> buf{};
  uint32_t len = 0;  // with the status word; >= 2 once an exchange succeeded

  std::span<const uint8_t> Data() const { return {buf.data(), len - 2}; }
  uint16_t Sw() const { return static_cast<uint16_t>(buf[len - 2] << 8 | buf[len - 1]); }
};

// Copies the answer's data to `out`: 0xE0330080 unless it holds exactly
// `limit` bytes, so no answer runs past what the caller asked for and no
// short one leaves part of the output unwritten.
uint32_t CopyAnswerData(const Answer& ans, size_t limit, uint8_t* out);

}  // namespace decard
