// The decoded certificate record and the signed part of a signature record,
// over certificates made here with OpenSSL; OpenSSL's SM2 with the
// distinguishing id is the oracle for the digest.
#include "cert_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cert_fixture.h"
#include "kwapi_test_text.h"
#include "sm2_oracle.h"

namespace {

using fixture::Bytes;
using fixture::CertShape;
using kwtest::Gbk;

// Two characters of three UTF-8 bytes each, six bytes in all; the name-cutting test below counts
// on that width.
const std::string kNameUtf8 = "\xE7\x94\xB2\xE4\xB9\x99";  // 甲乙

class CertRecords : public ::testing::Test {
 protected:
  // POSIX TZ offsets count westwards, so "CST-8" means eight hours ahead of UTC. The expected
  // validity texts are local time: an end at 23:59:59 UTC on 31 December 2055 reads as 2056/1/1
  // 7:59:59.
  static void SetUpTestSuite() {
    // Local time is China Standard Time here, with no tz database needed.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Key 1 signs a certificate for key 0. The organisation is the parameter because its leading
  // "50" or "51" selects the extension mapping that the tests compare.
  static CertShape Shape(const std::string& organisation) {
    CertShape s;
    s.subjectKey = fixture::Sm2Key(0);
    s.issuerKey = fixture::Sm2Key(1);
    s.md = EVP_sm3();
    s.subject = {{"CN", V_ASN1_UTF8STRING, kNameUtf8}, {"O", V_ASN1_UTF8STRING, organisation}};
    s.issuer = {{"CN", V_ASN1_UTF8STRING, "Seal Test CA"}};
    for (int i = 4; i <= 12; ++i)
      s.extensions.push_back({"1.2.3." + std::to_string(i), "e" + std::to_string(i)});
    s.extensions[4].value = "0102AB";  // 1.2.3.8
    s.extensions[5].value = "0C0D";    // 1.2.3.9
    return s;
  }
  uint32_t Fill(const Bytes& der, int choice) {
    return sigmora::FillCertInfo(der.data(), der.size(), choice, rec_.get());
  }
  // One record serves several Fill calls within a test, so a fill must also clear what the one
  // before it left behind.
  std::unique_ptr<CertInfoResult> rec_ = std::make_unique<CertInfoResult>();
};

// Choices 0, 1 and 2 run over the same certificate, so differences between the three results come
// from the extension mapping alone.
TEST_F(CertRecords, FieldsOfATypeFiftyCertificateForBothChoices) {
  const Bytes der = fixture::MakeCert(Shape("50 unit"));
  ASSERT_EQ(Fill(der, 0), 0u);
  EXPECT_EQ(rec_->kind, 1u);
  EXPECT_EQ(rec_->derLength, der.size());
  EXPECT_EQ(Bytes(rec_->der, rec_->der + der.size()), der);
  EXPECT_STREQ(rec_->version, "V3");
  EXPECT_EQ(std::string(rec_->subjectCN), Gbk("甲乙"));
  EXPECT_STREQ(rec_->subjectO, "50 unit");
  EXPECT_STREQ(rec_->issuerCN, "Seal Test CA");
  EXPECT_STREQ(rec_->signatureAlgorithm, "SM2");
  EXPECT_STREQ(rec_->notBefore, "2024/3/1 0:0:0");
  EXPECT_STREQ(rec_->notAfter, "2056/1/1 7:59:59 ");
  EXPECT_EQ(Bytes(rec_->publicKey, rec_->publicKey + 64), sigtest::PublicXY(fixture::Sm2Key(0)));
  EXPECT_STREQ(rec_->extText1, "e4");
  EXPECT_STREQ(rec_->extText4, "e7");
  // The six hex digits "0102AB" become three bytes; the fourth byte compared shows that the rest
  // of the slot is zero.
  EXPECT_EQ(Bytes(rec_->extBytes, rec_->extBytes + 4), (Bytes{0x01, 0x02, 0xAB, 0x00}));
  EXPECT_STREQ(rec_->extText6, "0C");  // 1.2.3.9, cut to its 3-byte slot
  EXPECT_STREQ(rec_->extText7, "e10");
  EXPECT_STREQ(rec_->extText9, "e12");
  EXPECT_STREQ(rec_->extText5, "");

  ASSERT_EQ(Fill(der, 1), 0u);
  // The fill with choice 0 put 01 02 AB here, so a zero now proves that the refill cleared it.
  EXPECT_EQ(rec_->extBytes[0], 0);
  // The slot holds two characters and a terminator, which leaves "01" of "0102AB".
  EXPECT_STREQ(rec_->extText6, "01");  // 1.2.3.8
  EXPECT_STREQ(rec_->extText9, "e11");

  ASSERT_EQ(Fill(der, 2), 0u);  // no extension at all
  EXPECT_STREQ(rec_->extText1, "");
  EXPECT_STREQ(rec_->subjectO, "50 unit");
}

TEST_F(CertRecords, OtherTypesFillTextsOneToFive) {
  const Bytes der = fixture::MakeCert(Shape("51 unit"));
  ASSERT_EQ(Fill(der, 1), 0u);
  EXPECT_STREQ(rec_->extText5, "0102AB");
  EXPECT_STREQ(rec_->extText6, "");
  EXPECT_EQ(rec_->extBytes[0], 0);
  ASSERT_EQ(Fill(der, 0), 0u);
  EXPECT_EQ(Bytes(rec_->extBytes, rec_->extBytes + 3), (Bytes{0x0C, 0x0D, 0x00}));
  // A text longer than its slot is cut to it.
  CertShape s = Shape("51 unit");
  // 300 characters against a 128-byte slot leave 127 and the terminator.
  s.extensions[0].value = std::string(300, 'x');
  ASSERT_EQ(Fill(fixture::MakeCert(s), 0), 0u);
  EXPECT_EQ(std::string(rec_->extText1), std::string(127, 'x'));
}

TEST_F(CertRecords, LengthsOutsideTheSlotOrTheInputAreRefused) {
  const Bytes der = fixture::MakeCert(Shape("50 unit"));
  CertShape big = Shape("50 unit");
  // The 1,400-character extension pushes the whole certificate past the 1,500-byte slot; the
  // assertion on its size keeps this true if the fixture changes.
  big.extensions[0].value = std::string(1400, 'x');
  const Bytes tooBig = fixture::MakeCert(big);
  ASSERT_GT(tooBig.size(), 1500u);
  struct Row {
    const char* what;
    Bytes bytes;
    uint32_t expected;
  };
  // The crafted header announces 0x7FFFFFFF bytes with one present. The short form is complete in
  // itself, five bytes announced and five given, and is still refused. The cut input lacks just
  // the last byte its header announces.
  const Row rows[] = {
      {"crafted length", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, 0xE0170032},
      {"short form", {0x30, 0x05, 1, 2, 3, 4, 5}, 0xE0170032},
      {"over 1,500 bytes", tooBig, 0xE0170032},
      {"cut input", Bytes(der.begin(), der.end() - 1), 0xE0170032},
  };
  for (const Row& r : rows) EXPECT_EQ(Fill(r.bytes, 0), r.expected) << r.what;
  EXPECT_EQ(sigmora::FillCertInfo(nullptr, 10, 0, rec_.get()), 0xE0170005u);
  EXPECT_EQ(sigmora::FillCertInfo(der.data(), 0, 0, rec_.get()), 0xE0170006u);
  // Trailing bytes behind the certificate are no part of it.
  Bytes padded = der;
  // 1,500 bytes is the largest input the slot allows, so this also covers the upper bound. The
  // recorded length must come from the certificate's own header, not from the input size.
  padded.resize(1500, 0);
  ASSERT_EQ(Fill(padded, 0), 0u);
  EXPECT_EQ(rec_->derLength, der.size());
}

// OpenSSL signs the signed part with the id; our digest must verify as e.
bool OpenSslAccepts(const SignResInfo& record, const uint8_t* e) {
  // The context computes its own digest from the id, the public key and the signed part, and signs
  // that. The signature then verifies against `e` only if both sides reached the same digest, so
  // no digest bytes need to be read out of OpenSSL.
  sigtest::IdContext signer(fixture::Sm2Key(0), kNameUtf8);
  const Bytes rs = signer.Sign(reinterpret_cast<const uint8_t*>(&record), sigmora::kSignedPartBytes);
  return rs.size() == 64 && sigtest::VerifiesE(fixture::Sm2Key(0), rs.data(), e);
}

TEST_F(CertRecords, SignedPartAndItsDigest) {
  ASSERT_EQ(Fill(fixture::MakeCert(Shape("50 unitword")), 0), 0u);
  auto record = std::make_unique<SignResInfo>();
  std::memset(record.get(), 0, sizeof *record);
  const std::string data = "abc";
  ASSERT_EQ(sigmora::GetSignResInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), *rec_,
                                    "caller text", record.get()),
            0u);
  EXPECT_EQ(record->kind, 1u);
  // The signer text is the organisation without its leading "50 ", then a blank, then the common
  // name.
  EXPECT_EQ(std::string(record->signer), "unitword " + kNameUtf8);
  uint8_t sm3[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), sm3, &n, EVP_sm3(), nullptr);
  EXPECT_EQ(Bytes(record->digest, record->digest + 32), Bytes(sm3, sm3 + 32));
  EXPECT_STREQ(record->text, "caller text");
  EXPECT_EQ(Bytes(record->certificate, record->certificate + rec_->derLength),
            Bytes(rec_->der, rec_->der + rec_->derLength));
  EXPECT_EQ(std::string(record->algorithm, 10), "sm2WithSm3");

  uint8_t e[32];
  unsigned eLength = sizeof e;
  ASSERT_EQ(sigmora::HashSignInfo(*record, *rec_, e, &eLength), 0u);
  EXPECT_EQ(eLength, 32u);
  EXPECT_TRUE(OpenSslAccepts(*record, e));
  // Bytes from 2004 on are outside the digest; below, every byte counts.
  uint8_t again[32];
  // One changed bit in the signature and one in the last byte compared of the area behind it must
  // leave the digest as it was.
  record->signature[0] ^= 1;
  record->further[299] ^= 1;
  ASSERT_EQ(sigmora::HashSignInfo(*record, *rec_, again, &eLength), 0u);
  EXPECT_EQ(Bytes(again, again + 32), Bytes(e, e + 32));
  // The algorithm text has ten characters, so index 11 lies behind it: the unused bytes of a
  // signed field count too.
  record->algorithm[11] ^= 1;
  ASSERT_EQ(sigmora::HashSignInfo(*record, *rec_, again, &eLength), 0u);
  EXPECT_NE(Bytes(again, again + 32), Bytes(e, e + 32));
  EXPECT_FALSE(OpenSslAccepts(*record, e));

  // The output-buffer rule.
  eLength = 31;
  // A buffer one byte short is refused, and the length is still set to the 32 bytes needed.
  EXPECT_EQ(sigmora::HashSignInfo(*record, *rec_, e, &eLength), 0xE017003Bu);
  EXPECT_EQ(eLength, 32u);
  eLength = 0;
  // A null buffer asks for the length, whatever length comes in.
  EXPECT_EQ(sigmora::HashSignInfo(*record, *rec_, nullptr, &eLength), 0u);
  EXPECT_EQ(eLength, 32u);
  // An empty message has no digest.
  EXPECT_EQ(
      sigmora::GetSignResInfo(reinterpret_cast<const uint8_t*>(data.data()), 0, *rec_, "", record.get()),
      0xE0170006u);
}

TEST_F(CertRecords, LongSignerNamesAreCutBetweenCharacters) {
  CertShape s = Shape("50 unit");
  std::string name;
  for (int i = 0; i < 80; ++i) name += kNameUtf8;  // 160 characters, 480 UTF-8 bytes
  s.subject[0].bytes = name;
  ASSERT_EQ(Fill(fixture::MakeCert(s), 0), 0u);
  auto record = std::make_unique<SignResInfo>();
  std::memset(record.get(), 0, sizeof *record);
  // The digest's value does not matter here, so bytes of the public key serve as one.
  ASSERT_EQ(sigmora::GetSignResInfoForDigest(rec_->publicKey, *rec_, "", record.get()), 0u);
  const std::string signer(record->signer);
  // "unit " then whole three-byte characters only.
  ASSERT_EQ(signer.substr(0, 5), "unit ");
  // With 199 bytes at most and five taken by "unit ", 194 remain: 64 whole characters make 192 and
  // a total of 197. A cut inside a character would leave a remainder.
  EXPECT_EQ((signer.size() - 5) % 3, 0u);
  EXPECT_LE(signer.size(), 199u);
  EXPECT_GT(signer.size(), 190u);
}

TEST_F(CertRecords, DigestGivenByTheCaller) {
  ASSERT_EQ(Fill(fixture::MakeCert(Shape("50")), 0), 0u);
  auto record = std::make_unique<SignResInfo>();
  std::memset(record.get(), 0, sizeof *record);
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(sigmora::GetSignResInfoForDigest(digest, *rec_, nullptr, record.get()), 0u);
  // The organisation "50" has nothing behind the type, so the text starts with the separating
  // blank.
  EXPECT_EQ(std::string(record->signer), " " + kNameUtf8);
  EXPECT_EQ(Bytes(record->digest, record->digest + 32), Bytes(digest, digest + 32));
  EXPECT_STREQ(record->text, "");
}

}  // namespace
