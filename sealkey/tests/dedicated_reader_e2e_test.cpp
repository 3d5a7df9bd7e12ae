// The dedicated-reader helpers through the real libPellDll.so and the real
// Decard driver beside it, over the PSAM and seal-chip engines on vpcd, with
// the session-key servers' stand-in on loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kwcore/dedicated_reader.h"
#include "kwcore/linked_reader.h"
#include "sim_servers.h"
#include "testbed/loopback_server.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;

class ThroughTheDispatcher : public ::testing::Test {
 protected:
  void Start(uint8_t role) {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through pcscd_harness";
    entry_ = entries[0];
    psam_ = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(role));
    line_ = std::make_unique<testbed::T0Layer>(*psam_);
    chip_ = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
    psamCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*line_, entry_.Port(0));
    chipCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*chip_, entry_.Port(1));
    setenv("DCREADER_PAIRS", (entry_.ReaderName(0) + "|" + entry_.ReaderName(1)).c_str(), 1);
    ASSERT_TRUE(psamCard_->Insert());
    ASSERT_TRUE(chipCard_->Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(1), true));

    sims_ = std::make_unique<fake::SessionKeyServers>(scenario_.Master(testbed::kVerifySessionMaster),
                                                      scenario_.Master(testbed::kPersoSessionMaster));
    for (const char* path : {"/PersonalVerify/seal/connect/json", "/PersonalVerify/seal/verify/json",
                             "/personal/signet/connect"}) {
      server_.server().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        std::string answer;
        sims_->Post({path, req.body, 0}, &answer);
        res.set_content(answer, "text/plain");
      });
    }
    ASSERT_TRUE(server_.Start());
    base_ = server_.Url("");
    ctx_.pell = kwcore::LinkedReaderTable();
    ctx_.http = &poster_;

    kwcore::ReaderListing listing;
    ASSERT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, nullptr, nullptr), rc::kOk);
    ASSERT_EQ(listing.count, 1);
    kwcore::SamRoles roles;
    ASSERT_EQ(kwcore::GetSamIdPro(ctx_, listing, nullptr, nullptr, &roles), rc::kOk);
    ASSERT_EQ(role == testbed::kRolePersonalisation ? roles.persoCount : roles.verifyCount, 1);
    reader_ = listing.id1;
  }
  void TearDown() override {
    if (ctx_.pell != nullptr) ctx_.pell->DisconnectDev(reader_.data());
  }

  std::optional<Bytes> PsamKey(testbed::KeyRef ref) {
    std::optional<Bytes> key;
    psamCard_->WithEngine([&](testbed::CardEngine&) { key = psam_->SessionKey(ref); });
    return key;
  }

  testbed::Scenario scenario_;
  testbed::vpcd::Entry entry_;
  std::unique_ptr<testbed::PsamEngine> psam_;
  std::unique_ptr<testbed::T0Layer> line_;
  std::unique_ptr<testbed::SealChipEngine> chip_;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard_, chipCard_;
  std::unique_ptr<fake::SessionKeyServers> sims_;
  testbed::LoopbackServer server_;
  std::string base_;
  kwcore::CurlPoster poster_;
  kwcore::ReaderContext ctx_;
  kwcore::ReaderId reader_{};
};

TEST_F(ThroughTheDispatcher, VerificationKeyIsSharedReusedAndRenegotiatedBounded) {
  Start(testbed::kRoleVerification);
  std::string samHex, token1;
  ASSERT_EQ(
      kwcore::GenAuthenticateSKByPmenc2Proc(ctx_, reader_.data(), base_, nullptr, nullptr, &samHex, &token1),
      rc::kOk);
  auto key = PsamKey({0x1B, 0x51});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, sims_->verifyKeys[samHex]);

  // One verification: the server's seal data decrypts in the PSAM.
  auto verify = [&]() -> rc::Code {
    Bytes t;
    kwcore::DecodeBase64(token1, &t);
    std::string answer;
    rc::Code r = poster_.Post(kwcore::SealVerifyRequest(base_, samHex, "0102030405060708", t), &answer);
    if (r != rc::kOk) return r;
    kwcore::SealVerifyAnswer va;
    r = kwcore::CheckSealVerifyAnswer(
        answer, [&] { return ctx_.pell->PsamReset(reader_.data()); }, &va);
    if (r != rc::kOk) return r;
    Bytes plain(va.sealData.size());
    uint32_t plainLen = 0;
    r = kwcore::SKCalc(ctx_, kwcore::kVerifySessionKey, static_cast<uint32_t>(va.sealData.size()),
                       reader_.data(), 0, va.sealData.data(), plain.data(), &plainLen);
    if (r != rc::kOk) return r;
    Bytes items;
    r = kwcore::CheckSealPlainAnswer({plain.data(), plainLen}, samHex, "0102030405060708", &items);
    if (r == rc::kOk && items != sims_->sealItems) r = rc::kInvalidData;
    return r;
  };
  EXPECT_EQ(verify(), rc::kOk);

  // The PSAM still holds its key: no connect request.
  ASSERT_EQ(
      kwcore::GenAuthenticateSKByPmenc2Proc(ctx_, reader_.data(), base_, nullptr, nullptr, &samHex, &token1),
      rc::kOk);
  EXPECT_EQ(sims_->Count("/seal/connect/json"), 1);

  // A server that always says the session expired: three rounds, then its code.
  sims_->verifyAlways98 = true;
  auto renegotiate = [&] {
    return kwcore::GenAuthenticateSKByPmenc2Proc(ctx_, reader_.data(), base_, nullptr, nullptr, &samHex,
                                                 &token1);
  };
  auto expired = [](rc::Code c) { return c == rc::kVerifySessionExpired || c == PELL_E_NO_SESSION_KEY; };
  EXPECT_EQ(kwcore::RunSessionRounds(verify, renegotiate, expired), rc::kVerifySessionExpired);
  EXPECT_EQ(sims_->Count("/seal/verify/json"), 1 + kwcore::kMaxSessionRounds);
  EXPECT_EQ(sims_->Count("/seal/connect/json"), 1 + kwcore::kMaxSessionRounds - 1);
  EXPECT_FALSE(PsamKey({0x1B, 0x51}).has_value());  // the last answer reset the PSAM

  // After the reset the next negotiation agrees again.
  sims_->verifyAlways98 = false;
  EXPECT_EQ(kwcore::RunSessionRounds(verify, renegotiate, expired), rc::kOk);
}

TEST_F(ThroughTheDispatcher, PersonalisationKeyIsShared) {
  Start(testbed::kRolePersonalisation);
  std::string samHex;
  ASSERT_EQ(kwcore::GenPersonalizeSKProc(ctx_, nullptr, nullptr, reader_.data(), base_, &samHex), rc::kOk);
  auto key = PsamKey({0x1B, 0x61});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, sims_->persoKeys[samHex]);
  Bytes data(48, 0x5A), cipher(48);
  ASSERT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 48, reader_.data(), 1, data.data(), cipher.data()),
            rc::kOk);
  EXPECT_EQ(testbed::sm4::EcbDecrypt(sims_->persoKeys[samHex], cipher), data);

  // Status 2 resets the PSAM: the next probe finds no key.
  ASSERT_EQ(ctx_.pell->PsamReset(reader_.data()), 0u);
  sims_->connectStatus = "2";
  EXPECT_EQ(kwcore::GenPersonalizeSKProc(ctx_, nullptr, nullptr, reader_.data(), base_, &samHex),
            rc::kSessionExpired);
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 48, reader_.data(), 1, data.data(), cipher.data()),
            PELL_E_NO_SESSION_KEY);
}

}  // namespace
