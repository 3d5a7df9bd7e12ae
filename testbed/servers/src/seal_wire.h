// Wire encodings of the seal-key servers, written here from the protocol so
// the simulator never shares a codec with the client it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/bytes.h"

namespace testbed::wire {

std::string Base64(const Bytes& data);
// Strict: whole quads, '=' only at the end, no blanks.
std::optional<Bytes> FromBase64(std::string_view text);

// Everything but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string PercentEscape(std::string_view text);
// %XX becomes its byte; a '%' not followed by two hex digits stays.
std::string PercentUnescape(std::string_view text, bool plusIsBlank = false);
// Base64, then percent-escaped.
std::string B64Url(const Bytes& data);

// name=value&... with the values form-decoded; the first of a repeated name
// wins.
std::map<std::string, std::string> ParseForm(std::string_view body);

// One JSON object of string members: sorted by name, no blanks, the bytes of
// each value kept (only '"', '\\' and control characters are escaped).
std::string JsonObject(const std::map<std::string, std::string>& members);
// The string members of a JSON object; nullopt when the text is not one.
// Trailing bytes after the object are allowed (padded cleartexts).
std::optional<std::map<std::string, std::string>> ParseJsonObject(std::string_view text);

std::optional<Bytes> FromHex(std::string_view text);
std::string ToText(const Bytes& b);
Bytes ToBytes(std::string_view s);

// A BER length (short form or 0x81..0x84) in front of the value.
Bytes Lv(const Bytes& value);
// Reads LV items through a checked cursor.
class LvReader {
 public:
  explicit LvReader(const Bytes& data) : data_(data) {}
  std::optional<Bytes> Next();
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  const Bytes& data_;
  size_t pos_ = 0;
};

// 80 then zeros up to a whole block (always at least one byte), and back.
Bytes Pad80(const Bytes& data);
std::optional<Bytes> Unpad80(const Bytes& data);

Bytes Xor16(const Bytes& data, const Bytes& key16);

// A zlib stream inflated whole; nullopt when it is broken, cut short or
// would pass `max` bytes.
std::optional<Bytes> Inflate(const Bytes& in, size_t max);

}  // namespace testbed::wire
