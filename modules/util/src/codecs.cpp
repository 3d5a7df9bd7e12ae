/*
 * Converts between bytes and Base64 or hex text, and between UTF-8 and wide text. The pointer
 * functions for Base64 and hex check their arguments, return result codes and report the size
 * needed through outLen, so a call with a null out is a size query. The ByteBuffer and CTriString
 * wrappers call them twice, first for the size and then for the data, and turn failure into an
 * empty result. Base64 runs through an OpenSSL BIO chain, while hex and UTF-8 are handled by hand;
 * malformed UTF-8 becomes U+FFFD rather than an error.
 */
#include "util/codecs.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/out_buffer.h"
#include "core/result_codes.h"

namespace {

// BIO_free_all releases the filter and the memory BIO behind it, so one pointer owns the whole
// chain.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool EncodeBase64(const void* data, int len, int lineBreaks, std::string* text) {
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return false;
  }
  BioPtr chain(BIO_push(b64, mem));
  if (lineBreaks == 0) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  // Base64 works in groups of three bytes, so the flush is what writes out the last partial group
  // and its padding; without it the text could end short.
  if (BIO_write(chain.get(), data, len) != len || BIO_flush(chain.get()) != 1) return false;
  BUF_MEM* buf = nullptr;
  BIO_get_mem_ptr(mem, &buf);
  if (buf == nullptr) return false;
  // The memory still belongs to mem, so it is copied before chain frees it on return.
  text->assign(buf->data, buf->length);
  return true;
}

// Decoded bytes, or -1 when the filter cannot read the text.
int DecodeBase64(const char* text, int lineBreaks, std::vector<unsigned char>* out) {
  size_t n = std::strlen(text);
  if (n == 0) {
    out->clear();
    return 0;
  }
  if (n > 0x7FFFFFFF) return -1;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new_mem_buf(text, static_cast<int>(n));
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return -1;
  }
  BioPtr chain(BIO_push(b64, mem));
  if (lineBreaks == 0) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  out->assign(n, 0);
  int total = 0;
  // BIO_read may deliver the data in pieces, so it is repeated until it gives 0 or the buffer is
  // full.
  for (;;) {
    int r = BIO_read(chain.get(), out->data() + total, static_cast<int>(n) - total);
    if (r < 0) return -1;
    if (r == 0) break;
    total += r;
    if (total >= static_cast<int>(n)) break;
  }
  // Text that is not empty but yields nothing is not base64.
  if (total == 0) return -1;
  out->resize(static_cast<size_t>(total));
  return total;
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so they are written as
  // U+FFFD, the bytes EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+5370 splits into 5, 0x0D and 0x30 and so becomes E5 8D B0.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::wstring DecodeUtf8(const unsigned char* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // min is the smallest value that needs this length, so a longer form of a smaller one is
      // refused: E0 80 80 gives 0, below 0x800.
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    size_t k = 1;
    if (len != 0) {
      // Stops at the first byte that is not 10xxxxxx or at the end of the input, leaving k as the
      // number of bytes that belong to the sequence.
      for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (len == 0 || k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Only the bytes taken so far are skipped, so E5 41 gives U+FFFD and then 'A', and a cut-off
      // E5 8D gives a single U+FFFD.
      i += len == 0 ? 1 : k;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

}  // namespace

uint32_t Base64Encode(const void* data, int len, char* out, unsigned* outLen, int lineBreaks) {
  if (data == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (len <= 0) return rc::kBadLength;
  std::string text;
  if (!EncodeBase64(data, len, lineBreaks, &text)) return rc::kBase64;
  return outbuf::PutText(text.data(), text.size(), out, outLen);
}

uint32_t Base64Decode(const char* text, unsigned char* out, unsigned* outLen, int lineBreaks) {
  if (text == nullptr || outLen == nullptr) return rc::kInvalidParam;
  std::vector<unsigned char> bytes;
  int n = DecodeBase64(text, lineBreaks, &bytes);
  if (n < 0) return rc::kBase64;
  rc::Code r = outbuf::Put(bytes.data(), bytes.size(), out, outLen);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return r;
}

uint32_t BytesToHex(const unsigned char* data, unsigned len, char* out, unsigned* outLen) {
  if (data == nullptr || outLen == nullptr) return rc::kInvalidParam;
  if (len == 0) return rc::kBadLength;
  // The largest len let through is 0x7FFFFFFF, for which 2 * len + 1 is 0xFFFFFFFF and still fits
  // in unsigned.
  if (len > (0xFFFFFFFEu / 2)) return rc::kBadLength;
  unsigned needed = 2 * len + 1;
  if (out == nullptr) {
    *outLen = needed;
    return rc::kOk;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return rc::kBufferTooSmall;
  }
  *outLen = needed;
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * len] = '\0';
  return rc::kOk;
}

uint32_t HexToBytes(const char* text, unsigned char* out, unsigned* outLen) {
  if (text == nullptr || outLen == nullptr) return rc::kInvalidParam;
  size_t n = std::strlen(text);
  if (n / 2 > 0xFFFFFFFFu) return rc::kBadLength;
  unsigned needed = static_cast<unsigned>(n / 2);
  // Odd or empty text fails before out is looked at, yet outLen is still set: "abc" reports 1.
  if (n == 0 || n % 2 != 0) {
    *outLen = needed;
    return rc::kBadLength;
  }
  // A size query reads no digits, so "G0" gives kOk here and fails only once out is supplied.
  if (out == nullptr) {
    *outLen = needed;
    return rc::kOk;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return rc::kBufferTooSmall;
  }
  *outLen = needed;
  for (unsigned i = 0; i < needed; ++i) {
    // The high nibble is stored before the low one is looked at, so a bad
    // second character leaves it behind.
    int hi = HexNibble(text[2 * i]);
    if (hi < 0) return rc::kSoftAlgorithm;
    out[i] = static_cast<unsigned char>(hi << 4);
    int lo = HexNibble(text[2 * i + 1]);
    if (lo < 0) return rc::kSoftAlgorithm;
    out[i] |= static_cast<unsigned char>(lo);
  }
  return rc::kOk;
}

CTriString Base64EncodeBuffer(const ByteBuffer& data, int lineBreaks) {
  unsigned size = 0;
  if (Base64Encode(data.GetData(), data.GetLength(), nullptr, &size, lineBreaks) != rc::kOk || size == 0)
    return CTriString();
  std::string text(size, '\0');
  if (Base64Encode(data.GetData(), data.GetLength(), text.data(), &size, lineBreaks) != rc::kOk)
    return CTriString();
  // size counts the terminator, which must not become part of the string.
  text.resize(size - 1);
  return CTriString(text);
}

ByteBuffer Base64DecodeString(const CTriString& text, int lineBreaks) {
  unsigned size = 0;
  // Decodes the whole text once just to learn the size; the second call below repeats the work.
  if (Base64Decode(text.GetA(), nullptr, &size, lineBreaks) != rc::kOk || size == 0) return ByteBuffer();
  ByteBuffer out(static_cast<int>(size));
  if (Base64Decode(text.GetA(), out.GetData(), &size, lineBreaks) != rc::kOk) return ByteBuffer();
  return out;
}

CTriString BytesToHexString(const ByteBuffer& data) {
  unsigned size = 0;
  if (BytesToHex(data.GetData(), static_cast<unsigned>(data.GetLength()), nullptr, &size) != rc::kOk)
    return CTriString();
  std::string text(size, '\0');
  if (BytesToHex(data.GetData(), static_cast<unsigned>(data.GetLength()), text.data(), &size) != rc::kOk)
    return CTriString();
  text.resize(size - 1);
  return CTriString(text);
}

ByteBuffer HexStringToBytes(const CTriString& text) {
  unsigned size = 0;
  if (HexToBytes(text.GetA(), nullptr, &size) != rc::kOk || size == 0) return ByteBuffer();
  ByteBuffer out(static_cast<int>(size));
  if (HexToBytes(text.GetA(), out.GetData(), &size) != rc::kOk) return ByteBuffer();
  return out;
}

// Checks the alphabet only, not the length or where '=' stands: "ab=c" gives 1. Blanks and line
// feeds give 0, so text encoded with line breaks is turned down.
int IsBase64Text(const CTriString& text) {
  const std::string& s = text.GetStringA();
  if (s.empty()) return 0;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return 0;
  }
  return 1;
}

std::wstring Utf8ToWide(const char* text) {
  if (text == nullptr) return {};
  return DecodeUtf8(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

std::wstring Utf8ToWide(const std::string& text) {
  // Takes the length from the string, so an embedded NUL is decoded as a character, while the
  // pointer version stops there.
  return DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Each wchar_t is taken as a whole code point, so a surrogate pair comes out as two U+FFFD.
  for (wchar_t w : text) AppendUtf8(&out, static_cast<uint32_t>(w));
  return out;
}

std::string WideToUtf8(const wchar_t* text) {
  return text != nullptr ? WideToUtf8(std::wstring(text)) : std::string();
}
