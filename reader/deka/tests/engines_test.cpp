// The driver layers against the test bed's PSAM (behind its T=0 line layer)
// and seal chip on a simulated reader.
#include <gtest/gtest.h>

#include "fixture.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/session_key.h"
#include "testbed/t0_layer.h"

namespace deka::test {
namespace {

using testbed::PsamEngine;
using testbed::Scenario;
using testbed::SealChipEngine;
using testbed::T0Layer;

// Runs the manager and card classes against working card models instead of scripted answers. A
// scenario supplies both cards and the keys; the PSAM sits behind a T=0 layer, and both are put
// into one simulated reader that is enumerated and connected before each test. Tests send commands
// through the card object and compare the replies with state read straight from the engines, which
// shows whether a value survived disconnect or reset.
class EngineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is shared by the whole process, so readers left by an earlier test would change the
    // count and the numbers.
    SimHidBus::Get().Clear();
    psam_ = std::make_shared<PsamEngine>(scenario_.MakePsam());
    line_ = std::make_shared<T0Layer>(*psam_, T0Layer::Options{true});
    chip_ = std::make_shared<SealChipEngine>(scenario_.MakeChip());
    reader_ = SimHidBus::Get().Attach("sim:hid:1");
    reader_->InsertPsam(line_);
    reader_->PlaceChip(chip_);
    manager_ = std::make_unique<HIDSmartCard>();
    // Listing has to come before connecting, because it is what gives the reader its number 1.
    ASSERT_EQ(manager_->EnumerateReaders(nullptr), 1u);
    manager_->connectReader(1, false);
    card_ = manager_->GetReaderCard(1);
  }
  void TearDown() override {
    // Card first, then manager: the handle count below is only meaningful once both are gone.
    card_.reset();
    manager_.reset();
    EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
    SimHidBus::Get().Clear();
  }

  // Returns a copy without the status, so a token stays usable after the next Send replaces the
  // response.
  Bytes Data() const {
    auto d = card_->Apdu().ResponseData();
    return {d.begin(), d.end()};
  }

  // Asks the PSAM which session key it holds; 0 means none. An empty answer makes at(0) throw,
  // which fails the test.
  uint8_t SessionKeyIndex() {
    EXPECT_EQ(card_->Send(kProtocolPsam, Bytes{0x80, 0x3A, 0x1B, 0x51, 0x01}), 0x9000);
    return Data().at(0);
  }

  Scenario scenario_;
  std::shared_ptr<PsamEngine> psam_;
  std::shared_ptr<T0Layer> line_;
  std::shared_ptr<SealChipEngine> chip_;
  std::shared_ptr<SimHidReader> reader_;
  std::unique_ptr<HIDSmartCard> manager_;
  std::shared_ptr<PELLCard> card_;
};

TEST_F(EngineReader, ConnectCachesTheSerialsOfBothCards) {
  std::array<uint8_t, 8> s{};
  manager_->GetCachedSerial(1, 1, s);
  Bytes file5 = psam_->File(testbed::kFileSerial);
  // The serial starts at offset 1 of the file, so byte 0 is skipped and the next 8 are compared.
  EXPECT_EQ(Bytes(s.begin(), s.end()), Bytes(file5.begin() + 1, file5.begin() + 9));
  manager_->GetCachedSerial(1, 2, s);
  EXPECT_EQ(Bytes(s.begin(), s.end()), chip_->Serial());
}

TEST_F(EngineReader, WrongLeIsCorrectedOnTheLine) {
  // Le 00 asks for 256 bytes, not the serial's own length; the caller still sees just the final
  // status and data.
  EXPECT_EQ(card_->Send(kProtocolPsam, Bytes{0xBF, 0xC8, 0x01, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(Data(), scenario_.psamSerial);
}

TEST_F(EngineReader, SessionKeyLivesUntilThePsamIsPoweredOnAgain) {
  ASSERT_EQ(card_->Send(kProtocolPsam, Bytes{0x80, 0x2A, 0x1B, 0x51, 0x10}), 0x9000);
  Bytes token1 = Data();
  ASSERT_EQ(token1.size(), 16u);
  // Plays the other side of the key agreement: from the shared master key and token1 it works out
  // token2 and the session key the PSAM should reach.
  auto answer = testbed::sessionkey::AnswerToken1(scenario_.Master(testbed::kVerifySessionMaster), token1);
  // Case 4 under T=0: sent without Le, the index fetched with GET RESPONSE.
  Bytes generate = Cat(Cat({0x80, 0x3A, 0x1B, 0x51, 0x20}, answer.token2), {0x01});
  ASSERT_EQ(card_->Send(kProtocolPsam, generate), 0x9000);
  const uint8_t index = Data().at(0);
  EXPECT_NE(index, 0);
  EXPECT_EQ(psam_->SessionKey(testbed::kVerifySessionMaster), answer.sessionKey);

  // Disconnecting closes the device but leaves the PSAM powered, so the key index must come back
  // unchanged.
  manager_->disconnectReader(1);
  manager_->connectReader(1, false);
  EXPECT_EQ(SessionKeyIndex(), index);

  // A reset powers the PSAM on again, which drops the key: the index falls to 0 and the engine
  // holds no key.
  manager_->resetReader(1);
  EXPECT_EQ(SessionKeyIndex(), 0);
  EXPECT_FALSE(psam_->SessionKey(testbed::kVerifySessionMaster).has_value());
}

}  // namespace
}  // namespace deka::test
