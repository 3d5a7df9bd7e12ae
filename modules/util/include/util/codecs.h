// Base64 (no line breaks unless asked), upper-case hex and UTF-8 <-> wide.
// The raw forms follow the output-buffer rule and return result codes; the
// wrapper forms give an empty result on any failure.
#pragma once

#include <cstdint>
#include <string>

#include "util/byte_buffer.h"
#include "util/tri_string.h"

// Required size counts the terminator.
uint32_t Base64Encode(const void* data, int len, char* out, unsigned* outLen, int lineBreaks);
// *outLen is the decoded length in every case; the size query decodes too.
uint32_t Base64Decode(const char* text, unsigned char* out, unsigned* outLen, int lineBreaks);
// Forms of the seal-key API's build, which never breaks lines.
inline uint32_t Base64Encode(const void* data, int len, char* out, unsigned* outLen) {
  return Base64Encode(data, len, out, outLen, 0);
}
inline uint32_t Base64Decode(const char* text, unsigned char* out, unsigned* outLen) {
  return Base64Decode(text, out, outLen, 0);
}

uint32_t BytesToHex(const unsigned char* data, unsigned len, char* out, unsigned* outLen);
// *outLen = strlen(text) / 2 in every case; bytes before a non-hex
// character are already written when 0xE0170028 is returned.
uint32_t HexToBytes(const char* text, unsigned char* out, unsigned* outLen);

CTriString Base64EncodeBuffer(const ByteBuffer& data, int lineBreaks = 0);
ByteBuffer Base64DecodeString(const CTriString& text, int lineBreaks = 0);
CTriString BytesToHexString(const ByteBuffer& data);
ByteBuffer HexStringToBytes(const CTriString& text);
// 1 when non-empty and every character is in the base64 alphabet or '='.
int IsBase64Text(const CTriString& text);

// Invalid UTF-8 and code points outside Unicode become U+FFFD.
std::wstring Utf8ToWide(const char* text);
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
