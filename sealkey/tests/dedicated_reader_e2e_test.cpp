// The dedicated-reader helpers through the real libPellDll.so and the real
// Decard driver beside it, over the PSAM and seal-chip engines on vpcd, with
// the simulated personalisation and verification servers on loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kwcore/dedicated_reader.h"
#include "kwcore/linked_reader.h"
#include "kwcore/seal_data.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::SealEndpoint;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture that puts one PSAM and one chip on two virtual slots and leaves the result in reader_,
// handle_ and samId_. The cards and the T0Layer are built over references to the engines, so they
// must be declared after them: members are destroyed in reverse order, and the cards then go
// first.
class ThroughTheDispatcher : public ::testing::Test {
 protected:
  // Returns nothing because the ASSERT macros need a void function; the tests pick up the outcome
  // from the members.
  void Start(uint8_t role) {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through pcscd_harness";
    entry_ = entries[0];
    psam_ = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(role));
    line_ = std::make_unique<testbed::T0Layer>(*psam_);
    chip_ = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
    psamCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*line_, entry_.Port(0));
    chipCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*chip_, entry_.Port(1));
    // The pair is written as the PSAM's reader, a bar, then the chip's reader, matching ports 0
    // and 1 above. It is set before the first call into the reader table.
    setenv("DCREADER_PAIRS", (entry_.ReaderName(0) + "|" + entry_.ReaderName(1)).c_str(), 1);
    ASSERT_TRUE(psamCard_->Insert());
    ASSERT_TRUE(chipCard_->Insert());
    // Insertion and the reader's report of a card are separate steps, so the listing below starts
    // only after both waits succeed.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(1), true));

    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    base_ = servers_->BaseUrl();
    ctx_.pell = kwcore::LinkedReaderTable();
    ctx_.http = &poster_;

    kwcore::ReaderListing listing;
    ASSERT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, nullptr, nullptr), rc::kOk);
    ASSERT_EQ(listing.count, 1);
    kwcore::SamRoles roles;
    ASSERT_EQ(kwcore::GetSamIdPro(ctx_, listing, nullptr, nullptr, &roles), rc::kOk);
    // There is a single PSAM, so exactly the counter of its own role must be 1.
    ASSERT_EQ(role == testbed::kRolePersonalisation ? roles.persoCount : roles.verifyCount, 1);
    reader_ = listing.id1;
    handle_ = listing.handle1;
    samId_ = role == testbed::kRolePersonalisation
                 ? Bytes(roles.persoSamId.begin(), roles.persoSamId.end())
                 : Bytes(roles.verifySamId.begin(), roles.verifySamId.end());
  }
  // Also runs when Start stopped half way, so the table may still be unset here.
  void TearDown() override {
    if (ctx_.pell != nullptr) ctx_.pell->DisconnectDev(reader_.data());
  }

  // The card was built over line_, so the engine handed to the lambda is ignored and psam_ behind
  // it is asked. An empty result means the PSAM holds no session key under that reference.
  std::optional<Bytes> PsamKey(testbed::KeyRef ref) {
    return psamCard_->WithEngine([&](testbed::CardEngine&) { return psam_->SessionKey(ref); });
  }

  testbed::Scenario scenario_;
  testbed::vpcd::Entry entry_;
  std::unique_ptr<testbed::PsamEngine> psam_;
  std::unique_ptr<testbed::T0Layer> line_;
  std::unique_ptr<testbed::SealChipEngine> chip_;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard_, chipCard_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::string base_;
  kwcore::CurlPoster poster_;
  kwcore::ReaderContext ctx_;
  kwcore::ReaderId reader_{};
  uint32_t handle_ = 0;
  Bytes samId_;
};

// The steps build on each other: hit counters are never reset, and each stage starts with the keys
// the one before it left in the PSAM and the server.
TEST_F(ThroughTheDispatcher, VerificationKeyIsSharedReusedAndRenegotiatedBounded) {
  Start(testbed::kRoleVerification);
  // The chip's serial, through the driver.
  uint8_t serial[64] = {};
  uint16_t got = 0;
  ASSERT_EQ(ctx_.pell->CardFileRead(handle_, PELL_MODE_PLAIN, 0x0005, 1, 8, nullptr, serial, &got), 0u);
  ASSERT_EQ(got, 8);
  Bytes uid(serial, serial + 8);
  ASSERT_EQ(uid, testbed::Scenario::DefaultChipSerial());
  std::vector<Bytes> items;
  // Items 0 and 9 carry distinct texts because the record's serial and type code are checked
  // below; the x in the others makes a shifted index show up.
  for (int i = 0; i < 28; ++i) items.push_back(Text(i == 0 ? "SEAL-0001" : i == 9 ? "01" : "x"));
  // Just the first 20 bytes of a PNG: the signature, the IHDR length 13 and name, and four bytes
  // more. It is compared byte for byte after unmasking.
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 9};
  servers_->IssueSeal(uid, items, png);

  std::string samHex, token1;
  // Refreshes samHex and token1 by reference. The verification lambda below reads the same two
  // strings, so each new round uses the values of the latest negotiation.
  auto renegotiate = [&] {
    return kwcore::GenAuthenticateSKByPmenc2Proc(ctx_, reader_.data(), base_, nullptr, nullptr, &samHex,
                                                 &token1);
  };
  ASSERT_EQ(renegotiate(), rc::kOk);
  EXPECT_EQ(samHex, kwcore::Hex(samId_));
  auto key = PsamKey({0x1B, 0x51});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key, servers_->SessionKey({0x1B, 0x51}, samId_));

  // One verification: the server's seal data decrypts in the PSAM and fills
  // the record; the picture comes back.
  auto seal = std::make_unique<SealInfo>();
  auto verify = [&]() -> rc::Code {
    Bytes t;
    kwcore::DecodeBase64(token1, &t);
    std::string answer;
    rc::Code r = poster_.Post(kwcore::SealVerifyRequest(base_, samHex, kwcore::Hex(uid), t), &answer);
    if (r != rc::kOk) return r;
    kwcore::SealVerifyAnswer va;
    // The callback lets the answer check reset the PSAM when the server reports an expired
    // session. Without that reset the next negotiation would find the old key and send no connect
    // request.
    r = kwcore::CheckSealVerifyAnswer(
        answer, [&] { return ctx_.pell->PsamReset(reader_.data()); }, &va);
    if (r != rc::kOk) return r;
    Bytes plain(va.sealData.size());
    uint32_t plainLen = 0;
    // Operation 0 decrypts. The output needs room for the whole ciphertext, since the padding is
    // written too; plainLen then tells where the real data ends.
    r = kwcore::SKCalc(ctx_, kwcore::kVerifySessionKey, static_cast<uint32_t>(va.sealData.size()),
                       reader_.data(), 0, va.sealData.data(), plain.data(), &plainLen);
    if (r != rc::kOk) return r;
    Bytes sealItems;
    r = kwcore::CheckSealPlainAnswer({plain.data(), plainLen}, samHex, kwcore::Hex(uid), &sealItems);
    if (r != rc::kOk) return r;
    // The mask comes from the same token1 that went into the request, so t is decoded once and
    // kept for the whole attempt.
    kwcore::UnmaskPicture(va.picData, t);
    if (va.picData != png) return rc::kInvalidData;
    return kwcore::ExplainLVBufferc(seal.get(), sealItems.data(), sealItems.size());
  };
  ASSERT_EQ(verify(), rc::kOk);
  EXPECT_STREQ(seal->record.strSealSerial, "SEAL-0001");
  EXPECT_STREQ(seal->record.strSealTypeCode, "01");

  // The PSAM still holds its key: no connect request.
  ASSERT_EQ(renegotiate(), rc::kOk);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), 1);

  // A server that always says the session expired: three rounds, then its code.
  testbed::SealFault expired98;
  expired98.status = "98";
  servers_->SetFault(SealEndpoint::kSealVerify, expired98);
  // A missing key in the PSAM counts as expired too, because SKCalc reports it when the module was
  // reset and a new negotiation cures it.
  auto expired = [](rc::Code c) { return c == rc::kVerifySessionExpired || c == PELL_E_NO_SESSION_KEY; };
  EXPECT_EQ(kwcore::RunSessionRounds(verify, renegotiate, expired), rc::kVerifySessionExpired);
  // With three rounds this is 1 + 3 = 4 verifications. Renegotiation runs only between rounds, so
  // connects are the first one plus two, 3 in all.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealVerify), 1 + kwcore::kMaxSessionRounds);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kSealConnect), kwcore::kMaxSessionRounds);
  EXPECT_FALSE(PsamKey({0x1B, 0x51}).has_value());  // the last answer reset the PSAM

  // The server forgets its keys: one renegotiation, then success.
  servers_->ClearFaults();
  // The PSAM has no key either at this point, so the first attempt cannot succeed and the loop
  // must renegotiate to reach kOk.
  servers_->ExpireSessions();
  EXPECT_EQ(kwcore::RunSessionRounds(verify, renegotiate, expired), rc::kOk);
}

TEST_F(ThroughTheDispatcher, PersonalisationKeyIsShared) {
  Start(testbed::kRolePersonalisation);
  std::string samHex;
  ASSERT_EQ(kwcore::GenPersonalizeSKProc(ctx_, nullptr, nullptr, reader_.data(), base_, &samHex), rc::kOk);
  auto key = PsamKey({0x1B, 0x61});
  ASSERT_TRUE(key.has_value());
  auto serverKey = servers_->SessionKey({0x1B, 0x61}, samId_);
  ASSERT_TRUE(serverKey.has_value());
  EXPECT_EQ(*key, *serverKey);
  // 48 bytes are three whole cipher blocks, so no padding is involved.
  Bytes data(48, 0x5A), cipher(48);
  ASSERT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 48, reader_.data(), 1, data.data(), cipher.data()),
            rc::kOk);
  // Operation 1 encrypted in the PSAM; decrypting here with the server's copy shows that both
  // sides hold the same key and use it the same way.
  EXPECT_EQ(testbed::sm4::EcbDecrypt(*serverKey, cipher), data);

  // Status 2 resets the PSAM: the next probe finds no key.
  ASSERT_EQ(ctx_.pell->PsamReset(reader_.data()), 0u);
  testbed::SealFault expired;
  expired.status = "2";
  servers_->SetFault(SealEndpoint::kPersonalConnect, expired);
  EXPECT_EQ(kwcore::GenPersonalizeSKProc(ctx_, nullptr, nullptr, reader_.data(), base_, &samHex),
            rc::kSessionExpired);
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 48, reader_.data(), 1, data.data(), cipher.data()),
            PELL_E_NO_SESSION_KEY);
  // A 30-byte token2 is refused before the PSAM sees it.
  servers_->ClearFaults();
  testbed::SealFault shortToken;
  // The token is well-formed Base64url and only its length is wrong; the PSAM command takes 32
  // bytes.
  shortToken.members["Token2"] = kwcore::Base64Url(Bytes(30, 7));
  servers_->SetFault(SealEndpoint::kPersonalConnect, shortToken);
  EXPECT_EQ(kwcore::GenPersonalizeSKProc(ctx_, nullptr, nullptr, reader_.data(), base_, &samHex),
            rc::kInvalidData);
}

}  // namespace
