/*
 * Converts between byte strings and hex text through OpenSSL, and joins and erases byte buffers.
 * Parsing filters the text first, so OpenSSL sees only an even run of digits.
 */
#include <openssl/crypto.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "testbed/bytes.h"

namespace testbed {

Bytes HexBytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex text");
    compact.push_back(c);
  }
  if (compact.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  Bytes out(compact.size() / 2);
  size_t len = 0;
  // Empty text skips the call and gives empty bytes.
  if (!out.empty() && OPENSSL_hexstr2buf_ex(out.data(), out.size(), &len, compact.c_str(), '\0') != 1) {
    throw std::invalid_argument("not hex text");
  }
  out.resize(len);
  return out;
}

std::string HexText(const Bytes& data) {
  if (data.empty()) return {};
  // OpenSSL also writes a terminating zero: 2 bytes need 4 digits plus 1, and the resize below
  // drops the extra one.
  std::string out(data.size() * 2 + 1, '\0');
  size_t len = 0;
  if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, data.data(), data.size(), '\0') != 1) {
    throw std::runtime_error("hex conversion failed");
  }
  out.resize(data.size() * 2);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Wipe(Bytes& secret) {
  // Cleansing must come before clear(), which only sets the size to 0 and leaves the old bytes in
  // memory.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace testbed
