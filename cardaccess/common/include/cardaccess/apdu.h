// Card commands: `ApduCommand` with its framing `ApduFormat`, and the
// `ChunkCursor` that cuts long data into command-sized pieces.
#pragma once

#include <cstdint>

#include "cardaccess/reader.h"
#include "core/result_codes.h"
#include "util/byte_buffer.h"

namespace cardaccess {

struct ApduFormat {
  uint32_t responseCapacity = 255;
  uint32_t headerOffset = 0;  // bytes before CLA in the encoded command
  uint32_t lengthWidth = 1;   // bytes of Lc and of Le
  CReader* reader = nullptr;  // tells the active protocol
};

struct ApduCommand {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  int32_t lc = -1;  // -1: no data field
  int32_t le = -1;  // -1: no Le field
  const ApduFormat* format = nullptr;
  ByteBuffer encoded;
  ByteBuffer data;
  // Capacity before a transmission, the data received after it.
  ByteBuffer response;
  uint32_t responseLength = 0;
  uint32_t statusWord = 0;

  // Replaces the data field with a copy of `bytes` (the buffers wipe what
  // they held when replaced or destroyed).
  void SetData(const void* bytes, uint32_t length);
};

// Encodes the command and prepares its response buffer. Under T=0 a command
// with data carries no Le (its answer comes by GET RESPONSE). Lc and Le must
// fit the length field (Le may be its maximum + 1, sent as 0): 0xE0170006.
rc::Code BuildApdu(ApduCommand& command);

enum class ChunkPosition : uint32_t { kOnly = 0, kFirst = 1, kMiddle = 2, kLast = 3 };
// The only or last chunk: the one that ends the data.
inline bool EndsData(ChunkPosition p) { return p == ChunkPosition::kOnly || p == ChunkPosition::kLast; }

class ChunkCursor {
 public:
  ChunkCursor(uint32_t total, uint32_t chunkMaximum, uint32_t fixedChunk = 0)
      : total_(total), max_(chunkMaximum), fixed_(fixedChunk) {}

  // Never reaches past the total, whatever the fixed length.
  uint32_t CurrentLength() const;
  ChunkPosition Position() const;
  void Advance();
  // The loop ends when the offset reaches the total (or no chunk can advance it).
  bool Done() const { return offset_ >= total_ || CurrentLength() == 0; }
  uint32_t Offset() const { return offset_; }
  uint32_t Total() const { return total_; }

 private:
  uint32_t total_;
  uint32_t max_;
  uint32_t fixed_;
  uint32_t offset_ = 0;
};

}  // namespace cardaccess
