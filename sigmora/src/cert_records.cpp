/*
 * Decodes a carrier certificate into fixed-size text and byte slots, and builds from that result
 * the part of a signature record that gets signed. FillCertInfo comes first, because the signer
 * name, the certificate bytes and the public key used later are read from its output.
 * GetSignResInfo or GetSignResInfoForDigest then fills the signed part, differing only in where
 * the digest comes from, and HashSignInfo hashes the finished part into the value for SM2. Nothing
 * is kept between calls.
 */
#include "cert_records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cert/cert_info.h"
#include "compat/text.h"
#include "core/out_buffer.h"
#include "errtext/error_text.h"
#include "frame.h"
#include "seal_data.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"
#include "util/codecs.h"

namespace sigmora {

namespace {

template <size_t N>
void CopyText(const std::string& text, char (&slot)[N]) {
  CopyGbkText(text, std::span<char>(slot, N));
}

template <size_t N>
void CopyText(const CTriString& text, char (&slot)[N]) {
  CopyText(std::string(text.GetA()), slot);
}

// Numbers carry no leading zeros: hour 9, minute 7, second 0 give "9:7:0".
std::string TimeText(const SystemTime& t, const char* tail) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d:%d%s", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, tail);
  return buf;
}

// The words of the subject organisation, split at white space (each at most
// `most` characters).
std::vector<std::string> Words(const char* text, size_t most) {
  std::vector<std::string> words;
  const char* p = text;
  while (*p != '\0') {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    std::string w;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) {
      // Characters past the limit are dropped but still consumed, so the rest of a long word does
      // not turn up as a further word.
      if (w.size() < most) w.push_back(*p);
      ++p;
    }
    words.push_back(w);
  }
  return words;
}

// Where each of the extensions 1.2.3.4 .. 1.2.3.12 goes.
enum class Slot { kNone, kText1, kText2, kText3, kText4, kText5, kText6, kText7, kText8, kText9, kBytes };

constexpr Slot kType50Choice0[9] = {Slot::kText1, Slot::kText2, Slot::kText3, Slot::kText4, Slot::kBytes,
                                    Slot::kText6, Slot::kText7, Slot::kText8, Slot::kText9};
constexpr Slot kType50Choice1[9] = {Slot::kText1, Slot::kText2, Slot::kText3, Slot::kText4, Slot::kText6,
                                    Slot::kText7, Slot::kText8, Slot::kText9, Slot::kNone};
constexpr Slot kOtherChoice0[9] = {Slot::kText1, Slot::kText2, Slot::kText3, Slot::kText4, Slot::kText5,
                                   Slot::kBytes, Slot::kNone,  Slot::kNone,  Slot::kNone};
constexpr Slot kOtherChoice1[9] = {Slot::kText1, Slot::kText2, Slot::kText3, Slot::kText4, Slot::kText5,
                                   Slot::kNone,  Slot::kNone,  Slot::kNone,  Slot::kNone};

void FillExtension(Slot slot, const std::string& text, CertInfoResult* out) {
  switch (slot) {
    case Slot::kNone:
      return;
    case Slot::kText1:
      return CopyText(text, out->extText1);
    case Slot::kText2:
      return CopyText(text, out->extText2);
    case Slot::kText3:
      return CopyText(text, out->extText3);
    case Slot::kText4:
      return CopyText(text, out->extText4);
    case Slot::kText5:
      return CopyText(text, out->extText5);
    case Slot::kText6:
      return CopyText(text, out->extText6);
    case Slot::kText7:
      return CopyText(text, out->extText7);
    case Slot::kText8:
      return CopyText(text, out->extText8);
    case Slot::kText9:
      return CopyText(text, out->extText9);
    case Slot::kBytes: {
      std::vector<uint8_t> bytes(text.size() / 2 + 1);
      unsigned n = static_cast<unsigned>(bytes.size());
      // A failed decoding leaves the slot zero; a longer value keeps its first 32 bytes.
      if (HexToBytes(text.c_str(), bytes.data(), &n) != rc::kOk) return;
      std::memcpy(out->extBytes, bytes.data(), std::min<size_t>(n, sizeof out->extBytes));
      return;
    }
  }
}

void FillSignerPart(const CertInfoResult& signer, SignResInfo* out) {
  out->kind = 1;
  const std::vector<std::string> words = Words(signer.subjectO, 19);
  const std::string second = words.size() > 1 ? words[1] : std::string();
  const std::string name =
      compat::GbkToUtf8(std::string(signer.subjectCN, strnlen(signer.subjectCN, sizeof signer.subjectCN)));
  // Cut to the slot between UTF-8 characters.
  std::string text = second + " " + name;
  if (text.size() > sizeof out->signer - 1) {
    // Byte n is the first one cut off. While it is a continuation byte (10xxxxxx) the cut moves
    // back to the character's lead byte, so a three-byte character at 198 to 200 goes whole and
    // 198 bytes remain.
    size_t n = sizeof out->signer - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  // The terminator is copied too, but the slot's bytes behind it keep what the record held, and
  // they belong to the signed part.
  std::memcpy(out->signer, text.c_str(), text.size() + 1);
}

void FillTail(const CertInfoResult& signer, const char* text, SignResInfo* out) {
  if (text != nullptr) CopyText(std::string(text), out->text);
  const size_t certLength = std::min<size_t>(signer.derLength, sizeof signer.der);
  std::memcpy(out->certificate, signer.der, certLength);
  static constexpr char kAlgorithm[] = "sm2WithSm3";
  std::memcpy(out->algorithm, kAlgorithm, sizeof kAlgorithm);
}

}  // namespace

rc::Code FillCertInfo(const uint8_t* der, size_t length, int choice, CertInfoResult* out) {
  if (der == nullptr || out == nullptr) return rc::kInvalidParam;
  if (length == 0) return rc::kBadLength;
  // The checks above leave `out` untouched; from here on a failure leaves it zeroed except for
  // kind.
  std::memset(out, 0, sizeof *out);
  out->kind = 1;
  // The input may be longer than the certificate: the length in the DER header decides, and only
  // that many bytes are parsed and kept.
  const size_t derLength = DerTotalLength(der, length);
  if (derLength == 0 || derLength > sizeof out->der || derLength > length) return rc::kInvalidData;
  CertInfo info;
  if (const uint32_t r = info.Parse(der, static_cast<unsigned>(derLength)); r != rc::kOk) return r;
  std::memcpy(out->der, der, derLength);
  out->derLength = static_cast<uint32_t>(derLength);
  CopyText(info.GetVersion(), out->version);
  CopyText(info.GetSubjectCN(), out->subjectCN);
  CopyText(info.GetSubjectO(), out->subjectO);
  CopyText(info.GetIssuerCN(), out->issuerCN);
  CopyText(info.GetSerialNumber(), out->serialNumber);
  CopyText(info.GetSignatureAlgorithm(), out->signatureAlgorithm);
  CopyText(TimeText(info.GetNotBefore(), ""), out->notBefore);
  CopyText(TimeText(info.GetNotAfter(), " "), out->notAfter);
  const ByteBuffer key = info.GetPublicKey();
  std::memcpy(out->publicKey, key.GetData(), std::min<size_t>(static_cast<size_t>(key.GetLength()), 64));

  // Read from the slot filled above, so the subject organisation must be copied before this. A
  // first word of "50" selects the type-50 columns; no word at all selects the others.
  const std::vector<std::string> words = Words(out->subjectO, 9);
  const bool type50 = !words.empty() && std::atoi(words[0].c_str()) == 50;
  const Slot* column = nullptr;
  if (choice == 0) column = type50 ? kType50Choice0 : kOtherChoice0;
  if (choice == 1) column = type50 ? kType50Choice1 : kOtherChoice1;
  // Any other `choice` still succeeds, with the extension slots left empty.
  if (column == nullptr) return rc::kOk;
  for (int i = 0; i < 9; ++i) {
    if (column[i] == Slot::kNone) continue;
    const std::string oid = "1.2.3." + std::to_string(4 + i);
    FillExtension(column[i], info.GetExtension(oid.c_str()).GetA(), out);
  }
  return rc::kOk;
}

rc::Code GetSignResInfo(const uint8_t* data, size_t length, const CertInfoResult& signer, const char* text,
                        SignResInfo* out) {
  FillSignerPart(signer, out);
  unsigned digestLength = sizeof out->digest;
  const rc::Code r =
      CTriAlg::HashCalc(CTriAlg::kHashSm3, data, static_cast<unsigned>(length), out->digest, &digestLength);
  if (r != rc::kOk) return SIG_LOGGED("GetSignResInfo", r);
  FillTail(signer, text, out);
  return rc::kOk;
}

rc::Code GetSignResInfoForDigest(const uint8_t* digest, const CertInfoResult& signer, const char* text,
                                 SignResInfo* out) {
  FillSignerPart(signer, out);
  std::memcpy(out->digest, digest, sizeof out->digest);
  FillTail(signer, text, out);
  return rc::kOk;
}

rc::Code HashSignInfo(const SignResInfo& record, const CertInfoResult& signer, uint8_t* e,
                      unsigned* eLength) {
  bool write = false;
  // A kOk with `write` still false ends the call here with nothing hashed.
  if (const rc::Code r = outbuf::Reserve(32, e, eLength, &write); r != rc::kOk || !write)
    return r == rc::kOk ? r : SIG_LOGGED("HashSignInfo", r);
  // The common name serves as the SM2 user ID, so signing and verifying must both feed the same
  // UTF-8 bytes; strnlen stays within the slot if it has no terminator.
  const std::string id =
      compat::GbkToUtf8(std::string(signer.subjectCN, strnlen(signer.subjectCN, sizeof signer.subjectCN)));
  uint8_t message[32 + kSignedPartBytes];
  if (Sm2ComputeZ(reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned>(id.size()),
                  signer.publicKey, message) != 1)
    return SIG_LOGGED("HashSignInfo", rc::kSoftAlgorithm);
  // The 32 bytes of Z are followed by the 2,004 bytes up to `signature`, 2,036 in all. The
  // signature and the fields behind it do not enter, so they can be filled in later without
  // changing e.
  std::memcpy(message + 32, &record, kSignedPartBytes);
  unsigned n = 32;
  return SIG_LOGGED("HashSignInfo", CTriAlg::HashCalc(CTriAlg::kHashSm3, message, sizeof message, e, &n));
}

}  // namespace sigmora
