// libSigmora.so through the real path: libQuorSeal.so -> pcsc-lite -> pcscd
// -> vpcd -> the seal carrier engine. Entries sgA and sgB give readers
// "sgA 00 00", "sgB 00 00", ...
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cert_fixture.h"
#include "issued_cert.h"
#include "quorseal/quorseal.h"
#include "sigmora/sigmora.h"
#include "sm2_oracle.h"
#include "test_lv.h"
#include "testbed/bytes.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/sm4.h"
#include "testbed/temp_folder.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using sigtest::Lv;
using testbed::Bytes;
using testbed::HexBytes;
using testbed::SealCardSlot;
using testbed::vpcd::VirtualCard;
namespace atr = testbed::carrier_atr;

constexpr uint32_t kOk = 0;

// The virtual card is built on the slot's line, so `slot` has to stay declared before `vc`:
// members are built in that order and destroyed in reverse.
struct Inserted {
  Inserted(testbed::SealCardImage image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  SealCardSlot slot;
  VirtualCard vc;
};

// The harness supplies two readers, and a test fills them through Insert. `cards_` and `names_`
// grow together in the order of the calls.
class SigmoraE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 2u) << "run through the pcscd harness";
  }
  // All cards are removed first and then waited for, so the next test starts with empty readers.
  void TearDown() override {
    for (auto& c : cards_) c->vc.Remove();
    for (const std::string& n : names_) EXPECT_TRUE(testbed::vpcd::WaitForCard(n, false));
  }
  // `change` edits the image before the card goes in, so the library never sees the unedited
  // state. The name is stored at the position of the call: names_[0] is the first card inserted,
  // whichever entry it used. The returned reference survives later inserts because the vector
  // holds pointers.
  Inserted& Insert(int entry, const Bytes& cardAtr = atr::kFamily3,
                   const std::function<void(testbed::SealCardImage&)>& change = {}) {
    names_.push_back(entries_[entry].ReaderName(0));
    testbed::SealCardImage image = scenario_.MakeSealCard(testbed::Scenario::DefaultCarrierSerial(), cardAtr);
    if (change) change(image);
    cards_.push_back(std::make_unique<Inserted>(std::move(image), entries_[entry].Port(0)));
    EXPECT_TRUE(cards_.back()->vc.Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(names_.back(), true));
    return *cards_.back();
  }
  // The work runs inside WithEngine rather than on the engine directly, because the virtual card
  // is serving commands meanwhile. The generic engine passed in is ignored in favour of the slot's
  // typed one, which has the PIN, file and journal access the tests need.
  template <class F>
  auto OnEngine(Inserted& c, F&& f) {
    return c.vc.WithEngine([&](testbed::CardEngine&) { return f(c.slot.card()); });
  }
  std::vector<Bytes> Journal(Inserted& c) {
    return OnEngine(c, [](auto& e) { return e.journal().Commands(); });
  }
  void ClearJournal(Inserted& c) {
    OnEngine(c, [](auto& e) {
      e.journal().Clear();
      return 0;
    });
  }

  testbed::Scenario scenario_;
  std::vector<testbed::vpcd::Entry> entries_;
  std::vector<std::unique_ptr<Inserted>> cards_;
  std::vector<std::string> names_;
};

// Another handle of this process takes the card transaction at once: no
// call before left one held or the device open in it. (A leaked
// transaction would hold the helper thread, which is then left behind.)
bool TransactionFree(const std::string& reader) {
  // The promise is shared because the helper thread is detached and may still be using it after
  // this function has timed out and returned. The reader name is copied into the thread for the
  // same reason.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([reader, done] {
    void* d = nullptr;
    bool locked = false;
    if (Quor_OpenDevice(reader.c_str(), &d, 0) == 0) {
      locked = Quor_Lock(d, 0) == 0;
      Quor_Unlock(d, 0);
      Quor_CloseDevice(d, 0);
    }
    done->set_value(locked);
  }).detach();
  // get() is reached only when the result is ready; after a timeout it would block on the very
  // transaction that is stuck.
  return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
}

// `events` is changed and read under `lock`, and `changed` wakes the waiting test after each new
// event.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int>> events;
};

void OnChange(const char* reader, int event, void* userData, int) {
  auto* a = static_cast<Arrivals*>(userData);
  std::lock_guard<std::mutex> l(a->lock);
  a->events.emplace_back(reader, event);
  a->changed.notify_all();
}

// Both cards are in place before the library starts, so the first wait has two readers to report
// without any insertion happening.
TEST_F(SigmoraE2e, DeviceListAndTheFirstArrivalThenCancel) {
  Insert(0);
  Insert(1);
  ASSERT_EQ(VOK_Initialize(), kOk);
  char** names = nullptr;
  unsigned count = 0;
  ASSERT_EQ(VOK_GetDeviceList(&names, &count, 0), kOk);
  std::vector<std::string> listed(names, names + count);
  // Sorted because the test expects no particular order from the list; the same goes for the
  // events below.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{names_[0], names_[1]}));

  Arrivals arrivals;
  ASSERT_EQ(VOK_WaitForDeviceChange(&OnChange, &arrivals, 0), kOk);
  {
    // The first wait reports every reader present as arrived.
    std::unique_lock<std::mutex> l(arrivals.lock);
    // The predicate looks at the stored events, so a callback that ran before this wait began is
    // counted as well.
    ASSERT_TRUE(
        arrivals.changed.wait_for(l, std::chrono::seconds(10), [&] { return arrivals.events.size() >= 2; }));
    std::vector<std::pair<std::string, int>> seen = arrivals.events;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{names_[0], 1}, {names_[1], 1}}));
  }
  EXPECT_EQ(VOK_CancelWaitForDeviceChange(1), kOk);
  // Read without the lock, which relies on the cancel having ended the callbacks. The count is
  // compared again after the finalize, so a late callback before that point would show.
  const size_t after = arrivals.events.size();
  EXPECT_EQ(VOK_Finalize(), kOk);
  EXPECT_EQ(arrivals.events.size(), after) << "no callback after the cancel returned";
}

struct ErrorLog {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> errors;
};

// Keeps errors only, with function name and code, so the tests can ask which call logged the first
// and the last one.
void CaptureErrors(const TriLogRecord* r, void* user) {
  auto* log = static_cast<ErrorLog*>(user);
  std::lock_guard<std::mutex> l(log->lock);
  if (r->kind == kTriLogError) log->errors.emplace_back(r->function, r->code);
}

// Adds one inserted carrier, an initialised library and the captured error log.
class PinE2e : public SigmoraE2e {
 protected:
  void SetUp() override {
    SigmoraE2e::SetUp();
    card_ = &Insert(0);
    ASSERT_EQ(VOK_Initialize(), kOk);
    // Set after the insertion and the initialisation, so that the first logged error belongs to
    // the test's own calls.
    TriLogSetCapture(&CaptureErrors, &log_);
  }
  void TearDown() override {
    // The capture points into this fixture, so it is taken off before anything else is torn down.
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_EQ(VOK_Finalize(), kOk);
    SigmoraE2e::TearDown();
  }
  const char* Reader() const { return names_[0].c_str(); }

  Inserted* card_ = nullptr;
  ErrorLog log_;
};

// The last hex digit of a 0xE01863Cx code is the number of tries left, so 0xE01863C6 goes with
// `tries` 6. The steps depend on each other, because each wrong PIN lowers the count and each
// right one restores it to six.
TEST_F(PinE2e, QueryVerifyChangeAndBlock) {
  int tries = -1;
  // Not verified yet: the query answers with the wrong-PIN code and the count.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), nullptr, &tries), 0xE01863C6u);
  EXPECT_EQ(tries, 6);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "000000", &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  // One PIN alone asks for the tries and changes nothing.
  tries = -1;
  // The old PIN given here is the right one, yet the count stays at 5: without a new PIN nothing
  // is verified. A verification would have brought it back to six.
  EXPECT_EQ(VOK_ChangePIN(Reader(), "123456", nullptr, &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  // Asked of the engine itself, so the check does not depend on the library's own answer.
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "123456");
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123456", &tries), kOk);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "123456", "2468", &tries), kOk);
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "2468");
  // Equal old and new PINs are refused without costing a try: the wrong PIN on the next line still
  // leaves five of six.
  EXPECT_EQ(VOK_ChangePIN(Reader(), "2468", "2468", &tries), 0xE0170045u);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "1111", "1357", &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  // The right PIN restores the six tries that the loop below counts down from.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "2468", &tries), kOk);
  // Five wrong PINs leave 5, 4, 3, 2 and 1. The sixth, after the loop, blocks the PIN and gets a
  // code without a count.
  for (int left = 5; left > 0; --left) {
    EXPECT_EQ(VOK_VerifyPIN(Reader(), "1111", &tries), 0xE01863C0u | static_cast<uint32_t>(left));
    EXPECT_EQ(tries, left);
  }
  // Blocked passes unchanged, for the right PIN too.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "1111", &tries), 0xE0170043u);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "2468", &tries), 0xE0170043u);
  std::lock_guard<std::mutex> l(log_.lock);
  ASSERT_FALSE(log_.errors.empty());
  // The query without a PIN is logged as an error too, so it is the first entry; the refusal of
  // the right PIN after the block is the last.
  EXPECT_EQ(log_.errors.front(), std::make_pair(std::string("VOK_VerifyPIN"), 0xE01863C6u));
  EXPECT_EQ(log_.errors.back(), std::make_pair(std::string("VOK_VerifyPIN"), 0xE0170043u));
}

// First come arguments refused by the host alone, then failures at the reader and at the card,
// each followed by calls that need the device free again.
TEST_F(PinE2e, RefusedArgumentsReachNoCardAndEveryPathCloses) {
  // Starting from an empty journal, an empty one after the refusals proves that no command was
  // sent.
  ClearJournal(*card_);
  int tries = -1;
  const std::string seventeen(17, '1');
  EXPECT_EQ(VOK_VerifyPIN(nullptr, "1234", &tries), 0xE0170005u);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123", &tries), 0xE017001Du);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), seventeen.c_str(), &tries), 0xE017001Du);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "1234", "567", &tries), 0xE017001Du);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{});
  // A refused argument leaves the caller's count untouched as well.
  EXPECT_EQ(tries, -1);
  // A reader without a card fails in the open, with nothing to close.
  EXPECT_NE(VOK_VerifyPIN(entries_[1].ReaderName(0).c_str(), "1234", &tries), kOk);
  // The four-character and sixteen-character bounds reach the card. A
  // device left open or locked by any of these calls would keep the next
  // ones (and the final VOK_Finalize) from their transaction.
  for (int i = 0; i < 3; ++i) {
    // Four characters are accepted as a PIN, so the card is asked and its count falls: 5, 4, 3.
    EXPECT_EQ(VOK_VerifyPIN(Reader(), "1234", &tries), 0xE01863C5u - static_cast<uint32_t>(i));
  }
  // Sixteen characters are the upper bound and reach the card too, which costs the fourth try and
  // leaves two.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "1234567890123456", &tries), 0xE01863C2u);
  EXPECT_TRUE(TransactionFree(names_[0])) << "a failed step still unlocks and closes";
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123456", &tries), kOk);
}

// Device, certificate and picture information.
class InfoE2e : public SigmoraE2e {
 protected:
  // Only the library is started here. The tests insert their own cards afterwards, since most need
  // an edited image.
  void SetUp() override {
    SigmoraE2e::SetUp();
    ASSERT_EQ(VOK_Initialize(), kOk);
  }
  void TearDown() override {
    EXPECT_EQ(VOK_Finalize(), kOk);
    SigmoraE2e::TearDown();
  }
  // Counts the commands that begin with this SELECT by application name. Only the first 13 bytes
  // are compared, so a trailing expected-length byte makes no difference, and shorter commands are
  // passed over before the comparison could run beyond them.
  static size_t AidSelects(const std::vector<Bytes>& journal) {
    const Bytes aid = HexBytes("00 A4 04 00 08 A0 00 00 04 4B 57 4D 50");
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(), [&](const Bytes& c) {
      return c.size() >= aid.size() && std::equal(aid.begin(), aid.end(), c.begin());
    }));
  }
  // Overwrites in place and zeroes the rest, so the file keeps its size as on a real carrier. A
  // failed assertion here leaves this function only, not the test that called it.
  static void PutFile(testbed::SealCardImage& image, uint16_t fid, const Bytes& content) {
    Bytes& file = image.files.at(fid).content;
    ASSERT_LE(content.size(), file.size());
    std::fill(file.begin(), file.end(), 0);
    std::copy(content.begin(), content.end(), file.begin());
  }
};

// The cache works inside the library and cannot be read from here, so the test counts application
// selects: asking for the ability costs one, and a cached answer saves it.
TEST_F(InfoE2e, DeviceInfoIsCachedPerSerialAndSurvivesFinalize) {
  Inserted& a = Insert(0);
  Inserted& b = Insert(1, atr::kFamily3, [](testbed::SealCardImage& image) {
    image.serial = HexBytes("0102030405060708");
    Bytes& file5 = image.files.at(0x0005).content;
    // The serial also stands in file 5, from its second byte on, so it is changed there too to
    // keep the card consistent.
    std::copy(image.serial.begin(), image.serial.end(), file5.begin() + 1);
    image.ability = 1;
  });
  DeviceInfo info{};
  ClearJournal(a);
  ASSERT_EQ(VOK_GetDeviceInfo(names_[0].c_str(), &info), kOk);
  // The number of selects in an uncached call, taken as the reference for the cached one.
  const size_t missSelects = AidSelects(Journal(a));
  EXPECT_EQ(info.kind, 1u);
  std::string serial;
  // Builds the expected text with two upper-case hex digits for each byte, high half first.
  for (uint8_t byte : testbed::Scenario::DefaultCarrierSerial()) {
    static const char kHex[] = "0123456789ABCDEF";
    serial += kHex[byte >> 4];
    serial += kHex[byte & 0xF];
  }
  EXPECT_EQ(std::string(info.serial), serial);
  EXPECT_EQ(info.abilityA, 1u);
  EXPECT_EQ(info.abilityB, 1u);

  // The second call for the same carrier does not ask for the ability again,
  // also after a finalize.
  ASSERT_EQ(VOK_Finalize(), kOk);
  ASSERT_EQ(VOK_Initialize(), kOk);
  ClearJournal(a);
  DeviceInfo again{};
  ASSERT_EQ(VOK_GetDeviceInfo(names_[0].c_str(), &again), kOk);
  // Exactly one select fewer: the ability is not asked for again, while the rest of the call still
  // goes to the card.
  EXPECT_EQ(AidSelects(Journal(a)), missSelects - 1);
  // Both structures start zeroed, so the comparison covers their unused bytes as well.
  EXPECT_EQ(std::memcmp(&again, &info, sizeof info), 0);

  // Another carrier is a miss of its own.
  DeviceInfo other{};
  ASSERT_EQ(VOK_GetDeviceInfo(names_[1].c_str(), &other), kOk);
  EXPECT_STREQ(other.serial, "0102030405060708");
  // Ability 1 on this card sets only the second flag, while the first card reports both. An answer
  // cached for the wrong serial would show here.
  EXPECT_EQ(other.abilityA, 0u);
  EXPECT_EQ(other.abilityB, 1u);
  (void)b;
  EXPECT_EQ(VOK_GetDeviceInfo(nullptr, &info), 0xE0170005u);
  EXPECT_EQ(VOK_GetDeviceInfo(names_[0].c_str(), nullptr), 0xE0170005u);
}

// Two certificates with different subjects show which file each choice reads.
TEST_F(InfoE2e, CertificatesOfBothContainers) {
  fixture::CertShape sign;
  sign.subjectKey = fixture::Sm2Key(0);
  sign.issuerKey = fixture::Sm2Key(1);
  sign.md = EVP_sm3();
  sign.subject = {{"CN", V_ASN1_UTF8STRING, "signer"}, {"O", V_ASN1_UTF8STRING, "50 unit"}};
  sign.extensions = {{"1.2.3.12", "nine"}};
  fixture::CertShape auth = sign;
  auth.subjectKey = fixture::Sm2Key(1);
  auth.subject = {{"CN", V_ASN1_UTF8STRING, "authenticator"}, {"O", V_ASN1_UTF8STRING, "50 unit"}};
  const Bytes signDer = fixture::MakeCert(sign), authDer = fixture::MakeCert(auth);
  Insert(0, atr::kFamily3, [&](testbed::SealCardImage& image) {
    PutFile(image, 0x2A03, signDer);
    PutFile(image, 0x2B03, authDer);
  });
  Insert(1);
  auto rec = std::make_unique<CertInfoResult>();
  // Choice 0 means the signature certificate here. The key operations further down number the
  // pairs the other way round, with choice 1 for the signature pair.
  ASSERT_EQ(VOK_GetCertInfo(names_[0].c_str(), rec.get(), 0), kOk);
  EXPECT_STREQ(rec->subjectCN, "signer");
  EXPECT_EQ(rec->derLength, signDer.size());
  EXPECT_EQ(Bytes(rec->der, rec->der + signDer.size()), signDer);
  EXPECT_STREQ(rec->extText9, "nine");
  ASSERT_EQ(VOK_GetCertInfo(names_[0].c_str(), rec.get(), 1), kOk);
  EXPECT_STREQ(rec->subjectCN, "authenticator");
  EXPECT_STREQ(rec->extText9, "");  // choice 1 maps 1.2.3.12 nowhere
  // No such choice: no container, refused by the card-access library.
  EXPECT_EQ(VOK_GetCertInfo(names_[0].c_str(), rec.get(), 2), 0xE0170005u);
  // The refused choice came from below the library's own argument checks, so the device was
  // already open and has to be free again.
  EXPECT_TRUE(TransactionFree(names_[0]));
  // A container whose certificate file is empty.
  EXPECT_NE(VOK_GetCertInfo(names_[1].c_str(), rec.get(), 0), kOk);
}

// A seal-information item of `count` inner items, item 18 `text18`.
Bytes SealInfo(int count, const std::string& text18, size_t itemBytes = 20) {
  // Items count from 0, so a list of 18 has no item 18 and `text18` goes unused. With the default
  // size the first eighteen items alone hold 360 bytes, more than one read brings.
  Bytes list;
  for (int i = 0; i < count; ++i) {
    const Bytes value =
        i == 18 ? Bytes(text18.begin(), text18.end()) : Bytes(itemBytes, static_cast<uint8_t>('a' + i));
    const Bytes item = Lv(value);
    list.insert(list.end(), item.begin(), item.end());
  }
  return Lv(list);
}

// PNG signature and the IHDR chunk of a 400 x 400 picture.
Bytes Picture() {
  // Width and height are the big-endian words at offsets 16 and 20, both 00 00 01 90, which is
  // 400. The bytes added behind the header are filler, so the size can only come from the header.
  Bytes png =
      HexBytes("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 01 90 00 00 01 90 08 02 00 00 00");
  png.resize(600, 0x11);
  return png;
}

TEST_F(InfoE2e, PictureSizeAndTheSealInformationText) {
  const Bytes png = Picture();
  // The inner function holds its own copy of `file7`, because the argument is a temporary that is
  // gone when the card is built; `png` outlives both inserts and is taken by reference.
  auto withPicture = [&](const Bytes& file7) {
    return [&, file7](testbed::SealCardImage& image) {
      PutFile(image, 0x0009, png);
      image.pictureLength = static_cast<uint16_t>(png.size());
      PutFile(image, 0x0007, file7);
    };
  };
  // 19 items of 20 bytes: the item is longer than the first 240-byte read.
  Insert(0, atr::kFamily3, withPicture(SealInfo(19, "ABCDEFGHIJKLM")));
  // Eighteen items end just before the text, which has to come out empty without failing the call;
  // the picture fields are filled all the same.
  Insert(1, atr::kFamily3, withPicture(SealInfo(18, "")));
  auto pic = std::make_unique<PicInfo>();
  ASSERT_EQ(VOK_GetPicInfo(names_[0].c_str(), pic.get()), kOk);
  EXPECT_EQ(pic->kind, 2u);
  EXPECT_EQ(pic->pictureLength, png.size());
  EXPECT_EQ(Bytes(pic->picture, pic->picture + png.size()), png);
  EXPECT_EQ(pic->width, 400u);
  EXPECT_EQ(pic->height, 400u);
  EXPECT_STREQ(pic->text, "ABCDEFGHIJ");  // cut to its ten characters
  ASSERT_EQ(VOK_GetPicInfo(names_[1].c_str(), pic.get()), kOk);
  EXPECT_STREQ(pic->text, "");
  EXPECT_EQ(pic->width, 400u);
}

// The two cards fail differently: a length above the limit gives 0xE0170032, a broken inner
// structure 0xE0170057.
TEST_F(InfoE2e, SealInformationLengthsFromTheCardAreBounded) {
  // An item that claims more than 1,500 bytes, and one whose inner item runs
  // past its value.
  Bytes overlong = {0x82, 0x05, 0xDD};
  // The header announces 0x05DD, 1,501 bytes, one above the limit. The file really holds that
  // many, so the refusal comes from the limit and not from missing data.
  overlong.resize(1600, 0x01);
  // The first inner item is complete, three bytes 41 42 43. The second announces 0x10, 16 bytes,
  // and only one follows.
  Bytes inner = Lv(HexBytes("03 41 42 43 10 41"));
  Insert(0, atr::kFamily3, [&](testbed::SealCardImage& image) { PutFile(image, 0x0007, overlong); });
  Insert(1, atr::kFamily3, [&](testbed::SealCardImage& image) { PutFile(image, 0x0007, inner); });
  auto pic = std::make_unique<PicInfo>();
  EXPECT_EQ(VOK_GetPicInfo(names_[0].c_str(), pic.get()), 0xE0170032u);
  EXPECT_EQ(VOK_GetPicInfo(names_[1].c_str(), pic.get()), 0xE0170057u);
  EXPECT_EQ(VOK_GetPicInfo(names_[1].c_str(), nullptr), 0xE0170005u);
}

// Extension files, the fixed-key ciphers and the key containers' operations.
class CarrierOpsE2e : public InfoE2e {
 protected:
  // The base class starts the library; the card inserted here carries known key pairs, so OpenSSL
  // can check the carrier's results from outside.
  void SetUp() override {
    InfoE2e::SetUp();
    // The signature pair (choice 1) holds key 0, the authentication pair
    // (choice 0) key 1.
    card_ = &Insert(0, atr::kFamily3, [](testbed::SealCardImage& image) {
      PutKey(image, 0x2A01, 0x2A02, fixture::Sm2Key(0));
      PutKey(image, 0x2B01, 0x2B02, fixture::Sm2Key(1));
    });
  }
  // Stores the private scalar as 32 bytes and the public point as X and Y, 64 bytes without a
  // format byte.
  static void PutKey(testbed::SealCardImage& image, uint16_t privateFile, uint16_t publicFile,
                     EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes priv(32);
    // Pads on the left to 32 bytes. A scalar with a leading zero byte would otherwise come out
    // shorter and shift within the file.
    BN_bn2binpad(d, priv.data(), 32);
    // OpenSSL allocated the number for the caller, who has to release it.
    BN_free(d);
    image.files[privateFile].content = priv;
    image.files[publicFile].content = sigtest::PublicXY(key);
  }
  const char* Reader() const { return names_[0].c_str(); }
  // Unlocks the PIN-protected operations with the default PIN of the test card.
  uint32_t Verify() {
    int tries = 0;
    return VOK_VerifyPIN(Reader(), "123456", &tries);
  }
  Inserted* card_ = nullptr;
};

// The valid range is 15,350 bytes in each of the two files. The refused ranges come first, while
// the journal can still prove that nothing reached the card.
TEST_F(CarrierOpsE2e, ExtensionFileRanges) {
  Bytes buf(400);
  ClearJournal(*card_);
  struct Row {
    int choice;
    unsigned offset;
    unsigned length;
    uint32_t expected;
  };
  // 15,000 + 351 is one byte too many, and so is one byte at 15,350. 0xFFFFFF00 + 0x200 wraps to
  // 0x100 in 32 bits, so a check of the plain sum would let it pass.
  const Row refused[] = {
      {1, 15000, 351, 0xE0170006}, {2, 15350, 1, 0xE0170006}, {1, 0xFFFFFF00u, 0x200, 0xE0170006},
      {1, 0, 0, 0xE0170006},       {3, 0, 10, 0xE017007B},    {0, 0, 10, 0xE017007B},
  };
  for (const Row& r : refused) {
    EXPECT_EQ(VOK_ReadExtFile(Reader(), r.choice, r.offset, buf.data(), r.length), r.expected) << r.offset;
    EXPECT_EQ(VOK_WriteExtFile(Reader(), r.choice, r.offset, buf.data(), r.length), r.expected) << r.offset;
  }
  EXPECT_EQ(VOK_ReadExtFile(Reader(), 1, 0, nullptr, 10), 0xE0170005u);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{}) << "refused before any device was opened";

  // The last 350 bytes of both files, written (the files take the PIN) and
  // read back.
  ASSERT_EQ(Verify(), kOk);
  for (int choice : {1, 2}) {
    Bytes data(350);
    // The choice is part of the pattern, so data written to or read from the wrong file would
    // differ.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + choice);
    ASSERT_EQ(VOK_WriteExtFile(Reader(), choice, 15000, data.data(), 350), kOk);
    // The engine's file is compared apart from the library's read, since the same wrong offset in
    // writing and reading would cancel out. Comparing up to the end of the file also fixes its
    // size at 15,350 bytes.
    const Bytes file = OnEngine(*card_, [&](auto& e) { return e.File(choice == 1 ? 0x000B : 0x000C); });
    EXPECT_EQ(Bytes(file.begin() + 15000, file.end()), data);
    // Cleared so that the bytes compared can only come from this read.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(VOK_ReadExtFile(Reader(), choice, 15000, buf.data(), 350), kOk);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 350), data);
  }
}

// The expected ciphertext is computed on the host, which checks the key used, the padding and the
// block mode independently of the carrier.
TEST_F(CarrierOpsE2e, FixedKeyCiphersAgainstOpenSsl) {
  const Bytes fixed = scenario_.carrierFixedKey;
  const Bytes callerKey = HexBytes("00112233445566778899AABBCCDDEEFF");
  // The sizes sit around the block boundary: 1 and 15 bytes pad to 16, 16 pad to 32, and 300,
  // which spans many blocks, pad to 304.
  for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{300}}) {
    Bytes plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i + 1);
    for (bool withKey : {false, true}) {
      // A caller's key is not used directly: its encryption under the carrier's fixed key becomes
      // the working key. Without one the fixed key itself encrypts the data.
      const Bytes key = withKey ? testbed::sm4::EcbEncrypt(fixed, callerKey) : fixed;
      const Bytes expected = testbed::sm4::EcbEncrypt(key, testbed::sm4::Pad80(plain));
      Bytes out(size + 32);
      unsigned outLength = static_cast<unsigned>(out.size());
      const uint8_t* k = withKey ? callerKey.data() : nullptr;
      ASSERT_EQ(
          VOK_EncryptData(Reader(), k, 16, plain.data(), static_cast<int>(size), out.data(), &outLength), kOk)
          << size << withKey;
      out.resize(outLength);
      EXPECT_EQ(out, expected) << size << withKey;
      Bytes back(out.size());
      // The buffer has the padded size, and the call returns the size without padding, so 15 bytes
      // come back as 15 and not as 16.
      unsigned backLength = static_cast<unsigned>(back.size());
      ASSERT_EQ(VOK_DecryptData(Reader(), k, 16, out.data(), static_cast<int>(out.size()), back.data(),
                                &backLength),
                kOk);
      back.resize(backLength);
      EXPECT_EQ(back, plain) << size << withKey;
    }
  }
  // 16 bytes of data take a whole padding block on the host.
  Bytes out(64);
  unsigned outLength = static_cast<unsigned>(out.size());
  ASSERT_EQ(VOK_EncryptData(Reader(), callerKey.data(), 16, callerKey.data(), 16, out.data(), &outLength),
            kOk);
  EXPECT_EQ(outLength, 32u);
  ClearJournal(*card_);
  // A key of 15 bytes, empty input, null input and a null length are all refused on the host, as
  // the empty journal shows at the end.
  EXPECT_EQ(VOK_EncryptData(Reader(), callerKey.data(), 15, callerKey.data(), 16, out.data(), &outLength),
            0xE0170006u);
  EXPECT_EQ(VOK_DecryptData(Reader(), nullptr, 0, callerKey.data(), 0, out.data(), &outLength), 0xE0170006u);
  EXPECT_EQ(VOK_EncryptData(Reader(), nullptr, 0, nullptr, 16, out.data(), &outLength), 0xE0170005u);
  EXPECT_EQ(VOK_EncryptData(Reader(), nullptr, 0, callerKey.data(), 16, out.data(), nullptr), 0xE0170005u);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{});
}

TEST_F(CarrierOpsE2e, PrivateAndPublicKeyOperationsOfBothPairs) {
  ASSERT_EQ(Verify(), kOk);
  const Bytes e = HexBytes("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
  for (int choice : {0, 1}) {
    // Follows the set-up of this class: choice 1 is the signature pair with key 0, choice 0 the
    // authentication pair with key 1.
    EVP_PKEY* key = fixture::Sm2Key(choice == 1 ? 0 : 1);
    Bytes sig(64);
    unsigned sigLength = 64;
    // Kind 0 signs the 32-byte digest as given, without hashing it again, so the same `e` can be
    // handed to OpenSSL below.
    ASSERT_EQ(VOK_PrivateKeyCalc(Reader(), 0, e.data(), 32, sig.data(), &sigLength, choice), kOk) << choice;
    ASSERT_EQ(sigLength, 64u);
    // OpenSSL accepts the signature of e under the pair's public key.
    EXPECT_TRUE(sigtest::VerifiesE(key, sig.data(), e.data())) << choice;
    // And the carrier's own check: the digest in `out`, the signature in `in`.
    Bytes digest = e;
    // The check reads its digest from the output argument, so digest and length are set afresh
    // before each call.
    unsigned digestLength = 32;
    EXPECT_EQ(VOK_PublickKeyCalc(Reader(), 0, sig.data(), 64, digest.data(), &digestLength, choice), kOk);
    digest = e;
    // One changed bit must make the check fail; otherwise a call that accepted anything would pass
    // the line above.
    digest[0] ^= 1;
    digestLength = 32;
    EXPECT_NE(VOK_PublickKeyCalc(Reader(), 0, sig.data(), 64, digest.data(), &digestLength, choice), kOk);
    // Encryption and decryption.
    const Bytes plain = HexBytes("DEADBEEF00112233");
    // SM2 adds 96 bytes to the plaintext, a 64-byte point and a 32-byte hash; the other 16 are
    // spare room.
    Bytes cipher(plain.size() + 96 + 16);
    unsigned cipherLength = static_cast<unsigned>(cipher.size());
    ASSERT_EQ(VOK_PublickKeyCalc(Reader(), 1, plain.data(), static_cast<int>(plain.size()), cipher.data(),
                                 &cipherLength, choice),
              kOk);
    Bytes back(cipherLength);
    unsigned backLength = cipherLength;
    // The decryption gets the exact length the encryption returned, without the spare room.
    ASSERT_EQ(VOK_PrivateKeyCalc(Reader(), 1, cipher.data(), static_cast<int>(cipherLength), back.data(),
                                 &backLength, choice),
              kOk);
    back.resize(backLength);
    EXPECT_EQ(back, plain) << choice;
  }
  // The other pair's key does not check this pair's signature.
  Bytes sig(64);
  unsigned sigLength = 64;
  ASSERT_EQ(VOK_PrivateKeyCalc(Reader(), 0, e.data(), 32, sig.data(), &sigLength, 1), kOk);
  Bytes digest = e;
  unsigned digestLength = 32;
  // The loop alone would pass if both choices used matching halves of one pair for this step; here
  // a signature of pair 1 has to fail under pair 0.
  EXPECT_NE(VOK_PublickKeyCalc(Reader(), 0, sig.data(), 64, digest.data(), &digestLength, 0), kOk);
}

TEST_F(CarrierOpsE2e, KeyOperationArgumentRules) {
  Bytes buf(96);
  unsigned length = 32;
  struct Row {
    const char* what;
    uint32_t result;
    uint32_t expected;
  };
  // The calls run while the table is being built, in the order written, and they share `buf` and
  // `length`. Only the comparison comes later, in the loop.
  const Row rows[] = {
      {"private kind 2", VOK_PrivateKeyCalc(Reader(), 2, buf.data(), 32, buf.data(), &length, 0), 0xE017003C},
      {"private choice 2", VOK_PrivateKeyCalc(Reader(), 0, buf.data(), 32, buf.data(), &length, 2),
       0xE017007B},
      {"private null in", VOK_PrivateKeyCalc(Reader(), 0, nullptr, 32, buf.data(), &length, 0), 0xE0170005},
      {"public kind 2", VOK_PublickKeyCalc(Reader(), 2, buf.data(), 64, buf.data(), &length, 0), 0xE017003C},
      {"public choice 2", VOK_PublickKeyCalc(Reader(), 0, buf.data(), 64, buf.data(), &length, 2),
       0xE017007B},
      {"public check, 63 bytes", VOK_PublickKeyCalc(Reader(), 0, buf.data(), 63, buf.data(), &length, 0),
       0xE0170006},
      {"public check, no out", VOK_PublickKeyCalc(Reader(), 0, buf.data(), 64, nullptr, &length, 0),
       0xE0170005},
  };
  for (const Row& r : rows) EXPECT_EQ(r.result, r.expected) << r.what;
  // For a check the output has to hold a whole 32-byte digest, so a length of 31 is refused like a
  // signature of 63 bytes.
  length = 31;
  EXPECT_EQ(VOK_PublickKeyCalc(Reader(), 0, buf.data(), 64, buf.data(), &length, 0), 0xE0170006u);
  EXPECT_TRUE(TransactionFree(names_[0]));
}

// PIN reload and carrier reset with the PC/SC security module on the second
// entry.
class MaintenanceE2e : public InfoE2e {
 protected:
  // The carrier takes the first reader and the security module the second. The module is not
  // entered in `names_`, so this class has to remove it and wait for it itself.
  void SetUp() override {
    InfoE2e::SetUp();
    card_ = &Insert(0);
    psam_ = std::make_unique<testbed::LineSlot<testbed::PsamEngine>>(scenario_.MakePcscPsam());
    psamCard_ = std::make_unique<VirtualCard>(psam_->line(), entries_[1].Port(0));
    ASSERT_TRUE(psamCard_->Insert());
    psamReader_ = entries_[1].ReaderName(0);
    ASSERT_TRUE(testbed::vpcd::WaitForCard(psamReader_, true));
  }
  void TearDown() override {
    // The module goes first, while the library is still running; the base class then finalizes and
    // removes the carrier.
    psamCard_->Remove();
    EXPECT_TRUE(testbed::vpcd::WaitForCard(psamReader_, false));
    InfoE2e::TearDown();
  }
  const char* Card() const { return names_[0].c_str(); }
  const char* Psam() const { return psamReader_.c_str(); }

  Inserted* card_ = nullptr;
  std::unique_ptr<testbed::LineSlot<testbed::PsamEngine>> psam_;
  std::unique_ptr<VirtualCard> psamCard_;
  std::string psamReader_;
};

// The reload does not need the old PIN: the module's keys authorise it.
TEST_F(MaintenanceE2e, ReloadThenVerifyWithTheNewPin) {
  int tries = 0;
  // Three wrong tries first: the reload restores them.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(VOK_VerifyPIN(Card(), "000000", &tries), 0xE01863C5u - static_cast<uint32_t>(i));
  ASSERT_EQ(VOK_ReloadPIN(Psam(), Card(), "24680"), kOk);
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "24680");
  // Six tries again after three wrong ones, and the code also shows that the reload leaves the new
  // PIN unverified.
  EXPECT_EQ(VOK_VerifyPIN(Card(), nullptr, &tries), 0xE01863C6u);
  EXPECT_EQ(VOK_VerifyPIN(Card(), "123456", &tries), 0xE01863C5u);
  EXPECT_EQ(VOK_VerifyPIN(Card(), "24680", &tries), kOk);
  ClearJournal(*card_);
  EXPECT_EQ(VOK_ReloadPIN(Psam(), Card(), nullptr), 0xE0170005u);
  EXPECT_EQ(VOK_ReloadPIN(nullptr, Card(), "1234"), 0xE0170005u);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{});
  // A carrier in the module's place refuses the module's key commands.
  EXPECT_NE(VOK_ReloadPIN(Card(), Card(), "1234"), kOk);
}

TEST_F(MaintenanceE2e, ResetLeavesTheResetPinAndEmptyFiles) {
  // A fresh card may already hold zeros, so the picture and seal files get visible content first;
  // otherwise the check for emptied files would prove nothing.
  OnEngine(*card_, [](auto& e) {
    Bytes picture = e.File(0x0009);
    std::fill(picture.begin(), picture.begin() + 500, 0x5A);
    e.SetFile(0x0009, picture);
    Bytes seal = e.File(0x0007);
    std::fill(seal.begin(), seal.begin() + 100, 0x33);
    e.SetFile(0x0007, seal);
    return 0;
  });
  ClearJournal(*card_);
  ASSERT_EQ(VOK_ResetUserKey(Psam(), Card()), kOk);
  const std::vector<Bytes> journal = Journal(*card_);
  for (uint16_t fid : {0x0007, 0x0009, 0x1311, 0x1011}) {
    // Compared with zeros of the file's own length, so the whole file has to be empty and not just
    // the part filled above.
    const Bytes file = OnEngine(*card_, [&](auto& e) { return e.File(fid); });
    EXPECT_EQ(file, Bytes(file.size(), 0)) << std::hex << fid;
  }
  // The clear emptied the picture: no seal write.
  EXPECT_TRUE(std::none_of(journal.begin(), journal.end(),
                           [](const Bytes& c) { return c.size() > 1 && c[1] == 0xCC; }));
  // This is the PIN a reset sets when no setting names another.
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "8065");
  int tries = 0;
  EXPECT_EQ(VOK_VerifyPIN(Card(), "8065", &tries), kOk);

  // A clear that leaves the picture (its answer given, the command not
  // carried out): the picture is overwritten by a seal write of zeros.
  const auto clearPicture = std::find(journal.begin(), journal.end(), HexBytes("00 B5 00 00 02 00 09"));
  ASSERT_NE(clearPicture, journal.end());
  OnEngine(*card_, [&](auto& e) {
    Bytes picture = e.File(0x0009);
    std::fill(picture.begin(), picture.begin() + 500, 0x5A);
    e.SetFile(0x0009, picture);
    e.journal().Clear();
    // Gives one forced success answer at the position of the clear command. The library sees 9000
    // while the picture stays, and it can only notice by looking at the file again.
    e.faults().ForceStatusWords(0x9000, 1, static_cast<int>(clearPicture - journal.begin()));
    return 0;
  });
  ASSERT_EQ(VOK_ResetUserKey(Psam(), Card()), kOk);
  const std::vector<Bytes> second = Journal(*card_);
  EXPECT_TRUE(
      std::any_of(second.begin(), second.end(), [](const Bytes& c) { return c.size() > 1 && c[1] == 0xCC; }));
  const Bytes picture = OnEngine(*card_, [](auto& e) { return e.File(0x0009); });
  EXPECT_EQ(picture, Bytes(picture.size(), 0));
}

// Both resets run in one process after the library was started, so the setting has to be read at
// each reset and not just once at the start.
TEST_F(MaintenanceE2e, ResetPinIsASetting) {
  const auto folder = std::filesystem::temp_directory_path() / ("sigmora_reset_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "ZunClient");
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reset reads it.
  std::ofstream(folder / "ZunClient" / "sigmora.ini") << "[PIN]\nResetPIN=1357\n";
  EXPECT_EQ(VOK_ResetUserKey(Psam(), Card()), kOk);
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "1357");
  ClearJournal(*card_);
  // Opening the file again empties it, so only the new line counts. The letter makes the PIN
  // invalid, and the reset stops before it sends anything to the carrier.
  std::ofstream(folder / "ZunClient" / "sigmora.ini") << "[PIN]\nResetPIN=12a4\n";
  EXPECT_EQ(VOK_ResetUserKey(Psam(), Card()), 0xE017007Au);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{});
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(folder);
}

// Signing on the carrier and the local check of what it signed.
class SignE2e : public CarrierOpsE2e {
 protected:
  static constexpr const char* kSignerName = "seal signer";
  void SetUp() override {
    // The folder and its settings exist before the base class starts the library. The public half
    // of key 1 is entered as the issuer key for type 50 and matches the certificate made below,
    // which key 1 signs.
    env_ = std::make_unique<testbed::TempFolderEnv>("sigmora_sign_e2e", "XDG_CONFIG_HOME");
    folder_ = env_->path();
    std::filesystem::create_directories(folder_ / "ZunClient");
    std::ofstream(folder_ / "ZunClient" / "sigmora.ini")
        << "[IssuerKeys]\nType50Sign=" << sigtest::HexText(sigtest::PublicXY(fixture::Sm2Key(1))) << "\n";
    CarrierOpsE2e::SetUp();
    fixture::CertShape shape;
    shape.subjectKey = fixture::Sm2Key(0);
    shape.issuerKey = fixture::Sm2Key(1);
    shape.md = EVP_sm3();
    shape.subject = {{"CN", V_ASN1_UTF8STRING, kSignerName}, {"O", V_ASN1_UTF8STRING, "50 unit"}};
    cert_ = sigtest::IssuedCert(shape);
    // The card is already in its reader, so the certificate goes in through the engine instead of
    // the image. The rest of the file is zeroed so that no old bytes follow it.
    OnEngine(*card_, [&](auto& e) {
      Bytes file = e.File(0x2A03);
      std::fill(file.begin(), file.end(), 0);
      std::copy(cert_.begin(), cert_.end(), file.begin());
      e.SetFile(0x2A03, file);
      return 0;
    });
    ASSERT_EQ(Verify(), kOk);  // the private key takes the PIN
  }
  void TearDown() override {
    // The library is finalized while its settings folder still exists; only then does the folder
    // go and the environment return.
    CarrierOpsE2e::TearDown();
    env_.reset();
  }
  // OpenSSL's SM2 with the signer's name as id over the signed part.
  static bool OpenSslAccepts(const SignResInfo& record) {
    // A check apart from the library's own: OpenSSL hashes the first 2,004 bytes of the record,
    // the part in front of the signature, with the signer's name as id.
    sigtest::IdContext verifier(fixture::Sm2Key(0), kSignerName);
    return verifier.Verify(record.signature, reinterpret_cast<const uint8_t*>(&record), 2004);
  }
  Bytes cert_;
  std::unique_ptr<testbed::TempFolderEnv> env_;
  std::filesystem::path folder_;
};

struct Milestones {
  std::vector<int> seen;
};

void OnProgress(int percent, void* userData) { static_cast<Milestones*>(userData)->seen.push_back(percent); }

TEST_F(SignE2e, SignLocallyInEveryModeThenVerify) {
  const std::string data = "contract text";
  uint8_t digest[32];
  unsigned digestLength = sizeof digest;
  // Without a signer the result is the plain digest of the data, the same value the record carries
  // in its digest field.
  ASSERT_EQ(VOK_Digest(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), digest,
                       &digestLength, nullptr, nullptr),
            kOk);
  for (int mode : {0, 1, 2}) {
    auto record = std::make_unique<SignResInfo>();
    Milestones progress;
    // Mode 1 expects a finished digest as input, the other two the data itself. All three have to
    // put the same digest into the record.
    const Bytes input = mode == 1 ? Bytes(digest, digest + 32) : Bytes(data.begin(), data.end());
    ASSERT_EQ(VOK_Sign(nullptr, Reader(), input.data(), static_cast<int>(input.size()), "caller text",
                       record.get(), &OnProgress, &progress, mode),
              kOk)
        << mode;
    EXPECT_EQ(progress.seen, (std::vector<int>{1, 10, 12, 30, 60})) << mode;
    EXPECT_EQ(Bytes(record->digest, record->digest + 32), Bytes(digest, digest + 32)) << mode;
    EXPECT_EQ(Bytes(record->certificate, record->certificate + cert_.size()), cert_);
    EXPECT_STREQ(record->text, "caller text");
    EXPECT_TRUE(OpenSslAccepts(*record)) << mode;
    int verified = -1;
    EXPECT_EQ(VOK_VerifySignature(record.get(), &verified), kOk) << mode;
    EXPECT_EQ(verified, 1);
    // The text belongs to the signed part, so one changed bit has to turn a good record into a
    // refused one, with `verified` set back to 0.
    record->text[0] ^= 1;
    EXPECT_EQ(VOK_VerifySignature(record.get(), &verified), 0xE0170053u);
    EXPECT_EQ(verified, 0);
  }
}

// With a signer and a text the digest covers the signed part of a record and not the data alone,
// so certificate and text must be the same ones that the signing call uses.
TEST_F(SignE2e, DigestWithTheCarrierCertificateIsWhatModeZeroSigns) {
  auto info = std::make_unique<CertInfoResult>();
  ASSERT_EQ(VOK_GetCertInfo(Reader(), info.get(), 0), kOk);
  const std::string data = "abc";
  uint8_t e[32];
  unsigned eLength = sizeof e;
  ASSERT_EQ(VOK_Digest(reinterpret_cast<const uint8_t*>(data.data()), 3, e, &eLength, info.get(), "t"), kOk);
  auto record = std::make_unique<SignResInfo>();
  ASSERT_EQ(VOK_Sign(nullptr, Reader(), reinterpret_cast<const uint8_t*>(data.data()), 3, "t", record.get(),
                     nullptr, nullptr, 0),
            kOk);
  // The carrier's signature verifies as a signature of e.
  EXPECT_TRUE(sigtest::VerifiesE(fixture::Sm2Key(0), record->signature, e));
}

TEST_F(SignE2e, RefusedModesLengthsAndTheServerRoad) {
  auto record = std::make_unique<SignResInfo>();
  // A recognisable fill shows whether a failed call wrote to the record.
  std::memset(record.get(), 0x77, sizeof *record);
  const Bytes data(31, 1);
  Milestones progress;
  // Mode 3 is refused late: the milestones up to 30 have been reported, and only the 60 of a
  // finished signature is missing.
  EXPECT_EQ(VOK_Sign(nullptr, Reader(), data.data(), 31, "", record.get(), &OnProgress, &progress, 3),
            0xE017007Bu);
  EXPECT_EQ(progress.seen, (std::vector<int>{1, 10, 12, 30}));  // after the certificate was read
  // The same 31 bytes that are valid as data are refused in mode 1, where the input has to be a
  // 32-byte digest.
  EXPECT_EQ(VOK_Sign(nullptr, Reader(), data.data(), 31, "", record.get(), nullptr, nullptr, 1), 0xE0170006u);
  EXPECT_EQ(VOK_Sign(nullptr, Reader(), data.data(), 0, "", record.get(), nullptr, nullptr, 0), 0xE0170006u);
  EXPECT_EQ(VOK_Sign(nullptr, nullptr, data.data(), 31, "", record.get(), nullptr, nullptr, 0), 0xE0170005u);
  // Nothing answers there: the transport's code after the last attempt.
  EXPECT_EQ(VOK_Sign("http://127.0.0.1:9", Reader(), data.data(), 31, "", record.get(), nullptr, nullptr, 0),
            0xE0210007u);
  EXPECT_EQ(record->kind, 0x77777777u) << "no failure writes the caller's record";
}

}  // namespace
