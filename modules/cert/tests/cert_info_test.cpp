/*
 * Builds certificates in memory, parses them with CertInfo and compares each getter with the
 * values that went in. A CertShape describes the certificate, MakeCert signs and encodes it, and
 * Parse reads the bytes back. Sm2Shape and ExpectSm2Fields are a pair: a change to the first needs
 * the matching change in the second. Other cases cover RSA keys, mixed key and signer kinds,
 * failed parses, reuse of one object, and the free functions for encoded names and flat records.
 * Expected times depend on the time zone the fixture sets.
 */
#include "cert/cert_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cert_fixture.h"
#include "core/result_codes.h"

namespace {

using fixture::Bytes;
using fixture::CertShape;
using fixture::MakeCert;

// GBK bytes, used as input in a T61String and as the expected result of GetStringA.
const std::string kSealGbk = "\xB5\xE7\xD7\xD3\xD3\xA1\xD5\xC2";  // 电子印章
const std::string kUnitGbk = "\xB2\xE2\xCA\xD4\xB5\xA5\xCE\xBB";  // 测试单位
// The same text as kUnitGbk in UTF-8: the subject's O goes in with these bytes and is expected
// back from GetStringA in GBK.
const std::string kUnitUtf8 = "\xE6\xB5\x8B\xE8\xAF\x95\xE5\x8D\x95\xE4\xBD\x8D";

class CertInfoTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. POSIX counts offsets west of Greenwich, so CST-8
  // means UTC+8.
  static void SetUpTestSuite() {
    // Local time is China Standard Time here, with no tz database needed.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the changed TZ.
    tzset();
  }
};

// The richest certificate here: string types are mixed, the issuer has two CN entries, and the
// serial starts with a byte above 0x7F. ExpectSm2Fields holds the matching results.
CertShape Sm2Shape() {
  CertShape s;
  s.subjectKey = fixture::Sm2Key(0);
  s.issuerKey = fixture::Sm2Key(1);
  s.md = EVP_sm3();
  s.serialHex = "8F0102030405060708";
  s.subject = {{"CN", V_ASN1_T61STRING, kSealGbk}, {"O", V_ASN1_UTF8STRING, kUnitUtf8}};
  s.issuer = {{"C", V_ASN1_PRINTABLESTRING, "CN"},
              {"CN", V_ASN1_PRINTABLESTRING, "Seal CA"},
              {"serialNumber", V_ASN1_PRINTABLESTRING, "CA-0001"},
              {"CN", V_ASN1_PRINTABLESTRING, "second CN"}};
  s.extensions = {{"1.2.3.4", "hello"},
                  {"1.2.3.9", std::string("abc\0def", 7)},
                  {"1.2.3.12", "twelve"},
                  {"1.2.3.5", "\x0C\x03xyz"}};
  return s;
}

// Holds for certificates made from an unchanged Sm2Shape, whichever input form they were parsed
// from.
void ExpectSm2Fields(const CertInfo& c) {
  EXPECT_EQ(c.GetVersion(), CTriString("V3"));
  EXPECT_EQ(c.GetSubjectCN().GetStringA(), kSealGbk);
  EXPECT_EQ(c.GetSubjectCN().GetStringW(), L"电子印章");
  EXPECT_EQ(c.GetSubjectO().GetStringA(), kUnitGbk);
  // The first of the two CN entries is the one reported.
  EXPECT_EQ(c.GetIssuerCN(), CTriString("Seal CA"));
  EXPECT_EQ(c.GetIssuerCN2(), CTriString("Seal CA"));
  EXPECT_EQ(c.GetIssuerSerialNumber(), CTriString("CA-0001"));
  // DER integers are signed, so a first byte of 8F gets a 00 before it, and that byte shows in the
  // text.
  EXPECT_EQ(c.GetSerialNumber(), CTriString("008F0102030405060708"));
  EXPECT_EQ(c.GetSignatureAlgorithm().GetStringW(), L"SM2");
  // The fields run year, month, weekday, day, then the time. 29 February 2024 16:00 UTC plus 8
  // hours is Friday (5), 1 March, 00:00.
  EXPECT_EQ(c.GetNotBefore(), (SystemTime{2024, 3, 5, 1, 0, 0, 0, 0}));
  // 31 December 2055 23:59:59 UTC becomes Saturday (6), 1 January 2056, 07:59:59.
  EXPECT_EQ(c.GetNotAfter(), (SystemTime{2056, 1, 6, 1, 7, 59, 59, 0}));
  // The bit count is given for RSA keys only; an SM2 key reports 0 and its 64-byte point.
  EXPECT_EQ(c.GetPublicKeyBits(), 0);
  EXPECT_EQ(c.GetPublicKey(), ByteBuffer(fixture::Sm2Point(fixture::Sm2Key(0))));
  EXPECT_EQ(c.GetExt4(), CTriString("hello"));
  EXPECT_EQ(c.GetExt5(), CTriString("\x0C\x03xyz"));  // tag and length bytes stay
  // The seven bytes abc, zero, def end at the zero byte.
  EXPECT_EQ(c.GetExt9(), CTriString("abc"));
  for (const CTriString& e : {c.GetExt6(), c.GetExt7(), c.GetExt8()}) EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(c.GetExtension("1.2.3.12"), CTriString("twelve"));
  EXPECT_EQ(c.GetExtension(CTriString("1.2.3.4")), CTriString("hello"));
  EXPECT_TRUE(c.GetExtension("1.2.3.99").IsEmpty());
  EXPECT_TRUE(c.GetExtension(nullptr).IsEmpty());
}

// Each block parses into a fresh object, so no field can be left over from the form before it.
TEST_F(CertInfoTest, Sm2CertificateInEveryInputForm) {
  Bytes der = MakeCert(Sm2Shape());
  std::string pem = fixture::Pem(der);
  Bytes padded = der;
  padded.resize(der.size() + 300, 0xA5);  // a card file read longer than the DER
  {
    CertInfo c;
    ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
    ExpectSm2Fields(c);
  }
  {
    CertInfo c;
    // The length inside the DER decides where the certificate ends, so the 300 bytes after it are
    // ignored.
    ASSERT_EQ(c.Parse(padded.data(), unsigned(padded.size())), 0u);
    ExpectSm2Fields(c);
  }
  {
    // Not terminated: the length bounds the text.
    std::vector<char> text(pem.begin(), pem.end());
    CertInfo c;
    ASSERT_EQ(c.Parse(text.data(), unsigned(text.size())), 0u);
    ExpectSm2Fields(c);
  }
  {
    CertInfo c;
    ASSERT_EQ(c.Parse(ByteBuffer(der)), 0u);
    ExpectSm2Fields(c);
  }
}

TEST_F(CertInfoTest, Rsa2048Certificate) {
  CertShape s;
  s.subjectKey = fixture::RsaKey(0);
  s.issuerKey = fixture::RsaKey(1);
  s.md = EVP_sha256();
  s.serialHex = "1234";
  s.subject = {{"CN", V_ASN1_PRINTABLESTRING, "holder"}, {"O", V_ASN1_PRINTABLESTRING, "unit"}};
  s.issuer = {{"CN", V_ASN1_UTF8STRING, "RSA CA"}};
  Bytes der = MakeCert(s);
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  EXPECT_EQ(c.GetSignatureAlgorithm(), CTriString("RSA_SHA256RSA"));
  EXPECT_EQ(c.GetPublicKeyBits(), 2048);
  ByteBuffer key = c.GetPublicKey();
  // 256 modulus bytes plus 4 exponent bytes.
  ASSERT_EQ(key.GetLength(), 260);
  EXPECT_EQ(key, ByteBuffer(fixture::RsaBlob(fixture::RsaKey(0))));
  // The exponent 65537 follows the modulus with its least significant byte first.
  EXPECT_EQ(std::vector<uint8_t>(key.GetData() + 256, key.GetData() + 260),
            (std::vector<uint8_t>{1, 0, 1, 0}));
  // The first byte 12 is below 0x80, so no 00 is put before it.
  EXPECT_EQ(c.GetSerialNumber(), CTriString("1234"));
  EXPECT_TRUE(c.GetIssuerSerialNumber().IsEmpty());
  EXPECT_EQ(c.GetIssuerCN(), CTriString("RSA CA"));
  EXPECT_EQ(c.GetSubjectO(), CTriString("unit"));
  EXPECT_TRUE(c.GetExt4().IsEmpty());
}

TEST_F(CertInfoTest, SignatureAlgorithmNames) {
  struct Case {
    const EVP_MD* md;
    const wchar_t* name;
  } cases[] = {
      {EVP_sha1(), L"RSA_SHA1RSA"},
      {EVP_sha384(), L"RSA_SHA384RSA"},
      {EVP_sha512(), L"RSA_SHA512RSA"},
      {EVP_sha224(), L""},  // not in the table: no name, still parsed
  };
  for (const Case& k : cases) {
    CertShape s;
    // Self-signed with one key, so only the digest changes between cases.
    s.subjectKey = s.issuerKey = fixture::RsaKey(0);
    s.md = k.md;
    Bytes der = MakeCert(s);
    CertInfo c;
    ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u) << EVP_MD_get0_name(k.md);
    EXPECT_EQ(c.GetSignatureAlgorithm().GetStringW(), k.name) << EVP_MD_get0_name(k.md);
    EXPECT_EQ(c.GetPublicKeyBits(), 2048);
  }
}

// The algorithm name comes from the signer's key and digest, while the key bytes and bit count
// come from the subject's key. Crossing RSA and SM2 both ways shows that neither is derived from
// the other.
TEST_F(CertInfoTest, KeyFormFollowsTheKeyNotTheSigner) {
  CertShape rsaUnderSm2;
  rsaUnderSm2.subjectKey = fixture::RsaKey(0);
  rsaUnderSm2.issuerKey = fixture::Sm2Key(1);
  rsaUnderSm2.md = EVP_sm3();
  Bytes der = MakeCert(rsaUnderSm2);
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  EXPECT_EQ(c.GetSignatureAlgorithm(), CTriString("SM2"));
  EXPECT_EQ(c.GetPublicKeyBits(), 2048);
  EXPECT_EQ(c.GetPublicKey(), ByteBuffer(fixture::RsaBlob(fixture::RsaKey(0))));

  CertShape sm2UnderRsa;
  sm2UnderRsa.subjectKey = fixture::Sm2Key(0);
  sm2UnderRsa.issuerKey = fixture::RsaKey(1);
  sm2UnderRsa.md = EVP_sha256();
  der = MakeCert(sm2UnderRsa);
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  EXPECT_EQ(c.GetSignatureAlgorithm(), CTriString("RSA_SHA256RSA"));
  EXPECT_EQ(c.GetPublicKeyBits(), 0);
  EXPECT_EQ(c.GetPublicKey(), ByteBuffer(fixture::Sm2Point(fixture::Sm2Key(0))));

  // A key of neither kind cannot be given in either form.
  std::unique_ptr<EVP_PKEY, fixture::KeyFree> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The shape only borrows the P-256 key, so p256 has to outlive MakeCert.
  CertShape ec;
  ec.subjectKey = p256.get();
  ec.issuerKey = fixture::RsaKey(1);
  ec.md = EVP_sha256();
  der = MakeCert(ec);
  EXPECT_EQ(c.Parse(der.data(), unsigned(der.size())), rc::kCryptAsn1BadTag);
  EXPECT_EQ(c.GetSignatureAlgorithm(), CTriString("RSA_SHA256RSA"));  // read before the key
}

// 1500 bytes are cut to 999, and a value of exactly 999 bytes passes whole. The limit holds for
// the fixed getter and for the lookup by OID.
TEST_F(CertInfoTest, LongExtensionKeepsAtMost999Bytes) {
  CertShape s = Sm2Shape();
  s.extensions = {{"1.2.3.4", std::string(1500, 'A')}, {"1.2.3.6", std::string(999, 'B')}};
  Bytes der = MakeCert(s);
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  EXPECT_EQ(c.GetExt4().GetStringA(), std::string(999, 'A'));
  EXPECT_EQ(c.GetExt6().GetStringA(), std::string(999, 'B'));
  EXPECT_EQ(c.GetExtension("1.2.3.4").GetLength(), 999);
}

TEST_F(CertInfoTest, Version1) {
  CertShape s;
  // Version 0 is the DER default. No extensions are set, since they belong to V3.
  s.version = 0;
  s.subjectKey = s.issuerKey = fixture::Sm2Key(0);
  s.md = EVP_sm3();
  Bytes der = MakeCert(s);
  CertInfo c;
  ASSERT_EQ(c.Parse(der.data(), unsigned(der.size())), 0u);
  EXPECT_EQ(c.GetVersion(), CTriString("V1"));
}

TEST_F(CertInfoTest, FailuresAndWhatTheyKeep) {
  CertInfo c;
  // The null pointer is reported even though the length is not zero.
  EXPECT_EQ(c.Parse(static_cast<const unsigned char*>(nullptr), 10), rc::kCertNullInput);
  Bytes der = MakeCert(Sm2Shape());
  EXPECT_EQ(c.Parse(der.data(), 0), rc::kCertEmptyInput);
  const char garbage[] = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  // The length leaves out the terminator that sizeof counts.
  EXPECT_EQ(c.Parse(garbage, sizeof garbage - 1), rc::kCryptAsn1BadTag);
  // With the last byte gone, the outer DER length runs past the input.
  EXPECT_EQ(c.Parse(der.data(), unsigned(der.size() - 1)), rc::kCryptAsn1BadTag);
  EXPECT_EQ(c.Certificate(), nullptr);

  // An issuer text that is not GBK stops the parse after the subject fields.
  CertShape s = Sm2Shape();
  // FF cannot start a GBK character, so converting this issuer CN fails.
  s.issuer = {{"CN", V_ASN1_T61STRING, "\xFF\xFE"}};
  der = MakeCert(s);
  EXPECT_EQ(c.Parse(der.data(), unsigned(der.size())), rc::kSoftAlgorithm);
  // Fields read before the failure stay: the subject and the extensions. The issuer CN, serial
  // number and public key are still empty, so a caller must check the result code before using the
  // fields.
  EXPECT_EQ(c.GetSubjectCN().GetStringA(), kSealGbk);
  EXPECT_EQ(c.GetExt4(), CTriString("hello"));
  EXPECT_TRUE(c.GetIssuerCN().IsEmpty());
  EXPECT_TRUE(c.GetSerialNumber().IsEmpty());
  EXPECT_EQ(c.GetPublicKey().GetLength(), 0);
}

TEST_F(CertInfoTest, ReusedObjectShowsOnlyTheNewCertificate) {
  Bytes first = MakeCert(Sm2Shape());
  CertShape plain;
  plain.subjectKey = plain.issuerKey = fixture::RsaKey(0);
  plain.md = EVP_sha256();
  Bytes second = MakeCert(plain);
  CertInfo c;
  ASSERT_EQ(c.Parse(first.data(), unsigned(first.size())), 0u);
  ASSERT_EQ(c.Parse(second.data(), unsigned(second.size())), 0u);
  // The second certificate has no extensions and no issuer serialNumber, so a value here could
  // only come from the first.
  EXPECT_TRUE(c.GetExt4().IsEmpty());
  EXPECT_TRUE(c.GetExt9().IsEmpty());
  EXPECT_EQ(c.GetIssuerCN2(), CTriString("issuer"));
  EXPECT_TRUE(c.GetIssuerSerialNumber().IsEmpty());
  c.Clear();
  EXPECT_EQ(c.Certificate(), nullptr);
  EXPECT_TRUE(c.GetIssuerCN2().IsEmpty());
  EXPECT_EQ(c.GetNotAfter(), SystemTime{});
}

TEST_F(CertInfoTest, GetNameAttributeOnAnEncodedName) {
  X509_NAME* name = fixture::MakeName(
      {{"CN", V_ASN1_T61STRING, kSealGbk}, {"O", V_ASN1_BMPSTRING, std::string("\x6D\x4B\x8B\xD5", 4)}});
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  X509_NAME_free(name);
  ASSERT_GT(n, 0);
  CTriString out("kept");
  // A missing attribute is no error: the result is 0 and the output keeps its earlier text.
  EXPECT_EQ(GetNameAttribute(nullptr, der, unsigned(n), "2.5.4.5", out), 0u);
  EXPECT_EQ(out, CTriString("kept"));
  EXPECT_EQ(GetNameAttribute(nullptr, der, unsigned(n), "2.5.4.3", out), 0u);
  EXPECT_EQ(out.GetStringW(), L"电子印章");
  EXPECT_EQ(GetNameAttribute(nullptr, der, unsigned(n), "2.5.4.10", out), 0u);
  EXPECT_EQ(out.GetStringW(), L"测试");
  // Three bytes short, the name no longer decodes, even though the CN asked for comes first.
  EXPECT_EQ(GetNameAttribute(nullptr, der, unsigned(n - 3), "2.5.4.3", out), rc::kCryptAsn1BadTag);
  OPENSSL_free(der);
}

// The record holds its fields through pointers and has to be given back with FreeCertInfoRecord.
TEST_F(CertInfoTest, ParseCertToRecordCopiesTheFields) {
  Bytes der = MakeCert(Sm2Shape());
  CertInfoRecordW rec{};
  ASSERT_EQ(ParseCertToRecord(der.data(), unsigned(der.size()), &rec), 0u);
  EXPECT_STREQ(rec.version, L"V3");
  EXPECT_STREQ(rec.subjectCN, L"电子印章");
  EXPECT_STREQ(rec.issuerCN, L"Seal CA");
  EXPECT_STREQ(rec.serialNumber, L"008F0102030405060708");
  EXPECT_STREQ(rec.issuerSerialNumber, L"CA-0001");
  EXPECT_STREQ(rec.subjectO, L"测试单位");
  EXPECT_STREQ(rec.signatureAlgorithm, L"SM2");
  ASSERT_NE(rec.notBefore, nullptr);
  EXPECT_EQ(rec.notBefore->wYear, 2024);
  ASSERT_NE(rec.publicKeyBits, nullptr);
  EXPECT_EQ(*rec.publicKeyBits, 0);
  // Asserted first because the next line reads 64 bytes.
  ASSERT_EQ(rec.publicKeyLen, 64u);
  EXPECT_EQ(Bytes(rec.publicKey, rec.publicKey + 64), fixture::Sm2Point(fixture::Sm2Key(0)));
  FreeCertInfoRecord(&rec);
  // Freeing also resets the pointer, so the same record can be passed in again below.
  EXPECT_EQ(rec.version, nullptr);

  EXPECT_EQ(ParseCertToRecord(nullptr, 5, &rec), rc::kCertNullInput);
  EXPECT_EQ(ParseCertToRecord(der.data(), unsigned(der.size()), nullptr), rc::kCertNullInput);
  EXPECT_EQ(ParseCertToRecord(der.data(), 0, &rec), rc::kCertEmptyInput);
  // Ten bytes hold only the start of the DER.
  EXPECT_EQ(ParseCertToRecord(der.data(), 10, &rec), rc::kCryptAsn1BadTag);
  // The failed calls leave nothing in the record to free here.
  EXPECT_EQ(rec.version, nullptr);
}

}  // namespace
