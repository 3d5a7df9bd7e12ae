/*
 * Turns byte strings into the texts and length-prefixed items the servers exchange, and back
 * again. A protected value is built from the inside out: JsonObject, then Pad80, then a cipher
 * outside this code, then Base64; reading runs the same steps in reverse. Decoders that can meet
 * malformed input answer nullopt, so a caller has to test the result before using it. The free
 * functions keep no state between calls, while LvReader carries a position from one Next to the
 * following one.
 */
#include "seal_wire.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace testbed::wire {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string Base64(const Bytes& data) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes behind the text; the returned count
  // leaves it out, so the resize drops it. 16 bytes need 4 * 6 + 1 = 25 and end as 24 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<Bytes> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // The alphabet is checked here because EVP_DecodeBlock skips blanks at both ends by itself.
  // Stopping before the padding also refuses a third '=': "====" counts two as padding and fails
  // on the first character.
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QQ==" decodes to 3
  // bytes, of which 3 - 2 = 1 is data.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string PercentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative
  // char would index outside kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string PercentUnescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A decoded byte is not scanned again, so "%252B" gives "%2B" and not "+".
    if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string B64Url(const Bytes& data) { return PercentEscape(Base64(data)); }

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // The bound is <= so that an empty last piece ends the loop normally; empty pieces are skipped.
  // "a=1&&b" gives a = "1" and b = "", since a name without '=' gets an empty value.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      std::string name = PercentUnescape(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : PercentUnescape(pair.substr(eq + 1), true);
      fields.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return fields;
}

std::string JsonObject(const std::map<std::string, std::string>& members) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means a member already follows the brace, so the comma goes between members
    // and not before the first.
    if (out.size() > 1) out.push_back(',');
    out += quote(name) + ":" + quote(value);
  }
  return out + "}";
}

std::optional<std::map<std::string, std::string>> ParseJsonObject(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
    return std::nullopt;
  std::map<std::string, std::string> members;
  for (const auto& name : root.getMemberNames()) {
    const Json::Value& v = root[name];
    // Numbers and booleans are taken over as text, true becoming "true"; null, arrays and nested
    // objects are dropped without failing the parse.
    if (v.isString() || v.isNumeric() || v.isBool()) members[name] = v.asString();
  }
  return members;
}

std::optional<Bytes> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Lv(const Bytes& value) {
  Bytes out;
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Inserting at the front puts the low byte last: 3000 is 0x0BB8, so the prefix becomes 82 0B
    // B8, while 200 becomes 81 C8.
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The cursor moves only when a whole item was read, so a broken item makes later calls fail too
// and AtEnd stays false. The reader holds a reference, so the bytes must outlive it.
std::optional<Bytes> LvReader::Next() {
  if (pos_ >= data_.size()) return std::nullopt;
  size_t p = pos_;
  size_t len = data_[p++];
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || data_.size() - p < n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | data_[p++];
  }
  // Comparing with the bytes left, rather than adding len to p, cannot overflow: 84 7F FF FF FF 00
  // announces 0x7FFFFFFF bytes with one left and is refused.
  if (data_.size() - p < len) return std::nullopt;
  Bytes value(data_.begin() + static_cast<std::ptrdiff_t>(p),
              data_.begin() + static_cast<std::ptrdiff_t>(p + len));
  pos_ = p + len;
  return value;
}

Bytes Pad80(const Bytes& data) {
  Bytes out = data;
  out.push_back(0x80);
  while (out.size() % 16 != 0) out.push_back(0x00);
  return out;
}

std::optional<Bytes> Unpad80(const Bytes& data) {
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  size_t end = data.size();
  // The marker is searched in the last block alone, since Pad80 adds 1 to 16 bytes. A last block
  // of zeros reaches the floor and fails.
  size_t floor = data.size() - 16;
  while (end > floor && data[end - 1] == 0x00) --end;
  if (end == floor || data[end - 1] != 0x80) return std::nullopt;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

Bytes Xor16(const Bytes& data, const Bytes& key16) {
  Bytes out = data;
  // An empty key returns the data unchanged, which also keeps the modulo below from dividing by
  // zero.
  if (key16.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= key16[i % key16.size()];
  return out;
}

std::optional<Bytes> Inflate(const Bytes& in, size_t max) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  Bytes out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  uint8_t chunk[16384];
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // Input used up with room left in the chunk means the stream was cut short; rc is still Z_OK
    // then, and the test after the loop turns that into nullopt.
    if (out.size() > max || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace testbed::wire
