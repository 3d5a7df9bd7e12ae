// WIB: a whole BMP file coded with a variable-width LZW code and no header.
// Codes are written most significant bit first and packed across bytes; the
// last byte is filled up with zero bits. Codes 0-255 are single bytes, 256
// and 257 are never used, dictionary entries start at 258. The width starts
// at 9 bits and grows to 12; the dictionary then restarts at 258 and 9 bits
// with no code that announces it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result_codes.h"
#include "sealpic/gfx.h"

namespace wib {

// Largest output a decoder gives when its caller names no smaller bound: the
// largest picture the image layer takes, at 32 bits, with room for headers.
inline constexpr size_t kMaxDecodedBytes = gfx::kMaxPixels * 4 + 64 * 1024;

inline constexpr unsigned kFirstEntry = 258;
inline constexpr unsigned kMinWidth = 9;
inline constexpr unsigned kMaxWidth = 12;

// Packs codes most significant bit first.
class BitWriter {
 public:
  void Put(unsigned code, unsigned width, std::vector<uint8_t>* out);
  // Fills up the last partial byte with zero bits.
  void Flush(std::vector<uint8_t>* out);

 private:
  uint32_t acc_ = 0;
  unsigned bits_ = 0;
};

// Streaming encoder: feed the file in pieces, then Finish.
class Encoder {
 public:
  Encoder();
  void Put(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  void Finish(std::vector<uint8_t>* out);

 private:
  static constexpr unsigned kSlots = 4099;
  static constexpr uint16_t kEmpty = 0xFFFF;
  struct Slot {
    uint16_t code;
    uint16_t prefix;
    uint8_t byte;
  };
  size_t FindSlot(unsigned prefix, uint8_t byte) const;
  void Clear();
  void Step(uint8_t b, std::vector<uint8_t>* out);

  std::array<Slot, kSlots> slots_;
  BitWriter bits_;
  uint64_t seen_ = 0;  // input bytes so far, up to 2
  unsigned prefix_ = 0;
  uint8_t pending_ = 0;
  unsigned next_ = kFirstEntry;
  unsigned width_ = kMinWidth;
};

// Receives the decoder's output, one string at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False ends the decoding with `failure()`.
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
  virtual rc::Code failure() const { return rc::kFileSystem; }
};

// Streaming decoder. It refuses what no encoder writes: a first code (of the
// stream or after a restart) that is not a byte, the codes 256 and 257, a code
// beyond the next free entry, and a stream that ends inside a code. Output
// beyond `limit` bytes gives kBufferTooSmall.
class Decoder {
 public:
  Decoder(size_t limit, ByteSink* sink);
  // kOk, or the first failure (which every later call returns again).
  rc::Code Put(std::span<const uint8_t> in);
  rc::Code Finish();
  uint64_t produced() const { return produced_; }

 private:
  static constexpr unsigned kEntries = 1u << kMaxWidth;
  rc::Code Take(unsigned code);

  ByteSink* sink_;
  size_t limit_;
  uint64_t produced_ = 0;
  rc::Code failed_ = rc::kOk;
  uint32_t acc_ = 0;
  unsigned bits_ = 0;
  bool started_ = false;
  unsigned prev_ = 0;
  unsigned next_ = kFirstEntry;
  unsigned width_ = kMinWidth;
  std::array<uint16_t, kEntries> prefix_{};
  std::array<uint8_t, kEntries> last_{};
  std::array<uint8_t, kEntries> first_{};
  std::array<uint8_t, kEntries> string_{};
};

// Whole buffers.
std::vector<uint8_t> Encode(std::span<const uint8_t> file);
// kOk, kInvalidData for a malformed stream, kBufferTooSmall beyond `limit`.
rc::Code Decode(std::span<const uint8_t> wib, size_t limit, std::vector<uint8_t>* out);

}  // namespace wib
