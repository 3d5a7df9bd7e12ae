// Seal data, seal picture and card information through libQuorSeal.so,
// pcscd and vpcd against the seal carrier engine (entry qsD).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorseal/quorseal.h"
#include "testbed/bytes.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/sm4.h"
#include "testbed/vpcd.h"

namespace {

using testbed::BankApplication;
using testbed::Bytes;
using testbed::HexBytes;
using testbed::vpcd::VirtualCard;

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidParam = 0xE0170005;
constexpr uint32_t kBadLength = 0xE0170006;
constexpr uint32_t kNotFound = 0xE0170010;
constexpr uint32_t kInvalidData = 0xE0170032;
constexpr uint32_t kTooSmall = 0xE017003B;
constexpr uint32_t kTypeError = 0xE017003C;
constexpr uint32_t kNotSupported = 0xE0170002;

Bytes Sm3(const Bytes& in) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// Gives 5, 18, 31 and so on. As 13 is odd, all 256 values occur before the pattern repeats, so a
// chunk written at a wrong offset such as 250 does not match by chance.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

// SM2 verification of r || s over the 32-byte value e with the public key
// X || Y, by OpenSSL.
bool Sm2Verifies(const Bytes& xy, const Bytes& e, const Bytes& rs) {
  // The leading 04 marks an uncompressed point, as OpenSSL expects for a public key given as
  // octets.
  Bytes point{0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok =
      EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes over both numbers, so freeing it frees them too. `rs` must hold at
  // least 64 bytes, 32 for each number.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the DER buffer itself, which is why it is
  // freed separately below.
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // EVP_PKEY_verify takes `e` as the finished digest and hashes nothing, so no signer identity
  // enters the check.
  ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
       EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), e.data(), e.size()) == 1;
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

constexpr const char* kContainer = "{CBB503C3-E0C6-4ae9-95C9-2E7D39BEBCF4}";  // SM2, keys 2A01 / 2A02

// Member order matters: `vc` is built from the slot's line, so the slot must be constructed first
// and destroyed last.
struct Inserted {
  explicit Inserted(testbed::SealCardImage image, uint16_t port)
      : slot(std::move(image)), vc(slot.line(), port) {}
  testbed::SealCardSlot slot;
  VirtualCard vc;
};

// Runs each test against one virtual reader, with the library initialized around it. A test calls
// Insert to put a carrier on the reader and open it, and may Eject and Insert again for another
// image. The journal shows which commands reached the card, so a test can also prove that a
// refused call sent nothing.
class SealDataE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 1u) << "run through the pcscd harness";
    ASSERT_EQ(Quor_Initialize(0), kOk);
  }
  void TearDown() override {
    Eject();
    EXPECT_EQ(Quor_Finalize(0), kOk);
  }
  // Closes the device and takes the carrier off the reader.
  void Eject() {
    // Both parts are skipped when there is nothing to undo, so TearDown can call this after a test
    // that has already ejected.
    if (device_ != nullptr) {
      EXPECT_EQ(Quor_CloseDevice(device_, 0), kOk);
    }
    device_ = nullptr;
    if (card_) {
      card_->vc.Remove();
      // Waits until the reader reports the card gone; otherwise the wait in the next Insert could
      // be met by the old card.
      EXPECT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(0), false));
    }
    card_.reset();
  }
  // The carrier, changed by `edit`, on the reader, and a device open on it.
  void Insert(const std::function<void(testbed::SealCardImage&)>& edit = {}) {
    testbed::SealCardImage image = scenario_.MakeSealCard();
    if (edit) edit(image);
    card_ = std::make_unique<Inserted>(std::move(image), entries_[0].Port(0));
    ASSERT_TRUE(card_->vc.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entries_[0].ReaderName(0), true));
    ASSERT_EQ(Quor_OpenDevice(entries_[0].ReaderName(0).c_str(), &device_, 0), kOk);
  }
  std::vector<Bytes> Journal() {
    return card_->vc.WithEngine(
        [&](testbed::CardEngine&) { return card_->slot.card().journal().Commands(); });
  }
  void ClearJournal() {
    card_->vc.WithEngine([&](testbed::CardEngine&) { card_->slot.card().journal().Clear(); });
  }
  // Sends one raw command through the open device. The buffer has room for 256 data bytes and a
  // two-byte status; `n` goes in as that capacity and comes back as the length to which the answer
  // is cut. The status word is left to the caller to check.
  Bytes Send(const Bytes& command, uint32_t* sw) {
    Bytes answer(258);
    uint32_t n = static_cast<uint32_t>(answer.size());
    EXPECT_EQ(Quor_Transmit(device_, command.data(), static_cast<uint32_t>(command.size()), answer.data(), &n,
                            sw, 0),
              kOk);
    answer.resize(n);
    return answer;
  }
  // External authentication with key 4: the right to write seal data.
  void AuthenticateKey4() {
    uint32_t sw = 0;
    // Asks for 16 bytes (Le 10), exactly one SM4 block. The cryptogram is therefore 16 bytes as
    // well and fits the Lc of 10 in the command below.
    const Bytes challenge = Send({0x00, 0x84, 0x00, 0x00, 0x10}, &sw);
    ASSERT_EQ(sw, 0x9000u);
    // The key belongs to the default carrier serial, so an image with another serial would need
    // its own key here.
    const Bytes key =
        scenario_.CarrierKey(testbed::kCarrierKey4Master, testbed::Scenario::DefaultCarrierSerial());
    Bytes command{0x00, 0x82, 0x00, 0x04, 0x10};
    const Bytes cryptogram = testbed::sm4::EcbEncrypt(key, challenge);
    command.insert(command.end(), cryptogram.begin(), cryptogram.end());
    Send(command, &sw);
    ASSERT_EQ(sw, 0x9000u);
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  std::unique_ptr<Inserted> card_;
  void* device_ = nullptr;
};

TEST_F(SealDataE2e, SealWriteSendsChunksThenTheCloseAndComparesTheDigest) {
  Insert();
  AuthenticateKey4();
  const Bytes data = Counting(600);
  const Bytes digest = Sm3(data);
  // Cleared after the authentication, so the four commands counted below are those of the write
  // alone.
  ClearJournal();
  ASSERT_EQ(Quor_SealWrite(device_, data.data(), 600, digest.data(), 32, 0), kOk);
  const std::vector<Bytes> sent = Journal();
  ASSERT_EQ(sent.size(), 4u);
  // 600 bytes go out as 250, 250 and 100. The offsets 0, 250 (00 FA) and 500 (01 F4) stand high
  // byte first in P1 and P2.
  const uint8_t offsets[3][3] = {{0x00, 0x00, 250}, {0x00, 0xFA, 250}, {0x01, 0xF4, 100}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 5),
              (Bytes{0x80, 0xCC, offsets[i][0], offsets[i][1], offsets[i][2]}));
  }
  EXPECT_EQ(sent[3], HexBytes("80CC000000"));

  // The picture command now reports what was written; read it back.
  uint32_t length = 1;
  ASSERT_EQ(Quor_GetSealPic(device_, 0x0009, nullptr, &length, 0), kOk);
  EXPECT_EQ(length, 600u);
  Bytes picture(599);
  length = 599;
  // One byte short: nothing but the needed length, 600, is promised to the caller.
  EXPECT_EQ(Quor_GetSealPic(device_, 0x0009, picture.data(), &length, 0), kTooSmall);
  EXPECT_EQ(length, 600u);
  picture.assign(700, 0);
  length = 700;
  ASSERT_EQ(Quor_GetSealPic(device_, 0x0009, picture.data(), &length, 0), kOk);
  ASSERT_EQ(length, 600u);
  picture.resize(600);
  EXPECT_EQ(picture, data);
  // A length of 0 is refused even with a null buffer, so the length query for a picture has to
  // start from a non-zero value.
  length = 0;
  EXPECT_EQ(Quor_GetSealPic(device_, 0x0009, nullptr, &length, 0), kInvalidParam);

  // The card's digest must be the one expected, with its 32 bytes.
  Bytes wrong = digest;
  // One bit changed in the last byte shows that the comparison reaches the end of the digest. A
  // digest length of 31 gives the same code, though its bytes are right.
  wrong[31] ^= 1;
  EXPECT_EQ(Quor_SealWrite(device_, data.data(), 600, wrong.data(), 32, 0), kInvalidData);
  EXPECT_EQ(Quor_SealWrite(device_, data.data(), 600, digest.data(), 31, 0), kInvalidData);

  // Data whose offsets would wrap is refused before anything is sent.
  const Bytes big(0x10001, 0x5A);
  ClearJournal();
  EXPECT_EQ(Quor_SealWrite(device_, big.data(), 0x10001, digest.data(), 32, 0), kBadLength);
  EXPECT_EQ(Quor_SealWrite(device_, data.data(), 0, digest.data(), 32, 0), kBadLength);
  EXPECT_EQ(Quor_SealWrite(device_, nullptr, 600, digest.data(), 32, 0), kInvalidParam);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(SealDataE2e, SealSignatureVerifiesWithTheContainersPublicKey) {
  Insert();
  // Fills the container's key files; the public key is read from 2A02 further down.
  ASSERT_EQ(Quor_GenKeyPair(device_, kContainer, 4, 0), kOk);
  uint32_t tries = 0;
  ASSERT_EQ(Quor_VerifyPIN(device_, "123456", &tries, 0), kOk);
  const Bytes e = Sm3(Counting(100));
  uint32_t length = 1;
  ASSERT_EQ(Quor_SealSign(device_, kContainer, e.data(), 32, "seal", nullptr, &length, 0), kOk);
  EXPECT_EQ(length, 64u);
  Bytes signature(64);
  // The signature is r and s of 32 bytes each, so 63 is one byte too few.
  length = 63;
  EXPECT_EQ(Quor_SealSign(device_, kContainer, e.data(), 32, nullptr, signature.data(), &length, 0),
            kTooSmall);
  length = 64;
  ASSERT_EQ(Quor_SealSign(device_, kContainer, e.data(), 32, "seal", signature.data(), &length, 0), kOk);
  // Takes the public key straight from the card's file, so the check does not depend on the
  // library's own export.
  const Bytes xy =
      card_->vc.WithEngine([&](testbed::CardEngine&) { return card_->slot.card().File(0x2A02); });
  EXPECT_TRUE(Sm2Verifies(xy, e, signature));
  Bytes other = e;
  // The counterpart: with one bit of the digest changed the same signature must fail, which shows
  // that the helper does not accept everything.
  other[0] ^= 1;
  EXPECT_FALSE(Sm2Verifies(xy, other, signature));

  // What cannot travel in one command is refused before it is sent.
  const std::string longName(65, 'n');
  const Bytes big(300, 1);
  ClearJournal();
  EXPECT_EQ(Quor_SealSign(device_, kContainer, e.data(), 32, longName.c_str(), signature.data(), &length, 0),
            kBadLength);
  // 300 bytes are more than a one-byte Lc can count, which ends at 255.
  EXPECT_EQ(Quor_SealSign(device_, kContainer, big.data(), 300, nullptr, signature.data(), &length, 0),
            kBadLength);
  EXPECT_EQ(Quor_SealSign(device_, kContainer, e.data(), 0, nullptr, signature.data(), &length, 0),
            kBadLength);
  // Other commands may have been sent by the refused calls, so the journal need not be empty; only
  // the signing instruction CD must be missing.
  for (const Bytes& c : Journal()) EXPECT_NE(c[1], 0xCD);

  // The watermarked picture: the picture file's length, then its bytes.
  uint32_t pictureLength = 1;
  ASSERT_EQ(Quor_GetSealWaterMarkPic(device_, kContainer, 0x0009, e.data(), 32, nullptr, nullptr,
                                     &pictureLength, 0),
            kOk);
  EXPECT_EQ(pictureLength, 0u);  // nothing written yet
  pictureLength = 1;
  // An unknown container has its own code, different from kNotFound.
  EXPECT_EQ(Quor_GetSealWaterMarkPic(device_, "{no such container}", 0x0009, e.data(), 32, nullptr, nullptr,
                                     &pictureLength, 0),
            0xE0170013);
}

// One stored byte gives two flags: 0 gives 0 and 0, 1 gives 0 and 1, 2 gives 1 and 1, and 3 is
// refused as invalid data. The byte is part of the image, so each row needs a new carrier.
TEST_F(SealDataE2e, DeviceAbilityFromTheFci) {
  const struct {
    uint8_t b;
    uint32_t code, a, bFlag;
  } rows[] = {{0, kOk, 0, 0}, {1, kOk, 0, 1}, {2, kOk, 1, 1}, {3, kInvalidData, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.b));
    Insert([&](testbed::SealCardImage& image) { image.ability = row.b; });
    // 9 is no valid flag, so a value the call did not write shows up.
    uint32_t a = 9, b = 9;
    ASSERT_EQ(Quor_GetSealDeviceAbility(device_, &a, &b, 0), row.code);
    if (row.code == kOk) {
      EXPECT_EQ(a, row.a);
      EXPECT_EQ(b, row.bFlag);
    }
    // The null check comes first: even the row with byte 3, whose data is invalid, answers
    // kInvalidParam.
    EXPECT_EQ(Quor_GetSealDeviceAbility(device_, nullptr, &b, 0), kInvalidParam);
    Eject();
  }
}

TEST_F(SealDataE2e, AbilityRecordComesInHostOrder) {
  Bytes record = Counting(64);
  Insert([&](testbed::SealCardImage& image) { image.files[0x4000].content = record; });
  uint8_t info[64] = {};
  ASSERT_EQ(Quor_GetAbilityInfo(device_, info, 0), kOk);
  // These are the starts of the two-byte fields, stored high byte first. With this record the
  // first holds 05 12, so the caller must read 0x0512. Several starts are odd, hence memcpy and
  // not a pointer cast.
  for (size_t at : {0, 2, 4, 17, 19, 21, 24}) {
    uint16_t v = 0;
    std::memcpy(&v, info + at, 2);
    EXPECT_EQ(v, record[at] << 8 | record[at + 1]) << at;
    // Takes over the bytes just checked, so the comparison after the loop can fail only on bytes
    // outside the seven fields.
    record[at] = info[at];
    record[at + 1] = info[at + 1];
  }
  EXPECT_EQ(Bytes(info, info + 64), record);  // the other bytes as stored
  EXPECT_EQ(Quor_GetAbilityInfo(device_, nullptr, 0), kInvalidParam);
}

// The number is the hex digits of tag 57 up to the separator D. In the first row the item has 9
// bytes and D follows 16 digits. Without a D all the digits count, so the second row keeps its
// final F. In the fourth row the tag claims 16 bytes but the record has 6 left, and those 6 are
// used. Tag 5A is no substitute for 57.
TEST_F(SealDataE2e, CardNumberFromTrackTwo) {
  const struct {
    const char* name;
    std::optional<Bytes> record;  // nullopt: no bank application
    uint32_t code;
    std::string number;
  } rows[] = {
      {"separator after 16 digits", HexBytes("700B57096228480012345678D2"), kOk, "6228480012345678"},
      // A long-form record with an item behind tag 57: only tag 57's bytes count.
      {"long form, item behind", HexBytes("70810F570662284800123F5F200341424344"), kOk, "62284800123F"},
      {"no tag 57",
       HexBytes("7006"
                "5A0462284800"),
       kNotFound, ""},
      {"tag 57 longer than the record", HexBytes("70085710622848001234"), kOk, "622848001234"},
      {"no bank application", std::nullopt, 0xE0186A82, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Insert([&](testbed::SealCardImage& image) {
      if (row.record) image.bank = BankApplication{1, 0x02, *row.record, false};
    });
    uint32_t length = 0;
    ASSERT_EQ(Quor_GetCardNumber(device_, nullptr, &length, 0), row.code);
    if (row.code == kOk) {
      // The length includes the terminating zero: 16 digits need 17 bytes, and 16 are refused as
      // too small.
      EXPECT_EQ(length, row.number.size() + 1);
      std::string text(length, 'x');
      uint32_t small = length - 1;
      EXPECT_EQ(Quor_GetCardNumber(device_, text.data(), &small, 0), kTooSmall);
      ASSERT_EQ(Quor_GetCardNumber(device_, text.data(), &length, 0), kOk);
      EXPECT_EQ(std::string(text.c_str()), row.number);
    }
    Eject();
  }
}

// For type 4 the application's kind becomes the state: 01 gives 1, 03 gives 3, but 06 gives 4.
// Missing pieces, whether the directory, the application or both, give kNotFound, and an error
// status on the directory does not stop the search.
TEST_F(SealDataE2e, BankKindAndSealState) {
  const struct {
    const char* name;
    std::optional<BankApplication> bank;
    uint32_t code, state;
  } rows[] = {
      {"first directory, kind 01", BankApplication{1, 0x01, {}, false}, kOk, 1},
      {"second directory only, kind 03", BankApplication{2, 0x03, {}, false}, kOk, 3},
      {"kind 06 behind a 6700 on the directory", BankApplication{1, 0x06, {}, true}, kOk, 4},
      {"directory, no application", BankApplication{2, 0x05, {}, false}, kNotFound, 0},
      {"no directory", BankApplication{0, 0x01, {}, false}, kNotFound, 0},
      {"no bank application", std::nullopt, kNotFound, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Insert([&](testbed::SealCardImage& image) { image.bank = row.bank; });
    // No row expects 99, so a state left unwritten fails the comparison.
    uint32_t state = 99;
    ASSERT_EQ(Quor_GetState(device_, 4, &state, 0), row.code);
    if (row.code == kOk) {
      EXPECT_EQ(state, row.state);
    }
    Eject();
  }

  Insert();
  uint32_t state = 99;
  ASSERT_EQ(Quor_GetState(device_, 2, &state, 0), kOk);
  EXPECT_EQ(state, 0u);
  // The file changes while the device stays open, and the next call must already report 1, so the
  // state is read from the card each time and not kept from the first call.
  card_->vc.WithEngine(
      [&](testbed::CardEngine&) { card_->slot.card().SetFile(0xA0F2, HexBytes("00000100")); });
  ASSERT_EQ(Quor_GetState(device_, 2, &state, 0), kOk);
  EXPECT_EQ(state, 1u);
  // Type 3 is known but not supported, while 5 lies outside the types altogether; the codes
  // differ.
  EXPECT_EQ(Quor_GetState(device_, 3, &state, 0), kNotSupported);
  EXPECT_EQ(Quor_GetState(device_, 5, &state, 0), kTypeError);
  EXPECT_EQ(Quor_GetState(device_, 4, nullptr, 0), kInvalidParam);
}

}  // namespace
