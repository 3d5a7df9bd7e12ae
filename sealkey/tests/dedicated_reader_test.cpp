// Dedicated-reader helpers over the fake reader table and the session-key
// servers' stand-in.
#include "kwcore/dedicated_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_reader_table.h"
#include "kwcore/seal_data.h"
#include "sim_servers.h"
#include "testbed/sm4.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;

// The callback is a plain function and cannot capture the fixture, so the running test's list is
// reached through this pointer. It is null outside a fixture's lifetime.
std::vector<int>* g_progress = nullptr;
// The address of g_progress serves as the user value, which proves that the helpers hand the
// caller's pointer through unchanged.
void SEAL_STDCALL RecordProgress(int percent, void* user) {
  EXPECT_EQ(user, &g_progress);
  if (g_progress != nullptr) g_progress->push_back(percent);
}

// Fixture that wires the helpers to fakes: readers come from fakes_, HTTP goes to servers_, and
// pauses and progress are recorded for the tests to compare.
class DedicatedReaders : public ::testing::Test {
 protected:
  // servers_ takes its master keys from the scenario inside fakes_, so both ends derive from the
  // same secrets. This relies on fakes_ being declared before servers_.
  DedicatedReaders()
      : servers_(fakes_.scenario().Master(testbed::kVerifySessionMaster),
                 fakes_.scenario().Master(testbed::kPersoSessionMaster)) {
    ctx_.pell = fakes_.table();
    ctx_.http = &servers_;
    // Pauses are recorded instead of slept, which keeps the retry tests instant and lets them
    // count the waits.
    ctx_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    g_progress = &progress_;
  }
  ~DedicatedReaders() override { g_progress = nullptr; }

  // The helper always gets real strings to fill; results the caller did not ask for land in the
  // locals. Progress is appended, so a test clears progress_ before it compares a second call.
  rc::Code Verify(const kwcore::ReaderId& id, std::string* samHex = nullptr, std::string* token1 = nullptr) {
    std::string s, t;
    return kwcore::GenAuthenticateSKByPmenc2Proc(ctx_, id.data(), "http://sim", RecordProgress, &g_progress,
                                                 samHex ? samHex : &s, token1 ? token1 : &t);
  }
  // Same convention as Verify, for the personalisation key, which has no token1 to give back.
  rc::Code Perso(const kwcore::ReaderId& id, std::string* samHex = nullptr) {
    std::string s;
    return kwcore::GenPersonalizeSKProc(ctx_, RecordProgress, &g_progress, id.data(), "http://sim",
                                        samHex ? samHex : &s);
  }

  // Must stay ahead of servers_, whose initialiser reads the scenario held here.
  fake::FakeReaderTable fakes_;
  fake::SessionKeyServers servers_;
  kwcore::ReaderContext ctx_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<int> progress_;
};

// chipAt is the 1-based attempt at which a chip appears, 0 meaning never. With 4, attempts 1 to 3
// report no card and the fourth connects, giving 4 calls and 3 pauses. Ten attempts are the limit
// and no pause follows the last, hence 10 and 9. Any other error ends the wait at once.
TEST_F(DedicatedReaders, WaitDevConnectRetriesOnlyWhileNoChip) {
  struct Row {
    int chipAt;
    uint32_t failure;
    rc::Code code;
    int calls;
    size_t sleeps;
  } rows[] = {
      {1, 0, rc::kOk, 1, 0},
      {4, 0, rc::kOk, 4, 3},
      {10, 0, rc::kOk, 10, 9},
      {0, 0, PELL_E_NO_CARD, 10, 9},
      {1, PELL_E_EXCHANGE, PELL_E_EXCHANGE, 1, 0},
  };
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  for (const Row& row : rows) {
    r.chipAtAttempt = row.chipAt;
    r.connectFailure = row.failure;
    // The fake compares chipAtAttempt with this running count, so a count left from the previous
    // row would make the chip appear too early.
    r.connectCalls = 0;
    sleeps_.clear();
    uint32_t handle = 0;
    EXPECT_EQ(kwcore::WaitDevConnect(ctx_, r.id.data(), &handle), row.code) << row.chipAt;
    EXPECT_EQ(r.connectCalls, row.calls) << row.chipAt;
    EXPECT_EQ(sleeps_.size(), row.sleeps) << row.chipAt;
    for (auto d : sleeps_) EXPECT_EQ(d, std::chrono::milliseconds(100));
    if (row.code == rc::kOk) {
      // The fake builds handles as 0x1000 plus the last id byte, so zero would mean the handle was
      // not stored.
      EXPECT_NE(handle, 0u);
    }
  }
}

// Two readers are polled in rounds until one of them connects; the other's handle then receives a
// marker instead of a handle. In the first row reader 2 gets its chip at its third call, so reader
// 1 is marked after having failed in every round.
TEST_F(DedicatedReaders, WaitDevConnectInitMarksReadersWithoutAChip) {
  fake::FakeReader& a = fakes_.Add(kwcore::kRolePersonalisation);
  fake::FakeReader& b = fakes_.Add(kwcore::kRoleVerification);
  struct Row {
    int chipA, chipB;
    uint32_t failA, failB;
    rc::Code code;
    bool markA, markB;
  } rows[] = {
      {0, 3, 0, 0, rc::kOk, true, false},                         // chip laid on reader 2
      {1, 0, 0, 0, rc::kOk, false, true},                         // chip on reader 1
      {0, 0, 0, 0, PELL_E_NO_CARD, false, false},                 // no chip: 10 rounds
      {0, 1, PELL_E_EXCHANGE, 0, rc::kOk, true, false},           // a failing reader is marked too
      {0, 0, PELL_E_EXCHANGE, 0, PELL_E_EXCHANGE, false, false},  // its own code, not a blend
      {0, 0, 0, PELL_E_NO_PSAM, PELL_E_NO_PSAM, false, false},
  };
  for (const Row& row : rows) {
    a.chipAtAttempt = row.chipA;
    b.chipAtAttempt = row.chipB;
    a.connectFailure = row.failA;
    b.connectFailure = row.failB;
    a.connectCalls = b.connectCalls = 0;
    uint32_t h1 = 0, h2 = 0;
    // With no chip on either reader, an error other than a missing card must win over
    // PELL_E_NO_CARD, whichever reader it came from.
    EXPECT_EQ(kwcore::WaitDevConnectInit(ctx_, &h1, &h2, a.id.data(), b.id.data(), 2), row.code);
    if (row.code == rc::kOk) {
      // Checked in both directions: the marker must be there when expected and absent when that
      // reader connected.
      EXPECT_EQ(h1 == kwcore::kNoChipOnReader1, row.markA);
      EXPECT_EQ(h2 == kwcore::kNoChipOnReader2, row.markB);
    }
    if (row.code == PELL_E_NO_CARD) {
      // The limit counts rounds, so each reader gets ten calls of its own rather than a share of
      // ten.
      EXPECT_EQ(a.connectCalls, 10);
    }
  }
  // Unlike WaitDevConnect, this helper does not pause through ctx_.sleep in any of the rows.
  EXPECT_TRUE(sleeps_.empty());
  // One reader: only it is connected.
  a.chipAtAttempt = 1;
  a.connectFailure = 0;
  a.connectCalls = b.connectCalls = 0;
  uint32_t h1 = 0;
  // With a count of 1 the second handle and id may be null, since they are not used.
  EXPECT_EQ(kwcore::WaitDevConnectInit(ctx_, &h1, nullptr, a.id.data(), nullptr, 1), rc::kOk);
  EXPECT_EQ(b.connectCalls, 0);
}

// Milestones 2 and 3 are reported even when no reader is found; 4 and 5 follow only when there is
// something to connect.
TEST_F(DedicatedReaders, ListingCountsAndProgress) {
  kwcore::ReaderListing listing;
  EXPECT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, RecordProgress, &g_progress), rc::kNoDevice);
  EXPECT_EQ(progress_, (std::vector<int>{2, 3}));
  fakes_.Add(kwcore::kRolePersonalisation);
  fake::FakeReader& b = fakes_.Add(kwcore::kRoleVerification);
  // Reader 1 never sees a chip, so success rests on reader 2 and handle1 must hold the marker.
  fakes_.reader(0).chipAtAttempt = 0;
  progress_.clear();
  ASSERT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, RecordProgress, &g_progress), rc::kOk);
  EXPECT_EQ(progress_, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(listing.count, 2);
  EXPECT_EQ(listing.id2, b.id);
  EXPECT_EQ(listing.handle1, kwcore::kNoChipOnReader1);
  // A third reader is refused, yet the count is still filled in so that a caller can report it.
  // The reference b stays valid because the table keeps its readers on the heap.
  fakes_.Add(kwcore::kRoleVerification);
  EXPECT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, nullptr, nullptr), rc::kMultipleDevices);
  EXPECT_EQ(listing.count, 3);
  // Only the reported number is forced; the list still holds three ids. The helper must therefore
  // reject the count itself before it relies on it.
  fakes_.forcedCount = PELL_MAX_READERS + 1;
  EXPECT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, nullptr, nullptr), rc::kInvalidData);
}

// Role 0x10 counts as personalisation and 0x00 as verification; 0x20 counts as neither, so that
// row ends with 0 and 1. A reader whose handle is a no-chip marker is skipped entirely: its SAM id
// is not read and its role does not count, which turns two personalisation modules into one usable
// one.
TEST_F(DedicatedReaders, ClassificationByRole) {
  struct Row {
    uint8_t role1, role2;
    uint32_t handle1, handle2;
    rc::Code code;
    int perso, verify;
    int reads1, reads2;
  } rows[] = {
      {0x10, 0x00, 0, 0, rc::kOk, 1, 1, 1, 1},
      {0x00, 0x10, 0, 0, rc::kOk, 1, 1, 1, 1},
      {0x10, 0x10, 0, 0, rc::kMultiplePersoDevices, 2, 0, 1, 1},
      {0x00, 0x00, 0, 0, rc::kMultipleVerifyDevices, 0, 2, 1, 1},
      {0x20, 0x00, 0, 0, rc::kOk, 0, 1, 1, 1},
      {0x10, 0x10, kwcore::kNoChipOnReader1, 0x1234, rc::kOk, 1, 0, 0, 1},
      {0x00, 0x00, 0x1234, kwcore::kNoChipOnReader2, rc::kOk, 0, 1, 1, 0},
  };
  for (const Row& row : rows) {
    // A fresh table per row restarts reader ids and read counts. The table built last becomes the
    // current one, so the row's readers answer, not those of the fixture.
    fake::FakeReaderTable fakes;
    ctx_.pell = fakes.table();
    fake::FakeReader& a = fakes.Add(row.role1);
    fake::FakeReader& b = fakes.Add(row.role2);
    kwcore::ReaderListing listing{a.id, b.id, row.handle1, row.handle2, 2};
    kwcore::SamRoles roles;
    progress_.clear();
    EXPECT_EQ(kwcore::GetSamIdPro(ctx_, listing, RecordProgress, &g_progress, &roles), row.code);
    EXPECT_EQ(roles.persoCount, row.perso);
    EXPECT_EQ(roles.verifyCount, row.verify);
    EXPECT_EQ(a.fileReads, row.reads1);
    EXPECT_EQ(b.fileReads, row.reads2);
    if (row.code == rc::kOk && row.perso == 1) {
      // The first byte of the SAM id is the role. In the second row it can only be 0x10 if the id
      // was taken from reader 2.
      EXPECT_EQ(roles.persoSamId[0], 0x10);
    }
    if (row.reads1 + row.reads2 == 2) {
      // Progress counts reads, not reader numbers: two reads give 6 and 7, while a single read
      // gives 6 even when it was reader 2 that was read.
      EXPECT_EQ(progress_, (std::vector<int>{6, 7}));
    }
    if (row.reads1 + row.reads2 == 1) {
      EXPECT_EQ(progress_, (std::vector<int>{6}));
    }
  }
}

// Walks the whole verification path: negotiate, compare both copies of the key, fetch seal data,
// decrypt it in the PSAM, check the items and unmask the picture.
TEST_F(DedicatedReaders, VerificationKeyAgreesWithTheServer) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  std::string samHex, token1;
  ASSERT_EQ(Verify(r.id, &samHex, &token1), rc::kOk);
  // The full list for a run that had to contact the server; a run that finds a key leaves it after
  // 20.
  EXPECT_EQ(progress_, (std::vector<int>{14, 20, 25, 35, 36, 37, 38, 42}));
  ASSERT_EQ(servers_.Count("/seal/connect/json"), 1);
  EXPECT_EQ(samHex, testbed::HexText(testbed::Scenario::DefaultSamId(kwcore::kRoleVerification)));
  auto sk = r.psam->SessionKey({0x1B, 0x51});
  ASSERT_TRUE(sk.has_value());
  // The server files its keys under the SAM id in hex, so samHex must be exactly the text that was
  // sent.
  EXPECT_EQ(*sk, servers_.verifyKeys[samHex]);

  // The server's seal data decrypts under the PSAM's key.
  Bytes t1 = kwcore::Bytes();
  ASSERT_TRUE(kwcore::DecodeBase64(token1, &t1));
  std::string answer;
  ASSERT_EQ(servers_.Post(kwcore::SealVerifyRequest("http://sim", samHex, "0102030405060708", t1), &answer),
            rc::kOk);
  kwcore::SealVerifyAnswer va;
  // No reset callback is given because the server answers with success here and nothing has to be
  // reset.
  ASSERT_EQ(kwcore::CheckSealVerifyAnswer(answer, nullptr, &va), rc::kOk);
  Bytes plain(va.sealData.size());
  uint32_t plainLen = 0;
  ASSERT_EQ(kwcore::SKCalc(ctx_, kwcore::kVerifySessionKey, static_cast<uint32_t>(va.sealData.size()),
                           r.id.data(), 0, va.sealData.data(), plain.data(), &plainLen),
            rc::kOk);
  // The length excludes the padding but the buffer keeps it, so the byte just past the data is the
  // 0x80 marker. This check also keeps the index on the next line in range.
  EXPECT_LT(plainLen, plain.size());
  EXPECT_EQ(plain[plainLen], 0x80);
  Bytes items;
  ASSERT_EQ(kwcore::CheckSealPlainAnswer({plain.data(), plainLen}, samHex, "0102030405060708", &items),
            rc::kOk);
  EXPECT_EQ(items, servers_.sealItems);
  // The picture is masked with the raw token1 bytes, not with their Base64 text.
  kwcore::UnmaskPicture(va.picData, t1);
  EXPECT_EQ(va.picData, servers_.picture);

  // The personalisation key of the same module is another key.
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 16, r.id.data(), 0, plain.data(), plain.data()),
            PELL_E_NO_SESSION_KEY);
}

// A key already in the module shortens the run, but the caller still needs a token1 for its next
// request, so a new one is produced.
TEST_F(DedicatedReaders, ExistingKeyMeansNoRequestAndARandomToken) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  std::string first, second;
  ASSERT_EQ(Verify(r.id, nullptr, &first), rc::kOk);
  progress_.clear();
  ASSERT_EQ(Verify(r.id, nullptr, &second), rc::kOk);
  // Milestone 30 stands for the reuse branch and replaces the steps from 25 to 42.
  EXPECT_EQ(progress_, (std::vector<int>{14, 20, 30}));
  EXPECT_EQ(servers_.Count("/seal/connect/json"), 1);
  Bytes t;
  ASSERT_TRUE(kwcore::DecodeBase64(second, &t));
  // The token keeps the 16-byte length of a negotiated one, so later steps need not know which
  // branch made it.
  EXPECT_EQ(t.size(), 16u);
  EXPECT_NE(first, second);
  // After a reset the module has none and negotiates again.
  ASSERT_EQ(fakes_.table()->PsamReset(r.id.data()), 0u);
  ASSERT_EQ(Verify(r.id), rc::kOk);
  EXPECT_EQ(servers_.Count("/seal/connect/json"), 2);
}

// An empty samId makes the server answer with the id it was asked about. The first row gives a
// foreign id, so it stops at 37 before the id check passes. Token2 of 30 and of 48 bytes passes
// the id check and fails on length, so both too short and too long are covered. Status 7 is
// carried in the code's low bits, giving 0xE0230007.
TEST_F(DedicatedReaders, VerificationConnectFailures) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  // Each milestone comes as its check passes: 36 JSON, 37 status, 38 SAM id.
  struct Row {
    std::string status;
    std::string samId;
    int token2Bytes;
    rc::Code code;
    int lastProgress;
  } rows[] = {
      {"0", "0000000000000000", 32, rc::kInvalidData, 37},
      {"0", "", 30, rc::kInvalidData, 38},
      {"0", "", 48, rc::kInvalidData, 38},
      {"7", "", 32, 0xE0230007, 36},
  };
  for (const Row& row : rows) {
    progress_.clear();
    servers_.connectStatus = row.status;
    servers_.answerSamId = row.samId;
    servers_.token2Bytes = row.token2Bytes;
    EXPECT_EQ(Verify(r.id), row.code) << row.status << row.samId << row.token2Bytes;
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), row.lastProgress) << row.status << row.samId << row.token2Bytes;
    // A failed negotiation must leave no key. The next row depends on it as well: with a key
    // present, the helper would skip the request and the row would test nothing.
    EXPECT_FALSE(r.psam->SessionKey({0x1B, 0x51}).has_value());
  }
}

// The second call must end at 16 with no new request, which is the reuse branch of this helper.
TEST_F(DedicatedReaders, PersonalisationKeyAgreesWithTheServer) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRolePersonalisation);
  std::string samHex;
  ASSERT_EQ(Perso(r.id, &samHex), rc::kOk);
  EXPECT_EQ(progress_, (std::vector<int>{13, 16, 20, 23, 26, 27, 28, 29, 31}));
  ASSERT_EQ(servers_.Count("/personal/signet/connect"), 1);
  // Data the PSAM encrypts decrypts under the server's key.
  Bytes data = testbed::sm4::Pad80({'{', '}'});
  Bytes cipher(data.size());
  ASSERT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, static_cast<uint32_t>(data.size()), r.id.data(), 1,
                           data.data(), cipher.data()),
            rc::kOk);
  // Decryption with the server's key gives back the padded block, so the comparison includes the
  // padding.
  EXPECT_EQ(testbed::sm4::EcbDecrypt(servers_.persoKeys[samHex], cipher), data);
  progress_.clear();
  ASSERT_EQ(Perso(r.id), rc::kOk);
  EXPECT_EQ(progress_, (std::vector<int>{13, 16}));
  EXPECT_EQ(servers_.Count("/personal/signet/connect"), 1);
}

// The cases share one module and run in sequence; each fails before a key is stored, so the next
// one contacts the server again.
TEST_F(DedicatedReaders, PersonalisationConnectStatuses) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRolePersonalisation);
  // Each milestone comes as its check passes: 26 status, 27 SAM id there,
  // 28 it is ours, 29 Token2 there.
  auto lastProgress = [&] { return progress_.empty() ? 0 : progress_.back(); };
  servers_.connectStatus = "2";
  EXPECT_EQ(Perso(r.id), rc::kSessionExpired);
  // Status 2 means an expired session, and the helper resets the module itself, where the
  // verification side leaves this to a callback.
  EXPECT_EQ(r.resets, 1);
  EXPECT_EQ(lastProgress(), 23);
  servers_.connectStatus = "103002";
  // The status is read as a decimal number: 103002 is 0x1925A, so the code becomes 0xE0E1925A.
  EXPECT_EQ(Perso(r.id), 0xE0E00000u | 103002);
  servers_.connectStatus = "0";
  // Another module's id is present but not ours, so 27 is reached and 28 is not.
  servers_.answerSamId = "1000000000000000";
  progress_.clear();
  EXPECT_EQ(Perso(r.id), rc::kInvalidData);
  EXPECT_EQ(progress_, (std::vector<int>{13, 16, 20, 23, 26, 27}));
  servers_.answerSamId.clear();
  // One byte short: the token is present, which reports 29, and the length check after that
  // refuses it.
  servers_.token2Bytes = 31;
  EXPECT_EQ(Perso(r.id), rc::kInvalidData);
  EXPECT_EQ(lastProgress(), 29);
  EXPECT_FALSE(r.psam->SessionKey({0x1B, 0x61}).has_value());
}

// Argument errors must be found before any command is sent, and the buffer and the reported length
// follow different rules on decryption.
TEST_F(DedicatedReaders, SKCalcChecksItsArgumentsFirstAndReportsThePlainLength) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRolePersonalisation);
  ASSERT_EQ(Perso(r.id), rc::kOk);
  // Taken after the negotiation, so any command a rejected call still sent would raise the count.
  size_t before = r.psam->journal().Commands().size();
  Bytes buf(32);
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 32, r.id.data(), 1, buf.data(), nullptr),
            rc::kInvalidParam);
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 0, r.id.data(), 1, buf.data(), buf.data()),
            rc::kBadLength);
  // 20 is not a multiple of the 16-byte block.
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 20, r.id.data(), 1, buf.data(), buf.data()),
            rc::kBadLength);
  EXPECT_EQ(r.psam->journal().Commands().size(), before);

  // Padding is an 80 byte followed by zeros. Five bytes fill one block and report 5; sixteen need
  // a second block and report 16; fifteen leave room for the 80 alone. Data without an 80 before
  // its trailing zeros counts as unpadded and keeps its full length.
  struct Row {
    Bytes plain;
    uint32_t plainLen;
  } rows[] = {
      {testbed::sm4::Pad80(Bytes(5, 'a')), 5},
      {testbed::sm4::Pad80(Bytes(16, 'a')), 16},  // a whole block of padding
      {Bytes(32, 'a'), 32},                       // not padded: kept whole
      {Bytes(32, 0), 32},                         // zeros without 80
      {testbed::sm4::Pad80(Bytes(15, 'a')), 15},
  };
  // One module has negotiated, so the map holds a single key.
  const Bytes& sk = servers_.persoKeys.begin()->second;
  for (const Row& row : rows) {
    Bytes cipher = testbed::sm4::EcbEncrypt(sk, row.plain);
    // The 0xEE fill makes bytes that SKCalc failed to write visible in the comparison.
    Bytes out(cipher.size(), 0xEE);
    uint32_t plainLen = 0;
    ASSERT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, static_cast<uint32_t>(cipher.size()),
                             r.id.data(), 0, cipher.data(), out.data(), &plainLen),
              rc::kOk);
    EXPECT_EQ(plainLen, row.plainLen);
    EXPECT_EQ(out, row.plain);  // every byte kept
  }
  ASSERT_EQ(fakes_.table()->PsamReset(r.id.data()), 0u);
  EXPECT_EQ(kwcore::SKCalc(ctx_, kwcore::kPersoSessionKey, 16, r.id.data(), 1, buf.data(), buf.data()),
            PELL_E_NO_SESSION_KEY);
}

// Follows one loop through its two ends: giving up after the limit and recovering after one
// renegotiation.
TEST_F(DedicatedReaders, RenegotiationIsBoundedWhenTheServerAlwaysSays98) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  servers_.verifyAlways98 = true;
  std::string samHex, token1;
  ASSERT_EQ(Verify(r.id, &samHex, &token1), rc::kOk);
  auto attempt = [&] {
    Bytes t;
    kwcore::DecodeBase64(token1, &t);
    std::string answer;
    rc::Code c =
        servers_.Post(kwcore::SealVerifyRequest("http://sim", samHex, "0102030405060708", t), &answer);
    if (c != rc::kOk) return c;
    kwcore::SealVerifyAnswer va;
    // On 98 the callback clears the module's key, so that the following renegotiation really asks
    // the server for a new one.
    return kwcore::CheckSealVerifyAnswer(
        answer, [&] { return fakes_.table()->PsamReset(r.id.data()); }, &va);
  };
  auto renegotiate = [&] { return Verify(r.id, &samHex, &token1); };
  auto expired = [](rc::Code c) { return c == rc::kVerifySessionExpired || c == PELL_E_NO_SESSION_KEY; };
  EXPECT_EQ(kwcore::RunSessionRounds(attempt, renegotiate, expired), rc::kVerifySessionExpired);
  EXPECT_EQ(servers_.Count("/seal/verify/json"), kwcore::kMaxSessionRounds);
  // The first negotiation above plus one between each two rounds gives as many connects as rounds.
  // Each 98 resets the module, the last one included, so resets match too.
  EXPECT_EQ(servers_.Count("/seal/connect/json"), kwcore::kMaxSessionRounds);
  EXPECT_EQ(r.resets, kwcore::kMaxSessionRounds);

  // A server that answers after one renegotiation.
  servers_.verifyAlways98 = false;
  servers_.verifyKeys.clear();
  int attempts = 0;
  auto counted = [&] {
    ++attempts;
    return attempt();
  };
  ASSERT_EQ(fakes_.table()->PsamReset(r.id.data()), 0u);
  ASSERT_EQ(Verify(r.id, &samHex, &token1), rc::kOk);
  // Now the module has a key and the server has none. The first attempt is answered as expired,
  // one renegotiation restores both sides, and the second attempt succeeds.
  servers_.verifyKeys.clear();
  EXPECT_EQ(kwcore::RunSessionRounds(counted, renegotiate, expired), rc::kOk);
  EXPECT_EQ(attempts, 2);
}

// Collects the text of every log record while it is in scope. The logger is given the object's
// address, so it must stay where it was built, and the destructor has to unregister it.
struct CapturedLog {
  CapturedLog() { TriLogSetCapture(&CapturedLog::Take, this); }
  ~CapturedLog() { TriLogSetCapture(nullptr, nullptr); }
  static void SEAL_CDECL Take(const TriLogRecord* record, void* user) {
    static_cast<CapturedLog*>(user)->text += std::string(record->text) + "\n";
  }
  std::string text;
};

// Keeps error records only, each as source file and function, so a test can compare who logged and
// how often. The capture slot is shared with CapturedLog, so the two are not used at the same
// time.
struct CapturedErrors {
  CapturedErrors() { TriLogSetCapture(&CapturedErrors::Take, this); }
  ~CapturedErrors() { TriLogSetCapture(nullptr, nullptr); }
  static void SEAL_CDECL Take(const TriLogRecord* record, void* user) {
    if (record->kind == kTriLogError)
      static_cast<CapturedErrors*>(user)->errors.push_back(std::string(record->sourceFile) + " " +
                                                           record->function);
  }
  std::vector<std::string> errors;
};

// Comparing the complete list catches a second entry from an outer helper as well as a missing
// one. Each block has its own capture, so the entries of one case do not leak into the next.
TEST_F(DedicatedReaders, EachFailureIsLoggedOnceWhereItArises) {
  fake::FakeReader& r = fakes_.Add(kwcore::kRoleVerification);
  r.chipAtAttempt = 0;
  {
    CapturedErrors log;
    uint32_t handle = 0;
    EXPECT_EQ(kwcore::WaitDevConnect(ctx_, r.id.data(), &handle), PELL_E_NO_CARD);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"kwPub WaitDevConnect"}));
  }
  {
    CapturedErrors log;
    kwcore::ReaderListing listing;
    EXPECT_EQ(kwcore::ListAndConnectDevProc(ctx_, &listing, nullptr, nullptr), PELL_E_NO_CARD);
    // The inner helper has logged already; ListAndConnectDevProc passes the code on without an
    // entry of its own.
    EXPECT_EQ(log.errors, (std::vector<std::string>{"kwPub WaitDevConnectInit"}));
  }
  {
    CapturedErrors log;
    servers_.answerSamId = "0000000000000000";
    EXPECT_EQ(Verify(r.id), rc::kInvalidData);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"KwAuthenticate GenAuthenticateSKByPmenc2Proc"}));
  }
  {
    // A SAM id that cannot be read: logged under the helper that wanted it.
    CapturedErrors log;
    // Ids in the fake table end in 0x0C or higher, so this one matches no reader and the SAM id
    // read fails.
    kwcore::ReaderId unknown{};
    kwcore::ReaderListing listing;
    listing.id1 = unknown;
    listing.count = 1;
    kwcore::SamRoles roles;
    EXPECT_EQ(kwcore::GetSamIdPro(ctx_, listing, nullptr, nullptr, &roles), PELL_E_NO_READER);
    EXPECT_EQ(Verify(unknown), PELL_E_NO_READER);
    EXPECT_EQ(Perso(unknown), PELL_E_NO_READER);
    // The three calls fail at the same read, but each entry names the helper that was called, in
    // call order.
    EXPECT_EQ(log.errors,
              (std::vector<std::string>{"kwPub GetSamIdPro", "KwAuthenticate GenAuthenticateSKByPmenc2Proc",
                                        "KwPersonalize GenPersonalizeSKProc"}));
  }
}

// Covers successful runs of both helpers and a failing one, since error paths tend to log more.
TEST_F(DedicatedReaders, NoTokenOrKeyReachesTheLog) {
  fake::FakeReader& v = fakes_.Add(kwcore::kRoleVerification);
  fake::FakeReader& p = fakes_.Add(kwcore::kRolePersonalisation);
  CapturedLog log;
  std::string token1;
  ASSERT_EQ(Verify(v.id, nullptr, &token1), rc::kOk);
  ASSERT_EQ(Perso(p.id), rc::kOk);
  servers_.connectStatus = "5";
  // Without the reset the module would reuse its key, and the answer with status 5 would never be
  // fetched.
  ASSERT_EQ(fakes_.table()->PsamReset(p.id.data()), 0u);
  EXPECT_NE(Perso(p.id), rc::kOk);
  // Guards against an empty log, in which the searches below would pass without proving anything.
  ASSERT_FALSE(log.text.empty());
  std::vector<std::string> secrets = {token1, testbed::HexText(*v.psam->SessionKey({0x1B, 0x51})),
                                      testbed::HexText(servers_.persoKeys.begin()->second)};
  // Whole request bodies and answers are searched for too. Every entry must be non-empty, because
  // an empty string is found in any text.
  for (const auto& request : servers_.requests) secrets.push_back(request.body);
  for (const auto& answer : servers_.answers) secrets.push_back(answer);
  for (const auto& s : secrets) EXPECT_EQ(log.text.find(s), std::string::npos) << s;
  // Lengths only.
  EXPECT_NE(log.text.find("(16 bytes)"), std::string::npos);
}

}  // namespace
