// Digest and local signature verification on the host: records signed here
// with OpenSSL's SM2 (the distinguishing id being the signer's name), signer
// certificates from a test issuer that the settings name, a self-made one
// and an expired one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cert_fixture.h"
#include "cert_records.h"
#include "issued_cert.h"
#include "sign_ops.h"
#include "sm2_oracle.h"
#include "testbed/temp_folder.h"

namespace {

using fixture::Bytes;

// Gives each test its own configuration folder with the issuer setting in it, and builds records
// that are signed by OpenSSL and not by the code under test, so that the verification is checked
// against an independent signer.
class SignatureRecords : public ::testing::Test {
 protected:
  // Serves both as the CN of the certificate and as the SM2 distinguishing id. The two must stay
  // equal, or the genuine record no longer verifies.
  static constexpr const char* kName = "signer";
  void SetUp() override {
    env_ = std::make_unique<testbed::TempFolderEnv>("sigmora_sign", "XDG_CONFIG_HOME");
    folder_ = env_->path();
    std::filesystem::create_directories(folder_ / "ZunClient");
    // Key 1 issues the signer certificates; it stands for the seal type
    // "other" signature issuer.
    std::ofstream(folder_ / "ZunClient" / "sigmora.ini")
        << "[IssuerKeys]\nOtherSign=" << sigtest::HexText(sigtest::PublicXY(fixture::Sm2Key(1))) << "\n";
  }
  void TearDown() override { env_.reset(); }

  // The starting shape: key 0 is the signer, key 1 the issuer named in the settings. Tests copy it
  // and change one property, so that a refusal has a single cause.
  static fixture::CertShape Signer() {
    fixture::CertShape s;
    s.subjectKey = fixture::Sm2Key(0);
    s.issuerKey = fixture::Sm2Key(1);
    s.md = EVP_sm3();
    s.subject = {{"CN", V_ASN1_UTF8STRING, kName}, {"O", V_ASN1_UTF8STRING, "51 unit"}};
    s.notBefore = "20240101000000Z";
    return s;
  }

  // A record over "data" signed with key 0, as a carrier would sign it.
  std::unique_ptr<SignResInfo> Record(const Bytes& der) {
    auto cert = std::make_unique<CertInfoResult>();
    EXPECT_EQ(sigmora::FillCertInfo(der.data(), der.size(), 0, cert.get()), 0u);
    auto record = std::make_unique<SignResInfo>();
    // The signature runs over the raw bytes of the struct, so any padding must have a known value
    // too.
    std::memset(record.get(), 0, sizeof *record);
    const std::string data = "data to sign";
    EXPECT_EQ(sigmora::GetSignResInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), *cert,
                                      "text", record.get()),
              0u);
    // Signing comes last, as the fields filled above are part of what is signed. A test that
    // changes a signed field afterwards breaks the signature on purpose.
    SignWithOpenSsl(record.get());
    return record;
  }
  // Returns void because ASSERT_EQ needs that; a failed assertion leaves only this helper, and the
  // caller goes on. The 64 bytes are r and s, 32 each.
  static void SignWithOpenSsl(SignResInfo* record) {
    sigtest::IdContext signer(fixture::Sm2Key(0), kName);
    const Bytes rs = signer.Sign(reinterpret_cast<const uint8_t*>(record), sigmora::kSignedPartBytes);
    ASSERT_EQ(rs.size(), 64u);
    std::memcpy(record->signature, rs.data(), 64);
  }
  uint32_t Verify(const SignResInfo& record, int* verified) {
    return sigmora::VerifySignature(&record, verified);
  }

  std::unique_ptr<testbed::TempFolderEnv> env_;
  std::filesystem::path folder_;
};

TEST_F(SignatureRecords, GenuineRecordVerifiesAndTamperingDoesNot) {
  const auto record = Record(sigtest::IssuedCert(Signer()));
  // Neither 0 nor 1, so the check below proves that the call wrote the result.
  int verified = -1;
  EXPECT_EQ(Verify(*record, &verified), 0u);
  EXPECT_EQ(verified, 1);
  // Behind the signed part: no effect on the local check.
  record->further[10] ^= 1;
  EXPECT_EQ(Verify(*record, &verified), 0u);
  // Inside it: the signature fails, before anything else is looked at.
  for (size_t at : {size_t{0}, size_t{300}, sigmora::kSignedPartBytes - 1}) {
    // A fresh copy for each offset keeps it to one flipped bit at a time: the first byte, one in
    // the middle and the last byte of the signed part.
    auto copy = std::make_unique<SignResInfo>(*record);
    reinterpret_cast<uint8_t*>(copy.get())[at] ^= 0x01;
    verified = -1;
    EXPECT_NE(Verify(*copy, &verified), 0u) << at;
    EXPECT_EQ(verified, 0) << at;
  }
  auto copy = std::make_unique<SignResInfo>(*record);
  copy->digest[5] ^= 1;
  // A wrong digest and a wrong signature give the same code, so the caller cannot tell them apart
  // by it.
  EXPECT_EQ(Verify(*copy, &verified), 0xE0170053u);
  copy = std::make_unique<SignResInfo>(*record);
  copy->signature[63] ^= 1;
  EXPECT_EQ(Verify(*copy, &verified), 0xE0170053u);
  EXPECT_EQ(sigmora::VerifySignature(nullptr, &verified), 0xE0170005u);
}

TEST_F(SignatureRecords, CraftedCertificateLengthIsRefused) {
  const auto record = Record(sigtest::IssuedCert(Signer()));
  // DER: 0x84 says that four length bytes follow, and they claim 0x7FFFFFFF, about 2 GB of
  // content. The reader must refuse this before it uses the length. The record is not signed
  // again, yet the code is not that of a failed signature.
  const uint8_t crafted[] = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
  std::memcpy(record->certificate, crafted, sizeof crafted);
  int verified = -1;
  EXPECT_EQ(Verify(*record, &verified), 0xE0170032u);
  EXPECT_EQ(verified, 0);
  // In BER 0x80 alone means an indefinite length, which DER does not allow.
  record->certificate[1] = 0x80;  // no length at all
  EXPECT_EQ(Verify(*record, &verified), 0xE0170032u);
}

TEST_F(SignatureRecords, SignerCertificateMustComeFromAnIssuerAndBeValid) {
  // Signed with its own subject key, so the signature of the certificate is sound in itself but
  // does not match the configured issuer.
  fixture::CertShape selfMade = Signer();
  selfMade.issuerKey = fixture::Sm2Key(0);
  fixture::CertShape expired = Signer();
  expired.notAfter = "20250101000000Z";
  fixture::CertShape early = Signer();
  early.notBefore = "20700101000000Z";
  early.notAfter = "20710101000000Z";
  // The records themselves are properly signed, so 0xE0170054 comes from the certificate and not
  // from the record's signature, which would give 0xE0170053.
  for (const auto& [what, shape] :
       {std::pair{"self-made", selfMade}, std::pair{"expired", expired}, std::pair{"not yet valid", early}}) {
    const auto record = Record(sigtest::IssuedCert(shape));
    int verified = -1;
    EXPECT_EQ(Verify(*record, &verified), 0xE0170054u) << what;
    EXPECT_EQ(verified, 0) << what;
  }
  // The configured key alone decides: without the setting the built-in
  // issuers are asked, and they did not issue the test certificate.
  std::filesystem::remove(folder_ / "ZunClient" / "sigmora.ini");
  // The signer and the certificate shape are those of the passing test. That the result changes
  // within one process shows that the settings are read again and not kept from an earlier call.
  const auto record = Record(sigtest::IssuedCert(Signer()));
  int verified = -1;
  EXPECT_EQ(Verify(*record, &verified), 0xE0170054u);
  // A setting that is no key.
  std::ofstream(folder_ / "ZunClient" / "sigmora.ini") << "[IssuerKeys]\nOtherSign=1234\n";
  // A key is X and Y, 64 bytes or 128 hex digits. Four digits give an error of their own; there is
  // no silent return to the built-in issuers.
  EXPECT_EQ(Verify(*record, &verified), 0xE017007Au);
}

TEST_F(SignatureRecords, OnlineConfirmationOnlyWhenBothServerFieldsAreSet) {
  const auto record = Record(sigtest::IssuedCert(Signer()));
  // Written after signing, and the record still verifies: this field lies outside the signed part.
  std::strcpy(record->confirmation, "confirm http://127.0.0.1:9/confirm");
  int verified = -1;
  EXPECT_EQ(Verify(*record, &verified), 0u);  // the server part is empty
  EXPECT_EQ(verified, 1);
  record->serverPart[0] = 1;
  // A plain http address is never posted to: unconfirmed, as without one.
  verified = -1;
  // Now both fields are set, but a missing confirmation does not turn a good local signature into
  // a failure.
  EXPECT_EQ(Verify(*record, &verified), 0u);
  EXPECT_EQ(verified, 1);
}

TEST(Digest, Sm3AndTheOutputBufferRule) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t digest[32];
  unsigned length = sizeof digest;
  // Without a signer and a text this is plain SM3 over the data; the expected value is the
  // well-known one for "abc".
  ASSERT_EQ(sigmora::Digest(abc, 3, digest, &length, nullptr, nullptr), 0u);
  EXPECT_EQ(sigtest::HexText(Bytes(digest, digest + 32)),
            "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
  length = 0;
  // A null buffer asks for the size: the call succeeds and sets the length to 32, whatever it was
  // before.
  EXPECT_EQ(sigmora::Digest(abc, 3, nullptr, &length, nullptr, nullptr), 0u);
  EXPECT_EQ(length, 32u);
  length = 31;
  // One byte too few is an error, but the length still reports the size needed, so the caller can
  // try again.
  EXPECT_EQ(sigmora::Digest(abc, 3, digest, &length, nullptr, nullptr), 0xE017003Bu);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(sigmora::Digest(nullptr, 3, digest, &length, nullptr, nullptr), 0xE0170005u);
  // Null data and an empty input have different codes.
  EXPECT_EQ(sigmora::Digest(abc, 0, digest, &length, nullptr, nullptr), 0xE0170006u);
}

TEST(Digest, WithASignerItIsTheDigestOfTheSignedPart) {
  fixture::CertShape s;
  s.subjectKey = fixture::Sm2Key(0);
  s.issuerKey = fixture::Sm2Key(1);
  s.md = EVP_sm3();
  s.subject = {{"CN", V_ASN1_UTF8STRING, "signer"}, {"O", V_ASN1_UTF8STRING, "50 unit"}};
  // Nothing is verified in this test, so the certificate needs no configured issuer and the
  // fixture is not used.
  const Bytes der = fixture::MakeCert(s);
  auto cert = std::make_unique<CertInfoResult>();
  ASSERT_EQ(sigmora::FillCertInfo(der.data(), der.size(), 0, cert.get()), 0u);
  const uint8_t data[] = {1, 2, 3, 4};
  uint8_t e[32], expected[32];
  unsigned length = sizeof e;
  // The one-call way. Below, the same digest is made in two steps, by filling a record and hashing
  // it, and both must agree, or a signature over one would not match the other.
  ASSERT_EQ(sigmora::Digest(data, sizeof data, e, &length, cert.get(), "t"), 0u);
  auto record = std::make_unique<SignResInfo>();
  std::memset(record.get(), 0, sizeof *record);
  ASSERT_EQ(sigmora::GetSignResInfo(data, sizeof data, *cert, "t", record.get()), 0u);
  unsigned n = sizeof expected;
  ASSERT_EQ(sigmora::HashSignInfo(*record, *cert, expected, &n), 0u);
  EXPECT_EQ(Bytes(e, e + 32), Bytes(expected, expected + 32));
  // The text is part of what is hashed: the same data and signer with another text give another
  // digest.
  ASSERT_EQ(sigmora::Digest(data, sizeof data, e, &length, cert.get(), "other text"), 0u);
  EXPECT_NE(Bytes(e, e + 32), Bytes(expected, expected + 32));
}

}  // namespace
