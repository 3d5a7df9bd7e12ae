// The personalisation answer's seal data decrypted by the PC/SC security
// module under the session key negotiated with it (the server's side from
// the test bed's handshake), through pcscd and vpcd. Entry sgC.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "content_decrypt.h"
#include "quorseal/quorseal.h"
#include "test_lv.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "util/codecs.h"

namespace {

using sigtest::Cat;
using sigtest::Lv;
using testbed::Bytes;

// The first call, with no output, asks for the length and the second one fills the string. The
// reported length may include a terminator, so the result is cut at the first zero; left in, that
// zero would end up inside the JSON text.
std::string Base64(const Bytes& b) {
  unsigned n = 0;
  Base64Encode(b.data(), static_cast<int>(b.size()), nullptr, &n);
  std::string s(n, '\0');
  Base64Encode(b.data(), static_cast<int>(b.size()), s.data(), &n);
  s.resize(s.find('\0') == std::string::npos ? s.size() : s.find('\0'));
  return s;
}

// Zero padding to whole blocks, as the server pads the list.
Bytes Blocks(Bytes b) {
  // Rounds up to the next multiple of 16: 20 bytes become 32, while 32 stay 32, since no extra
  // block is added to a full one.
  b.resize((b.size() + 15) / 16 * 16, 0);
  return b;
}

// Each test gets a freshly inserted module and an open device. A session key therefore exists only
// after the test itself has called Negotiate.
class ContentDecryptE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through the pcscd harness";
    psam_ = std::make_unique<testbed::LineSlot<testbed::PsamEngine>>(scenario_.MakePcscPsam());
    card_ = std::make_unique<testbed::vpcd::VirtualCard>(psam_->line(), entries[0].Port(0));
    ASSERT_TRUE(card_->Insert());
    reader_ = entries[0].ReaderName(0);
    ASSERT_TRUE(testbed::vpcd::WaitForCard(reader_, true));
    ASSERT_EQ(Quor_Initialize(0), 0u);
    ASSERT_EQ(Quor_OpenDevice(reader_.c_str(), &device_, 0), 0u);
  }
  // The device and the library are closed while the card is still present. The wait for its
  // absence keeps the next test from finding this card in the reader.
  void TearDown() override {
    EXPECT_EQ(Quor_CloseDevice(device_, 0), 0u);
    EXPECT_EQ(Quor_Finalize(0), 0u);
    card_->Remove();
    EXPECT_TRUE(testbed::vpcd::WaitForCard(reader_, false));
  }
  // The session key, negotiated as the personalisation server does.
  Bytes Negotiate() {
    // The module issues a 16-byte token; the server's side derives the session key and a 32-byte
    // answer from it and the master key; the module takes that answer in. Both ends then hold the
    // same key although it was never sent.
    const Bytes& master = scenario_.Master(testbed::kPersoSessionMaster);
    uint8_t token1[16];
    uint32_t n = sizeof token1;
    EXPECT_EQ(Quor_GenerateToken1(device_, 0x1B, 0x61, token1, &n, 0), 0u);
    const auto answer = testbed::sessionkey::AnswerToken1(master, Bytes(token1, token1 + 16));
    EXPECT_EQ(Quor_GenerateSK(device_, 0x1B, 0x61, answer.token2.data(), 32, 0), 0u);
    return answer.sessionKey;
  }
  // The two members are padded differently, the list with zeros and the file content with Pad80,
  // and both are encrypted under `sk`. The list can do with zeros because its own length header
  // tells where it ends.
  std::string Answer(const Bytes& sk, const Bytes& list, const Bytes& fileContent) {
    return "{\"content_encryption\":\"" + Base64(testbed::sm4::EcbEncrypt(sk, Blocks(list))) +
           "\",\"content_encryption_seal\":\"" +
           Base64(testbed::sm4::EcbEncrypt(sk, testbed::sm4::Pad80(fileContent))) +
           "\",\"result_status\":\"0\"}";
  }

  testbed::Scenario scenario_;
  // The virtual card is built on this slot's line, so the slot is declared first and destroyed
  // last.
  std::unique_ptr<testbed::LineSlot<testbed::PsamEngine>> psam_;
  std::unique_ptr<testbed::vpcd::VirtualCard> card_;
  std::string reader_;
  void* device_ = nullptr;
};

TEST_F(ContentDecryptE2e, BothMembersIntoTheRecord) {
  const Bytes sk = Negotiate();
  // A fill byte of its own for each part makes swapped parts show. 1,024 bytes is the largest file
  // content accepted; the next test refuses 1,025.
  const Bytes sign(500, 0x11), auth(480, 0x22), block(3000, 0x33), tail(32, 0x44), file(1024, 0x55);
  // Four length-prefixed items sit inside one outer length-prefixed item, in the order signature
  // certificate, authentication certificate, block, tail.
  const std::string answer = Answer(sk, Lv(Cat({Lv(sign), Lv(auth), Lv(block), Lv(tail)})), file);
  auto record = std::make_unique<sigmora::SealDataRecord>();
  ASSERT_EQ(sigmora::ContentDecrypt(device_, answer.c_str(), record.get()), 0u);
  EXPECT_EQ(Bytes(record->signCertificate, record->signCertificate + record->signCertificateLength), sign);
  EXPECT_EQ(Bytes(record->authCertificate, record->authCertificate + record->authCertificateLength), auth);
  EXPECT_EQ(Bytes(record->sealBlock, record->sealBlock + record->sealBlockLength), block);
  EXPECT_EQ(Bytes(record->sealTail, record->sealTail + record->sealTailLength), tail);
  EXPECT_EQ(Bytes(record->fileContent, record->fileContent + record->fileContentLength), file);
}

TEST_F(ContentDecryptE2e, HostileAnswersAreRefused) {
  const Bytes sk = Negotiate();
  // A well-formed list, so that the file content row and the reset check below fail for their own
  // cause and not for the list.
  const Bytes list = Lv(Cat({Lv(Bytes(3, 1)), Lv(Bytes(3, 2)), Lv(Bytes(20, 3)), Lv(Bytes(32, 4))}));
  auto record = std::make_unique<sigmora::SealDataRecord>();
  struct Row {
    const char* what;
    std::string answer;
    uint32_t expected;
  };
  // In the tail row 37 bytes replace the 32 that the good list carries, with the other items
  // unchanged. Text that cannot be decoded as base64 has a code of its own, apart from the one for
  // bad structure or lengths.
  const Row rows[] = {
      {"file content over 1,024 bytes", Answer(sk, list, Bytes(1025, 7)), 0xE0170032},
      {"tail over its field",
       Answer(sk, Lv(Cat({Lv(Bytes(3, 1)), Lv(Bytes(3, 2)), Lv(Bytes(20, 3)), Lv(Bytes(37, 4))})),
              Bytes(10, 7)),
       0xE0170032},
      {"not JSON", "<html>", 0xE0170032},
      {"not base64", "{\"content_encryption\":\"***\"}", 0xE017002C},
  };
  for (const Row& r : rows)
    EXPECT_EQ(sigmora::ContentDecrypt(device_, r.answer.c_str(), record.get()), r.expected) << r.what;
  // Without a session key in the module the probe fails.
  ASSERT_EQ(Quor_Reset(device_, 0), 0u);
  // This answer is well formed and its key was right until the reset, so the different code points
  // to the missing session key.
  EXPECT_EQ(sigmora::ContentDecrypt(device_, Answer(sk, list, Bytes(10, 7)).c_str(), record.get()),
            0xE0170010u);
}

}  // namespace
