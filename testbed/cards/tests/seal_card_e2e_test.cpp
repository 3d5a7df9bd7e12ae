// The seal carrier through the real path: pcsc-lite -> pcscd -> vpcd ->
// (T=0 line layer) -> engine. Entries scA and scB give two readers each.
#include <gtest/gtest.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "oracle.h"
#include "testbed/psam_engine.h"
#include "testbed/seal_card_engine.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::SealCardSlot;
using testbed::vpcd::VirtualCard;

// P1 04 selects by application name, here the eight bytes after Lc.
const Bytes kSelectAid = HexBytes("00 A4 04 00 08 A0 00 00 04 4B 57 4D 50");
// Nested tag-length-value data: 6F holds 5 bytes, in which A5 holds 3, in which 97 holds one. The
// total of 7 is the length in the 61 07 answers below.
const Bytes kFci = HexBytes("6F 05 A5 03 97 01 02");

struct Inserted {
  Inserted(testbed::SealCardImage image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  // Has to stay declared above vc, whose constructor takes slot.line(). On destruction the order
  // reverses, so vc goes before the line it uses.
  SealCardSlot slot;
  VirtualCard vc;
};

// Owns the PC/SC context, the card handles and the inserted carriers of one test. TearDown closes
// handles and context while the carriers still exist, since members are destroyed after it.
class SealCardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // ctx_ before releasing it.
    ASSERT_EQ(entries_.size(), 2u) << "run through pcscd_harness with two --vpcd entries";
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    for (auto h : handles_) SCardDisconnect(h, SCARD_LEAVE_CARD);
    if (ctx_ != 0) SCardReleaseContext(ctx_);
  }

  // Waits until pcscd reports the card, because a connect straight after insertion could come too
  // early. The returned reference stays valid when cards_ grows, as the vector holds pointers.
  // Checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Inserted& Insert(int entry, const Bytes& atr, int slot = 0) {
    cards_.push_back(std::make_unique<Inserted>(
        scenario_.MakeSealCard(testbed::Scenario::DefaultCarrierSerial(), atr), entries_[entry].Port(slot)));
    EXPECT_TRUE(cards_.back()->vc.Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(entries_[entry].ReaderName(slot), true));
    return *cards_.back();
  }
  // Offers both protocols and lets the card's ATR decide; the choice comes back through protocol
  // and must be passed on to Transmit.
  SCARDHANDLE Connect(int entry, DWORD* protocol, int slot = 0) {
    SCARDHANDLE h = 0;
    EXPECT_EQ(SCardConnect(ctx_, entries_[entry].ReaderName(slot).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, protocol),
              SCARD_S_SUCCESS);
    handles_.push_back(h);
    return h;
  }
  static Bytes Transmit(SCARDHANDLE h, DWORD protocol, const Bytes& cmd) {
    // Room for a full short answer: 256 data bytes and two status bytes are 258.
    uint8_t buf[300];
    DWORD len = sizeof buf;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // On entry len is the buffer's capacity, on return the answer's length.
    LONG r = SCardTransmit(h, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, buf, &len);
    EXPECT_EQ(r, SCARD_S_SUCCESS);
    return r == SCARD_S_SUCCESS ? Bytes(buf, buf + len) : Bytes{};
  }
  // The ATR pcscd reports for a reader, without connecting.
  Bytes ReaderAtr(const std::string& reader) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // With UNAWARE and a timeout of 0 the call returns the present state at once instead of
    // waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &state, 1), SCARD_S_SUCCESS);
    return Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr);
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  SCARDCONTEXT ctx_ = 0;
  std::vector<SCARDHANDLE> handles_;
  std::vector<std::unique_ptr<Inserted>> cards_;
};

TEST_F(SealCardE2e, T0CarrierAnswers61xxAndServesGetResponse) {
  Inserted& c = Insert(0, testbed::carrier_atr::kFamily1);
  DWORD protocol = 0;
  SCARDHANDLE h = Connect(0, &protocol);
  ASSERT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));

  EXPECT_EQ(Transmit(h, protocol, kSelectAid), HexBytes("61 07"));
  // Le repeats the 07 from the previous answer and fetches the data held back by T=0.
  EXPECT_EQ(Transmit(h, protocol, HexBytes("00 C0 00 00 07")), testbed::Concat({kFci, HexBytes("90 00")}));
  EXPECT_EQ(Transmit(h, protocol, HexBytes("00 A4 00 00 02 00 05")), HexBytes("90 00"));
  Bytes serial = Transmit(h, protocol, HexBytes("00 B0 00 00 09"));
  EXPECT_EQ(serial,
            testbed::Concat({Bytes{0x08}, testbed::Scenario::DefaultCarrierSerial(), HexBytes("90 00")}));
  // Offset 5A hex is 90, which leaves 6 of the 16 bytes asked for.
  EXPECT_EQ(Transmit(h, protocol, HexBytes("00 B0 00 5A 10")), HexBytes("6C 06"));  // 96-byte file

  // The engine saw the command, not the line's GET RESPONSE.
  auto commands = c.vc.WithEngine([&](testbed::CardEngine&) { return c.slot.card().journal().Commands(); });
  // Five commands were sent and four are recorded: two selects and two reads, including the one
  // answered 6C 06.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], kSelectAid);
}

// The special and the "no selection" ATRs (TA1 present) connect under T=0.
TEST_F(SealCardE2e, EveryT0AtrOfTheTableConnects) {
  const Bytes atrs[] = {testbed::carrier_atr::kSpecial, testbed::carrier_atr::kNoSelection[0],
                        testbed::carrier_atr::kNoSelection[2], testbed::carrier_atr::kNoSelection[4]};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // k / 2 picks the entry and k % 2 the reader in it: 0, 1, 2, 3 go to (0,0), (0,1), (1,0),
    // (1,1). The four carriers stay inserted together, so none may share a reader.
    Insert(k / 2, atrs[k], k % 2);
    DWORD protocol = 0;
    SCARDHANDLE h = Connect(k / 2, &protocol, k % 2);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(ReaderAtr(entries_[k / 2].ReaderName(k % 2)), atrs[k]);
    EXPECT_EQ(Transmit(h, protocol, kSelectAid), HexBytes("61 07"));
  }
}

TEST_F(SealCardE2e, T1CarrierAnswersDataAtOnce) {
  Insert(1, testbed::carrier_atr::kFamily3);
  DWORD protocol = 0;
  SCARDHANDLE h = Connect(1, &protocol);
  ASSERT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  EXPECT_EQ(Transmit(h, protocol, kSelectAid), testbed::Concat({kFci, HexBytes("90 00")}));
  // Eight random bytes and two status bytes; the value itself cannot be predicted.
  EXPECT_EQ(Transmit(h, protocol, HexBytes("00 84 00 00 08")).size(), 10u);
}

TEST_F(SealCardE2e, ResetCommandAndCardResetClearVerification) {
  Inserted& c = Insert(0, testbed::carrier_atr::kFamily1);
  DWORD protocol = 0;
  SCARDHANDLE h = Connect(0, &protocol);
  const Bytes verify = HexBytes("00 20 00 00 03 12 34 56");
  // A verify command with no PIN data asks for the state: 90 00 when verified, otherwise 63 C6,
  // meaning six tries left.
  const Bytes query = HexBytes("00 20 00 00 00");
  ASSERT_EQ(Transmit(h, protocol, verify), HexBytes("90 00"));
  EXPECT_EQ(Transmit(h, protocol, query), HexBytes("90 00"));
  EXPECT_EQ(Transmit(h, protocol, HexBytes("00 4A 00 00 00")), HexBytes("90 00"));
  EXPECT_EQ(Transmit(h, protocol, query), HexBytes("63 C6"));

  // Verifies again so that the reset has a state to clear; 00 4A has already cleared the first
  // one.
  ASSERT_EQ(Transmit(h, protocol, verify), HexBytes("90 00"));
  ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                           &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Transmit(h, protocol, query), HexBytes("63 C6"));
  EXPECT_FALSE(c.vc.WithEngine([&](testbed::CardEngine&) { return c.slot.card().PinVerified(); }));
}

// Two readers whose carriers belong to different families of the ATR table:
// a family filter over pcscd's view keeps one reader each.
TEST_F(SealCardE2e, TwoReadersOfDifferentFamilies) {
  Insert(0, testbed::carrier_atr::kFamily1);
  Insert(1, testbed::carrier_atr::kFamily3);
  const std::vector<std::pair<int, Bytes>> table = {{1, testbed::carrier_atr::kFamily1},
                                                    {2, testbed::carrier_atr::kSpecial},
                                                    {3, testbed::carrier_atr::kFamily3}};
  DWORD len = 0;
  // The first call, without a buffer, yields the size needed; the second fills it.
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  std::vector<char> names(len);
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, names.data(), &len), SCARD_S_SUCCESS);
  auto listed = [&](int family) {
    std::vector<std::string> out;
    // The list is a run of zero-terminated names closed by an empty one, so the step is the name's
    // length plus 1 and the loop stops at the empty name.
    for (const char* p = names.data(); *p; p += std::string(p).size() + 1) {
      Bytes atr = ReaderAtr(p);
      for (const auto& [f, row] : table) {
        // Compares whole ATRs without a mask. Family 2 has a row but no inserted carrier, so its
        // list stays empty.
        if (f == family && row == atr) out.push_back(p);
      }
    }
    return out;
  };
  EXPECT_EQ(listed(1), std::vector<std::string>{entries_[0].ReaderName(0)});
  EXPECT_EQ(listed(3), std::vector<std::string>{entries_[1].ReaderName(0)});
  EXPECT_TRUE(listed(2).empty());
}

// The PIN reload as the electronic-seal library runs it, over two readers:
// the security module (T=0, so every answer with data comes by GET RESPONSE)
// derives the carrier's reload key from the carrier's challenge.
TEST_F(SealCardE2e, PinReloadWithTheSecurityModuleOnASecondReader) {
  Inserted& carrier = Insert(0, testbed::carrier_atr::kFamily1);
  testbed::LineSlot<testbed::PsamEngine> psam(scenario_.MakePcscPsam());
  ASSERT_NE(psam.t0(), nullptr);
  // Declared after psam, whose line it uses, so it is destroyed first.
  VirtualCard psamCard(psam.line(), entries_[1].Port(0));
  ASSERT_TRUE(psamCard.Insert());
  ASSERT_TRUE(testbed::vpcd::WaitForCard(entries_[1].ReaderName(0), true));
  DWORD cp = 0, pp = 0;
  SCARDHANDLE hc = Connect(0, &cp), hp = Connect(1, &pp);
  ASSERT_EQ(pp, static_cast<DWORD>(SCARD_PROTOCOL_T0));
  // Turns the T=0 exchange into one call: an answer of 61 10, for example, leads to a GET RESPONSE
  // with Le 10. Other answers pass through unchanged.
  auto withResponse = [&](SCARDHANDLE h, DWORD protocol, const Bytes& cmd) {
    Bytes a = Transmit(h, protocol, cmd);
    if (a.size() == 2 && a[0] == 0x61) a = Transmit(h, protocol, Bytes{0x00, 0xC0, 0x00, 0x00, a[1]});
    return a;
  };

  EXPECT_EQ(Transmit(hp, pp, kSelectAid), HexBytes("90 00"));
  Bytes serial = testbed::Scenario::DefaultCarrierSerial();
  // Loads master 1B 71 diversified by the carrier's serial, so the key derived next fits this
  // carrier alone.
  ASSERT_EQ(Transmit(hp, pp, testbed::Concat({HexBytes("80 1A 1B 71 08"), serial})), HexBytes("90 00"));
  Bytes challenge = testbed::DataOf(Transmit(hc, cp, HexBytes("00 84 00 00 10")));
  ASSERT_EQ(challenge.size(), 16u);
  // The reload key is the carrier's challenge encrypted under the diversified key, so it changes
  // with each challenge.
  Bytes k = withResponse(hp, pp, testbed::Concat({HexBytes("80 FA 00 00 10"), challenge}));
  ASSERT_EQ(testbed::SwOf(k), 0x9000);
  k = testbed::DataOf(k);

  // One block: PIN length 02, the PIN bytes 80 65, then the padding byte 80 and zeros up to 16.
  Bytes plain = HexBytes("02 80 65 80 00 00 00 00 00 00 00 00 00 00 00 00");
  // Lc 14 hex is 20: 16 bytes of ciphertext and the 4-byte MAC added below. The MAC input starts
  // with this header, so Lc must already count the MAC.
  Bytes cmd = testbed::Concat({HexBytes("84 5E 00 02 14"), oracle::Ecb(k, plain)});
  Bytes last = oracle::Mac(k, challenge, cmd);
  Bytes mac(4, 0);
  // Folds the 16-byte MAC to four by XOR: mac[0] combines bytes 0, 4, 8 and 12.
  for (size_t i = 0; i < 16; ++i) mac[i % 4] ^= last[i];
  EXPECT_EQ(Transmit(hc, cp, testbed::Concat({cmd, mac})), HexBytes("90 00"));
  EXPECT_EQ(Transmit(hc, cp, HexBytes("00 20 00 00 02 80 65")), HexBytes("90 00"));
  // The engine keeps the PIN as digits, so bytes 80 65 read back as "8065".
  EXPECT_EQ(carrier.vc.WithEngine([&](testbed::CardEngine&) { return carrier.slot.card().Pin(); }), "8065");
  psamCard.Remove();
}

}  // namespace
