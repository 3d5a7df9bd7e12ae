/*
 * Feeds arbitrary bytes to the Base64, hex and UTF-8 decoders and encodes the decoded Base64
 * again.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CTriString t(text);
  ByteBuffer b = Base64DecodeString(t);
  (void)Base64EncodeBuffer(b);
  (void)HexStringToBytes(t);
  (void)Utf8ToWide(text);
  // Starts at 0, as the call below gets no output buffer.
  unsigned len = 0;
  (void)Base64Decode(text.c_str(), nullptr, &len, 1);
  return 0;
}
