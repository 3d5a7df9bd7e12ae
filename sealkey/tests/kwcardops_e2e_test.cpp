// The UID, revocation, clearing and card-information flows through the real
// libPellDll.so and the Decard driver, over the PSAM and seal-chip engines on
// vpcd, with the simulated personalisation server on loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardaccess/service.h"
#include "kwcore/linked_reader.h"
#include "kwcore/server_protocol.h"
#include "kwflows/card_ops.h"
#include "testbed/bytes.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/seal_servers.h"
#include "testbed/sm4.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using testbed::SealEndpoint;

// Runs the UID, revocation, clearing and card-information calls against emulated cards and a
// loopback server, then checks the return codes, the chip's files and the requests the server
// recorded. The fixture starts the server; a test then calls Attach to put cards on the readers
// and name them in DCREADER_PAIRS and, where it needs a seal, Personalise to issue one and copy it
// to the chip. That order matters, because Personalise works on a reader Attach has stored. Cards
// and server are built from one scenario object, so both sides work from the same data.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Prefixes the value with its length: one byte below 128, 0x81 and one byte below 256, otherwise
// 0x82 and two bytes, high byte first. So 64 bytes get 40, 200 bytes get 81 C8 and 1,501 bytes get
// 82 05 DD. The last form can express at most 65,535.
Bytes Lv(const Bytes& value) {
  Bytes out;
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out = {0x81, static_cast<uint8_t>(n)};
  } else {
    out = {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// 28 seal items in slot order; `wide` fills the long slots to near their size.
std::vector<Bytes> SealItems(const std::string& code, bool wide) {
  std::vector<Bytes> items;
  // With `wide`, items 1 to 8 are 100 characters each, from 'b' repeated in item 1 to 'i' in item
  // 8, so their contents differ. These 800 bytes alone exceed what a one-byte length can express.
  for (int i = 0; i < 28; ++i) {
    if (i == 0)
      items.push_back(Text(code));
    else if (i == 9)
      items.push_back(Text("01"));
    else if (i == 12)
      items.push_back(Text("1"));
    else
      items.push_back(Text(wide && (i >= 1 && i <= 8) ? std::string(100, static_cast<char>('a' + i)) : "x"));
  }
  return items;
}

// The PNG signature, then the IHDR length of 13, its name and a width of 9. It stops before the
// height, so it can stand for a picture when a seal is issued but cannot be decoded.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,
                    0,    13,   'I',  'H',  'D',  'R',  0,    0,    0, 9};

// One emulated reader with its two cards. Members are destroyed in reverse order, so the virtual
// cards go before the engines they were built on, and the T0 layer goes before the PSAM engine it
// wraps. Keep that order when adding members.
struct Reader {
  std::unique_ptr<testbed::PsamEngine> psam;
  std::unique_ptr<testbed::T0Layer> line;
  std::unique_ptr<testbed::SealChipEngine> chip;
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard, chipCard;
  testbed::vpcd::Entry entry;
  Bytes samId;
};

class CardOps : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // Attach indexes entries_ by role, so two entries are the most a test can use. A fatal failure
    // here keeps the test body from running.
    ASSERT_EQ(entries_.size(), 2u) << "run through pcscd_harness";
    servers_ = std::make_unique<testbed::SealServers>(scenario_);
    ASSERT_TRUE(servers_->Start());
    base_ = servers_->BaseUrl();
  }
  // The environment belongs to the whole process, so a list left behind would reach the next test.
  void TearDown() override { unsetenv("DCREADER_PAIRS"); }

  // Dedicated readers with the given PSAM roles, each with a chip unless
  // `chips` says otherwise; the chips' serials differ.
  void Attach(std::vector<uint8_t> roles, std::vector<bool> chips = {}) {
    std::string pairs;
    for (size_t i = 0; i < roles.size(); ++i) {
      auto r = std::make_unique<Reader>();
      r->entry = entries_[i];
      Bytes samId = testbed::Scenario::DefaultSamId(roles[i]);
      // Adding the reader's index to the last byte gives two PSAMs of the same role different ids.
      // A test can then tell from a recorded id which reader a flow used.
      samId[7] = static_cast<uint8_t>(samId[7] + i);
      r->samId = samId;
      r->psam = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(samId));
      r->line = std::make_unique<testbed::T0Layer>(*r->psam);
      Bytes serial = testbed::Scenario::DefaultChipSerial();
      serial[7] = static_cast<uint8_t>(serial[7] + i);
      r->chip = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip(serial));
      r->psamCard = std::make_unique<testbed::vpcd::VirtualCard>(*r->line, r->entry.Port(0));
      r->chipCard = std::make_unique<testbed::vpcd::VirtualCard>(*r->chip, r->entry.Port(1));
      ASSERT_TRUE(r->psamCard->Insert());
      // Insertion is seen by pcscd with a delay. Without this wait a flow could look at the reader
      // before its card is there.
      ASSERT_TRUE(testbed::vpcd::WaitForCard(r->entry.ReaderName(0), true));
      // An empty `chips` means a chip on every reader; otherwise it needs one entry for each role.
      // A reader without a chip still has its chip slot named in the pair below, so the driver
      // finds the slot empty.
      if (chips.empty() || chips[i]) {
        ASSERT_TRUE(r->chipCard->Insert());
        ASSERT_TRUE(testbed::vpcd::WaitForCard(r->entry.ReaderName(1), true));
      }
      if (!pairs.empty()) pairs += ";";
      // Slot 0 holds the PSAM and slot 1 the chip. Two readers give "psam0|chip0;psam1|chip1", in
      // the order of `roles`.
      pairs += r->entry.ReaderName(0) + "|" + r->entry.ReaderName(1);
      readers_.push_back(std::move(r));
    }
    setenv("DCREADER_PAIRS", pairs.c_str(), 1);
  }

  Bytes Serial(size_t i) {
    return readers_[i]->chipCard->WithEngine(
        [&](testbed::CardEngine&) { return readers_[i]->chip->Serial(); });
  }
  Bytes SamId(size_t i) { return readers_[i]->samId; }
  Bytes ChipFile(size_t i, uint16_t fid) {
    return readers_[i]->chipCard->WithEngine(
        [&](testbed::CardEngine&) { return readers_[i]->chip->File(fid); });
  }
  void SetChipFile(size_t i, uint16_t fid, Bytes content) {
    // The content is moved into the engine, so `content` is spent afterwards. The 0 only gives
    // WithEngine a value to hand back.
    readers_[i]->chipCard->WithEngine([&](testbed::CardEngine&) {
      readers_[i]->chip->SetFile(fid, std::move(content));
      return 0;
    });
  }
  // The seal issued and written on reader i's chip as the personalisation does.
  void Personalise(size_t i, const std::string& code, bool wide) {
    Bytes uid = Serial(i);
    // The seal must be issued first, because the file fetched next is the one the server holds for
    // this uid. It is then padded with zeros to 4,096 bytes, so nothing of an earlier file 7 stays
    // behind it.
    servers_->IssueSeal(uid, SealItems(code, wide), kPng);
    Bytes f7 = servers_->ChipSealFile(uid);
    f7.resize(4096, 0);
    SetChipFile(i, testbed::kFileSealData, f7);
  }

  // Declared first and so destroyed last, after the readers and the server that were built from
  // it.
  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<testbed::SealServers> servers_;
  std::string base_;
};

// ---- UID ----

struct UidCase {
  uint8_t role;
  bool wide;
};
class UidRead : public CardOps, public ::testing::WithParamInterface<UidCase> {};

TEST_P(UidRead, GivesSerialAndSealCode) {
  Attach({GetParam().role});
  Personalise(0, "SEAL-0001", GetParam().wide);
  if (GetParam().wide) {
    // Two marker bytes come first, so the length form is the third byte. The eight long items need
    // more than 255 bytes, hence 0x82 and two length bytes. The check makes sure that this case
    // really covers long data.
    Bytes f7 = ChipFile(0, testbed::kFileSealData);
    ASSERT_EQ(f7[2], 0x82);  // item A runs past the first read
  }
  uint8_t uid[8] = {};
  char code[20];
  // The filler is not zero, so the comparison below passes only if the flow writes the terminator
  // itself.
  std::memset(code, 0x55, sizeof code);
  ASSERT_EQ(kw::SealGetSealSerialIDProc(uid, code), 0u);
  EXPECT_EQ(Bytes(uid, uid + 8), Serial(0));
  EXPECT_STREQ(code, "SEAL-0001");
}
// Either role may read the UID. One row pairs the personalisation role with short items, the other
// the verification role with long ones.
INSTANTIATE_TEST_SUITE_P(RolesAndSizes, UidRead,
                         ::testing::Values(UidCase{testbed::kRolePersonalisation, false},
                                           UidCase{testbed::kRoleVerification, true}));

TEST_F(CardOps, UidOfABlankCarrierIsWrittenAndNoSealDataIsReported) {
  Attach({testbed::kRolePersonalisation});
  uint8_t uid[8] = {};
  char code[20];
  std::memset(code, 0x55, sizeof code);
  // The serial is delivered even though the call fails, so a caller can identify a blank carrier.
  // The code buffer must keep its filler, which shows that nothing was written to it.
  EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, code), rc::kNoSealData);
  EXPECT_EQ(Bytes(uid, uid + 8), Serial(0));
  EXPECT_EQ(static_cast<uint8_t>(code[0]), 0x55);
}

TEST_F(CardOps, UidOfAnOldFormatCarrierReadsItsSealCode) {
  Attach({testbed::kRoleVerification});
  Bytes uid = Serial(0);
  // 13 old-format items: a 13th item longer than the new format's state slot.
  Bytes items;
  // Each of the twelve items carries its own length. Item 0 takes 9 bytes and the eleven others 2
  // each, 31 in all; the trailing item adds 25 and makes 56.
  for (int i = 0; i < 12; ++i) {
    Bytes v = i == 0 ? Text("OLD-0007") : Text("y");
    Bytes lv = Lv(v);
    items.insert(items.end(), lv.begin(), lv.end());
  }
  Bytes last = Lv(Text("an ignored trailing item"));
  items.insert(items.end(), last.begin(), last.end());
  // The cipher works on 16-byte blocks, so the 56 bytes are padded to 64. The key is taken for
  // this chip's serial, so data encrypted for another uid would not decrypt here.
  Bytes cipher = testbed::sm4::EcbEncrypt(scenario_.SealDataKey(uid), testbed::sm4::Pad80(items));
  // The file starts directly with the length, here 40 for 64 bytes, and has no 90 80 marker in
  // front. That is how it differs from the heads used in the next test.
  Bytes f7 = Lv(cipher);
  f7.resize(4096, 0);
  SetChipFile(0, testbed::kFileSealData, f7);
  uint8_t out[8] = {};
  char code[20] = {};
  ASSERT_EQ(kw::SealGetSealSerialIDProc(out, code), 0u);
  EXPECT_STREQ(code, "OLD-0007");
}

TEST_F(CardOps, UidRefusesHostileSealDataHeaders) {
  Attach({testbed::kRoleVerification});
  // The last two rows both give a length of zero but end differently: a plain 00 after the marker
  // means no seal data, while 81 00 is a malformed length.
  struct Row {
    Bytes head;
    rc::Code code;
  } rows[] = {
      {{0x90, 0x80, 0x83, 0x00, 0x10, 0x00}, rc::kBadLv},  // a length form the seal data never uses
      {{0x90, 0x80, 0x82, 0x05, 0xDD}, rc::kBadLv},        // 1,501 bytes: more than any carrier holds
      {{0x90, 0x80, 0x81, 0x00}, rc::kBadLv},              // an empty item
      {{0x90, 0x80, 0x00}, rc::kNoSealData},
  };
  for (const Row& row : rows) {
    Bytes f7 = row.head;
    // The rest is filled with A5 instead of zeros, so the expected code has to come from the
    // header and not from an empty file behind it.
    f7.resize(4096, 0xA5);
    SetChipFile(0, testbed::kFileSealData, f7);
    uint8_t uid[8] = {};
    char code[20] = {};
    EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, code), row.code) << testbed::HexText(row.head);
    EXPECT_EQ(Bytes(uid, uid + 8), Serial(0));
    EXPECT_EQ(code[0], 0);
  }
}

TEST_F(CardOps, UidRefusesNullBuffersAndTwoPersonalisationReaders) {
  uint8_t uid[8] = {};
  char code[20] = {};
  // No reader is attached yet, so kInvalidParam shows that the pointers are checked before any
  // device is looked for.
  EXPECT_EQ(kw::SealGetSealSerialIDProc(nullptr, code), rc::kInvalidParam);
  EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, nullptr), rc::kInvalidParam);
  Attach({testbed::kRolePersonalisation, testbed::kRolePersonalisation});
  EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, code), rc::kMultiplePersoDevices);
  // The dispatcher keeps the readers it refused open; with one reader left a
  // flow lists and releases them again.
  setenv("DCREADER_PAIRS",
         (readers_[0]->entry.ReaderName(0) + "|" + readers_[0]->entry.ReaderName(1)).c_str(), 1);
  // The chip is blank, so kNotPersonalised means the flow got as far as reading it. A reader still
  // held from the refused call would give another code.
  EXPECT_EQ(kw::ReadCardInfo(), rc::kNotPersonalised);
}

TEST_F(CardOps, UidWithoutDedicatedReaderOrCarrierFindsNoDevice) {
  setenv("DCREADER_PAIRS", "", 1);
  cardaccess::ServiceSettings().folder = "/nonexistent-starter-folder";  // pcscd runs: never needed
  uint8_t uid[8] = {};
  char code[20] = {};
  EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, code), rc::kNoDevice);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), 0u);
}

// ---- revocation ----

TEST_F(CardOps, RevocationThroughThePersonalisationReaderIsStored) {
  Attach({testbed::kRolePersonalisation});
  Personalise(0, "SEAL-0001", false);
  ASSERT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0001", "\xB9\xAB\xD5\xC2", "lost", 0), 0u);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 1);  // the session key first
  auto revs = servers_->Revocations();
  ASSERT_EQ(revs.size(), 1u);
  // The server records both ids as hex text, so the raw bytes are converted before comparing.
  EXPECT_EQ(revs[0].uid, testbed::HexText(Serial(0)));
  EXPECT_EQ(revs[0].samId, testbed::HexText(SamId(0)));
  EXPECT_EQ(revs[0].sealCode, "SEAL-0001");
  EXPECT_EQ(revs[0].sealName, "\xB9\xAB\xD5\xC2");  // GBK bytes unchanged
  EXPECT_EQ(revs[0].cause, "lost");
  auto seal = servers_->Seal(Serial(0));
  ASSERT_TRUE(seal.has_value());
  EXPECT_EQ(seal->stage, testbed::IssuedSeal::Stage::kRevoked);
}

TEST_F(CardOps, RevocationRefusedByTheServerLeavesTheStore) {
  Attach({testbed::kRolePersonalisation});
  Personalise(0, "SEAL-0001", false);
  testbed::SealFault refused;
  // The server's negative status ends up in the low part of the code: 66 is 0x42, which with
  // 0xE0200000 gives 0xE0200042.
  refused.status = "-66";
  servers_->SetFault(SealEndpoint::kRevoke, refused);
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0001", "n", "c", 0), 0xE0200042u);
  // A refused revocation must not move the seal on from the confirmed stage in which it was
  // issued.
  EXPECT_EQ(servers_->Seal(Serial(0))->stage, testbed::IssuedSeal::Stage::kConfirmed);
  // An answer that is no JSON, and one without a status.
  servers_->ClearFaults();
  testbed::SealFault raw;
  raw.rawBody = "<html>";
  servers_->SetFault(SealEndpoint::kRevoke, raw);
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0001", "n", "c", 0), rc::kInvalidData);
  raw.rawBody = "{}";
  servers_->SetFault(SealEndpoint::kRevoke, raw);
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0001", "n", "c", 0), rc::kFileNotFound);
}

TEST_F(CardOps, RevocationThroughAVerificationReaderIsRefusedBeforeAnyRequest) {
  Attach({testbed::kRoleVerification});
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0001", "n", "c", 0), rc::kVerifyReaderCannotRevoke);
  // Neither the session-key request nor the revocation may go out, so the role has to be checked
  // before the first contact with the server.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 0);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kRevoke), 0);
  EXPECT_EQ(kw::SealRevoke(nullptr, "a", "b", "c", 0), rc::kInvalidParam);
  // The flag does not relax the parameter check: a null cause is refused with it as well.
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "a", "b", nullptr, 1), rc::kInvalidParam);
}

TEST_F(CardOps, RevocationWithoutChipGoesBySealCode) {
  Attach({testbed::kRolePersonalisation}, {false});
  // The seal exists only on the server, under the serial of a chip that is on no reader. The flow
  // can name it only by its code.
  servers_->IssueSeal(testbed::Scenario::DefaultChipSerial(), SealItems("SEAL-0002", false), kPng);
  std::vector<uint32_t> errors;
  TriLogSetCapture(
      [](const TriLogRecord* r, void* user) {
        if (r->kind == kTriLogError) static_cast<std::vector<uint32_t>*>(user)->push_back(r->code);
      },
      &errors);
  ASSERT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0002", "n", "c", 0), 0u);
  // The callback holds a pointer to the local vector, so it has to be removed before the test
  // ends.
  TriLogSetCapture(nullptr, nullptr);
  // No chip is accepted here, so it is no failure in the log.
  EXPECT_TRUE(errors.empty()) << std::hex << errors.front();
  auto revs = servers_->Revocations();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].uid, "");
  EXPECT_EQ(revs[0].samId, testbed::HexText(SamId(0)));
  EXPECT_EQ(servers_->Seal(testbed::Scenario::DefaultChipSerial())->stage,
            testbed::IssuedSeal::Stage::kRevoked);
}

TEST_F(CardOps, RevocationWithAFlagTakesTheOneReaderUnclassifiedOrNone) {
  Attach({testbed::kRoleVerification});
  Personalise(0, "SEAL-0003", false);
  ASSERT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0003", "n", "c", 1), 0u);
  // With the flag the role is not examined, so a verification reader will do, and no session key
  // is requested.
  EXPECT_EQ(servers_->Hits(SealEndpoint::kPersonalConnect), 0);
  ASSERT_EQ(servers_->Revocations().size(), 1u);
  EXPECT_EQ(servers_->Revocations()[0].uid, testbed::HexText(Serial(0)));
  EXPECT_EQ(servers_->Revocations()[0].samId, testbed::HexText(SamId(0)));

  setenv("DCREADER_PAIRS", "", 1);
  // Any non-zero flag counts, here 7. No seal was issued under this code, yet the request is
  // recorded and answered with success, with both ids empty because there is no reader.
  ASSERT_EQ(kw::SealRevoke(base_.c_str(), "SEAL-0004", "n", "c", 7), 0u);
  ASSERT_EQ(servers_->Revocations().size(), 2u);
  EXPECT_EQ(servers_->Revocations()[1].uid, "");
  EXPECT_EQ(servers_->Revocations()[1].samId, "");
}

TEST_F(CardOps, RevocationWithAFlagRefusesTwoReaders) {
  Attach({testbed::kRoleVerification, testbed::kRolePersonalisation});
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "S", "n", "c", 1), rc::kMultipleDevices);
  EXPECT_EQ(servers_->Hits(SealEndpoint::kRevoke), 0);
  // Without the flag the personalisation reader of the two is used.
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "S", "n", "c", 0), 0u);
  ASSERT_EQ(servers_->Revocations().size(), 1u);
  // The two ids come from different readers: the sam id from the personalisation reader at index
  // 1, the uid from the chip at index 0. The serials differ by one in the last byte, so these
  // checks can tell them apart.
  EXPECT_EQ(servers_->Revocations()[0].samId, testbed::HexText(SamId(1)));
  EXPECT_EQ(servers_->Revocations()[0].uid, testbed::HexText(Serial(0)));
}

TEST_F(CardOps, RevocationPassesTransportFailuresThrough) {
  Attach({testbed::kRolePersonalisation});
  testbed::SealFault http;
  http.httpStatus = 503;
  servers_->SetFault(SealEndpoint::kRevoke, http);
  // The HTTP status is kept in the low half: 503 is 0x1F7, so the code is 0xE02201F7.
  EXPECT_EQ(kw::SealRevoke(base_.c_str(), "S", "n", "c", 0), 0xE0220000u | 503u);
  std::string closed = "http://127.0.0.1:1";
  // Only the upper half is compared, since the lower half carries the detail of the connection
  // failure.
  EXPECT_EQ(kw::SealRevoke(closed.c_str(), "S", "n", "c", 1) >> 16, 0xE021u);
}

// ---- clearing and card information ----

TEST_F(CardOps, ClearingErasesTheSealDataAndCardInformationSeesIt) {
  Attach({testbed::kRolePersonalisation});
  Personalise(0, "SEAL-0001", true);
  Bytes before = ChipFile(0, testbed::kFileSealData);
  EXPECT_EQ(kw::ReadCardInfo(), 0u);
  ASSERT_EQ(kw::ClearCard(), 0u);
  Bytes after = ChipFile(0, testbed::kFileSealData);
  // Fatal, because the ranges below are cut at offset 1,300 and rely on both copies having the
  // same length.
  ASSERT_EQ(after.size(), before.size());
  // Clearing overwrites the first 1,300 bytes only; the other 2,796 of the 4,096 must stay as they
  // were.
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 1300), Bytes(1300, 0));
  EXPECT_EQ(Bytes(after.begin() + 1300, after.end()), Bytes(before.begin() + 1300, before.end()));
  EXPECT_EQ(kw::ReadCardInfo(), rc::kNotPersonalised);
  uint8_t uid[8] = {};
  char code[20] = {};
  EXPECT_EQ(kw::SealGetSealSerialIDProc(uid, code), rc::kNoSealData);
}

TEST_F(CardOps, ClearingAndCardInformationNeedExactlyOneReader) {
  // No reader: the dispatcher's listing fails, and that failure is the answer.
  setenv("DCREADER_PAIRS", "", 1);
  // The UID flow answers kNoDevice for the same empty list. These two flows pass on the driver's
  // own code instead.
  EXPECT_EQ(kw::ClearCard(), PELL_E_NO_READER);
  EXPECT_EQ(kw::ReadCardInfo(), PELL_E_NO_READER);
  // The roles differ on purpose: unlike the UID flow, these two do not pick a reader by its role.
  Attach({testbed::kRolePersonalisation, testbed::kRoleVerification});
  EXPECT_EQ(kw::ClearCard(), rc::kMultipleDevices);
  EXPECT_EQ(kw::ReadCardInfo(), rc::kMultipleDevices);
}

TEST_F(CardOps, ClearingRefusedByTheChipWritesNothing) {
  Attach({testbed::kRolePersonalisation});
  Personalise(0, "SEAL-0001", false);
  Bytes before = ChipFile(0, testbed::kFileSealData);
  // The chip refuses the write authentication.
  readers_[0]->chipCard->WithEngine([&](testbed::CardEngine&) {
    readers_[0]->chip->faults().ForceStatusWords(0x6982, 100);
    return 0;
  });
  // The test asks only for some failure, not for a certain code. What counts is the unchanged file
  // below.
  EXPECT_NE(kw::ClearCard(), 0u);
  // The forced status would also hit the commands of ReadCardInfo, so it has to be lifted before
  // that flow can confirm that the seal data is still there.
  readers_[0]->chipCard->WithEngine([&](testbed::CardEngine&) {
    readers_[0]->chip->faults().Clear();
    return 0;
  });
  EXPECT_EQ(ChipFile(0, testbed::kFileSealData), before);
  EXPECT_EQ(kw::ReadCardInfo(), 0u);
}

TEST_F(CardOps, CardInformationWithoutChipReportsTheReader) {
  Attach({testbed::kRolePersonalisation}, {false});
  EXPECT_EQ(kw::ReadCardInfo(), PELL_E_NO_CARD);
  EXPECT_EQ(kw::ClearCard(), PELL_E_NO_CARD);
}

}  // namespace
