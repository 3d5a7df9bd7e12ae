// The identity card through the real path: pcsc-lite -> pcscd -> vpcd ->
// T0Layer -> engine, beside a foreign card. Entry zid gives "zid 00 00" (the
// identity card) and "zid 00 01" (the foreign card).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/id_card_engine.h"
#include "testbed/scenario.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::HexText;

// A SELECT by name (P1 04) with an eight-byte name; the identity card answers 9000 and the foreign
// card 6A82.
const char* const kProbe = "00 A4 04 00 08 A0 00 00 00 03 5A 55 4E";

// Runs two virtual cards in the two slots of one reader entry and talks to them through the PC/SC
// API. Only the identity card sits behind a T0Layer; the foreign card is attached directly.
class IdCardE2e : public ::testing::Test {
 protected:
  // id is built from s and line refers to id, so the three must stay declared in this order.
  IdCardE2e() : id(s.MakeIdCard()), line(id) {}

  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries.size(), 1u) << "run through the pcscd harness";
    entry = entries[0];
    idCard = std::make_unique<testbed::vpcd::VirtualCard>(line, entry.Port(0));
    foreignCard = std::make_unique<testbed::vpcd::VirtualCard>(foreign, entry.Port(1));
    ASSERT_TRUE(idCard->Insert());
    ASSERT_TRUE(foreignCard->Insert());
    // Insertion is noticed asynchronously, so connecting has to wait until both readers report a
    // card.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(1), true));
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  }
  // Also runs when SetUp stopped at a failed assertion, hence the checks for a context and cards
  // that may never have been created. Handles are closed before their context, and the cards leave
  // last.
  void TearDown() override {
    for (SCARDHANDLE h : handles) SCardDisconnect(h, SCARD_LEAVE_CARD);
    if (ctx != 0) SCardReleaseContext(ctx);
    if (idCard) idCard->Remove();
    if (foreignCard) foreignCard->Remove();
  }

  SCARDHANDLE Connect(int slot) {
    SCARDHANDLE h = 0;
    // Both protocols are offered, so the T=0 result shows what was negotiated from the card's ATR.
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(ctx, entry.ReaderName(slot).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // Kept so that TearDown can disconnect it, even if the test ends early.
    handles.push_back(h);
    return h;
  }
  static Bytes Transmit(SCARDHANDLE h, const Bytes& command) {
    // Leaves room for the largest short answer, 256 data bytes and two status bytes.
    uint8_t buf[300];
    DWORD len = sizeof buf;
    LONG r = SCardTransmit(h, SCARD_PCI_T0, command.data(), static_cast<DWORD>(command.size()), nullptr, buf,
                           &len);
    EXPECT_EQ(r, SCARD_S_SUCCESS) << HexText(command);
    return r == SCARD_S_SUCCESS ? Bytes(buf, buf + len) : Bytes{};
  }
  static std::string Sw(const Bytes& answer) {
    return answer.size() < 2 ? "(none)" : HexText(Bytes(answer.end() - 2, answer.end()));
  }

  testbed::Scenario s;
  testbed::IdCardEngine id;
  testbed::T0Layer line;
  testbed::ForeignCardEngine foreign;
  std::unique_ptr<testbed::vpcd::VirtualCard> idCard;
  std::unique_ptr<testbed::vpcd::VirtualCard> foreignCard;
  testbed::vpcd::Entry entry;
  SCARDCONTEXT ctx = 0;
  std::vector<SCARDHANDLE> handles;
};

TEST_F(IdCardE2e, ProbeTellsTheIdentityCardFromTheForeignOne) {
  SCARDHANDLE h = Connect(0);
  SCARDHANDLE other = Connect(1);
  EXPECT_EQ(Sw(Transmit(h, HexBytes(kProbe))), "9000");
  EXPECT_EQ(Sw(Transmit(other, HexBytes(kProbe))), "6A82");

  // The ATR pcscd reports is the engine's.
  uint8_t atr[36];
  // Goes in as the buffer size and comes back as the actual ATR length.
  DWORD atrLen = sizeof atr;
  DWORD state = 0, protocol = 0;
  char name[128];
  DWORD nameLen = sizeof name;
  ASSERT_EQ(SCardStatus(h, name, &nameLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(atr, atr + atrLen), id.Atr());
}

// Walks through a whole session in which the order matters: select and read a file, verify the
// PIN, hash, sign the hash, and let the card check its own signature.
TEST_F(IdCardE2e, VerifyHashAndSignOverTheT0Line) {
  SCARDHANDLE h = Connect(0);
  EXPECT_EQ(Sw(Transmit(h, HexBytes("00 A4 00 00 02 40 00"))), "9000");
  // Le 00 asks for 256 bytes where there are 64, so the answer is 6C40 and the next command
  // repeats the read with Le 40 for 64 + 2 bytes.
  EXPECT_EQ(Sw(Transmit(h, HexBytes("00 B0 00 00 00"))), "6C40");  // length query
  EXPECT_EQ(Transmit(h, HexBytes("00 B0 00 00 40")).size(), 66u);
  EXPECT_EQ(Sw(Transmit(h, HexBytes("00 20 00 00 03 12 34 56"))), "9000");

  // Case 4 on T=0: 61 xx, then GET RESPONSE.
  EXPECT_EQ(Sw(Transmit(h, HexBytes("80 C4 41 03 04 C0 02 30 00"))), "6120");
  // Collects the 32 bytes that 6120 announced; another command in between would have discarded
  // them.
  Bytes digest = Transmit(h, HexBytes("00 C0 00 00 20"));
  ASSERT_EQ(Sw(digest), "9000");
  Bytes file = id.File(testbed::kIdFileHash);
  Bytes expected(32);
  unsigned int n = 0;
  // Computes SM3 over the same file with OpenSSL, so the card's digest is checked against an
  // independent implementation.
  EVP_Digest(file.data(), file.size(), expected.data(), &n, EVP_sm3(), nullptr);
  EXPECT_EQ(Bytes(digest.begin(), digest.end() - 2), expected);

  // Lc 28 is 40: eight bytes of tags and lengths, then the 32-byte digest.
  Bytes sign = HexBytes("80 4E 00 00 28 C2 02 12 12 C1 82 00 20");
  sign.insert(sign.end(), expected.begin(), expected.end());
  EXPECT_EQ(Sw(Transmit(h, sign)), "6140");
  Bytes rs = Transmit(h, HexBytes("00 C0 00 00 40"));
  ASSERT_EQ(rs.size(), 66u);
  // The card's own verify accepts e ‖ r ‖ s.
  Bytes check = HexBytes("80 4C 00 00 68 C0 02 12 13 C1 82 00 60");
  check.insert(check.end(), expected.begin(), expected.end());
  // The last two bytes of rs are the status word and must stay out. Lc 68 is 104: eight bytes of
  // header, 32 of digest and 64 of signature.
  check.insert(check.end(), rs.begin(), rs.end() - 2);
  EXPECT_EQ(Sw(Transmit(h, check)), "9000");

  // The line's journal has the two GET RESPONSEs the engine never saw.
  size_t onLine = idCard->WithEngine([&](testbed::CardEngine&) { return line.journal().CommandCount(); });
  // The two extra commands fetched the digest and the signature; the layer answered them itself,
  // while each other command was journalled once on both sides.
  EXPECT_EQ(onLine, id.journal().CommandCount() + 2);
}

// Pulling one card must not disturb the other slot, and inserting it again must be noticed as
// well.
TEST_F(IdCardE2e, RemovingTheCardIsSeen) {
  idCard->Remove();
  EXPECT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), false));
  EXPECT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(1), true));
  ASSERT_TRUE(idCard->Insert());
  EXPECT_TRUE(testbed::vpcd::WaitForCard(entry.ReaderName(0), true));
}

}  // namespace
