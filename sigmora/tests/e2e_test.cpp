// libSigmora.so through the real path: libQuorSeal.so -> pcsc-lite -> pcscd
// -> vpcd -> the seal carrier engine. Entries sgA and sgB give readers
// "sgA 00 00", "sgB 00 00", ...
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sigmora/sigmora.h"
#include "testbed/bytes.h"
#include "testbed/scenario.h"
#include "testbed/seal_card_engine.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;
using testbed::SealCardSlot;
using testbed::vpcd::VirtualCard;
namespace atr = testbed::carrier_atr;

constexpr uint32_t kOk = 0;

struct Inserted {
  Inserted(testbed::SealCardImage image, uint16_t port) : slot(std::move(image)), vc(slot.line(), port) {}
  SealCardSlot slot;
  VirtualCard vc;
};

class SigmoraE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    ASSERT_EQ(entries_.size(), 2u) << "run through the pcscd harness";
  }
  void TearDown() override {
    for (auto& c : cards_) c->vc.Remove();
    for (const std::string& n : names_) EXPECT_TRUE(testbed::vpcd::WaitForCard(n, false));
  }
  Inserted& Insert(int entry, const Bytes& cardAtr = atr::kFamily3) {
    names_.push_back(entries_[entry].ReaderName(0));
    cards_.push_back(std::make_unique<Inserted>(
        scenario_.MakeSealCard(testbed::Scenario::DefaultCarrierSerial(), cardAtr), entries_[entry].Port(0)));
    EXPECT_TRUE(cards_.back()->vc.Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(names_.back(), true));
    return *cards_.back();
  }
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

TEST_F(SigmoraE2e, DeviceListAndTheFirstArrivalThenCancel) {
  Insert(0);
  Insert(1);
  ASSERT_EQ(VOK_Initialize(), kOk);
  char** names = nullptr;
  unsigned count = 0;
  ASSERT_EQ(VOK_GetDeviceList(&names, &count, 0), kOk);
  std::vector<std::string> listed(names, names + count);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{names_[0], names_[1]}));

  Arrivals arrivals;
  ASSERT_EQ(VOK_WaitForDeviceChange(&OnChange, &arrivals, 0), kOk);
  {
    // The first wait reports every reader present as arrived.
    std::unique_lock<std::mutex> l(arrivals.lock);
    ASSERT_TRUE(
        arrivals.changed.wait_for(l, std::chrono::seconds(10), [&] { return arrivals.events.size() >= 2; }));
    std::vector<std::pair<std::string, int>> seen = arrivals.events;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{names_[0], 1}, {names_[1], 1}}));
  }
  EXPECT_EQ(VOK_CancelWaitForDeviceChange(1), kOk);
  const size_t after = arrivals.events.size();
  EXPECT_EQ(VOK_Finalize(), kOk);
  EXPECT_EQ(arrivals.events.size(), after) << "no callback after the cancel returned";
}

struct ErrorLog {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> errors;
};

void CaptureErrors(const TriLogRecord* r, void* user) {
  auto* log = static_cast<ErrorLog*>(user);
  std::lock_guard<std::mutex> l(log->lock);
  if (r->kind == kTriLogError) log->errors.emplace_back(r->function, r->code);
}

class PinE2e : public SigmoraE2e {
 protected:
  void SetUp() override {
    SigmoraE2e::SetUp();
    card_ = &Insert(0);
    ASSERT_EQ(VOK_Initialize(), kOk);
    TriLogSetCapture(&CaptureErrors, &log_);
  }
  void TearDown() override {
    TriLogSetCapture(nullptr, nullptr);
    EXPECT_EQ(VOK_Finalize(), kOk);
    SigmoraE2e::TearDown();
  }
  const char* Reader() const { return names_[0].c_str(); }

  Inserted* card_ = nullptr;
  ErrorLog log_;
};

TEST_F(PinE2e, QueryVerifyChangeAndBlock) {
  int tries = -1;
  // Not verified yet: the query answers with the wrong-PIN code and the count.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), nullptr, &tries), 0xE01863C6u);
  EXPECT_EQ(tries, 6);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "000000", &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  // One PIN alone asks for the tries and changes nothing.
  tries = -1;
  EXPECT_EQ(VOK_ChangePIN(Reader(), "123456", nullptr, &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "123456");
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123456", &tries), kOk);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "123456", "2468", &tries), kOk);
  EXPECT_EQ(OnEngine(*card_, [](auto& e) { return e.Pin(); }), "2468");
  EXPECT_EQ(VOK_ChangePIN(Reader(), "2468", "2468", &tries), 0xE0170045u);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "1111", "1357", &tries), 0xE01863C5u);
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "2468", &tries), kOk);
  for (int left = 5; left > 0; --left) {
    EXPECT_EQ(VOK_VerifyPIN(Reader(), "1111", &tries), 0xE01863C0u | static_cast<uint32_t>(left));
    EXPECT_EQ(tries, left);
  }
  // Blocked passes unchanged, for the right PIN too.
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "1111", &tries), 0xE0170043u);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "2468", &tries), 0xE0170043u);
  std::lock_guard<std::mutex> l(log_.lock);
  ASSERT_FALSE(log_.errors.empty());
  EXPECT_EQ(log_.errors.front(), std::make_pair(std::string("VOK_VerifyPIN"), 0xE01863C6u));
  EXPECT_EQ(log_.errors.back(), std::make_pair(std::string("VOK_VerifyPIN"), 0xE0170043u));
}

TEST_F(PinE2e, RefusedArgumentsReachNoCardAndEveryPathCloses) {
  ClearJournal(*card_);
  int tries = -1;
  const std::string seventeen(17, '1');
  EXPECT_EQ(VOK_VerifyPIN(nullptr, "1234", &tries), 0xE0170005u);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123", &tries), 0xE017001Du);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), seventeen.c_str(), &tries), 0xE017001Du);
  EXPECT_EQ(VOK_ChangePIN(Reader(), "1234", "567", &tries), 0xE017001Du);
  EXPECT_EQ(Journal(*card_), std::vector<Bytes>{});
  EXPECT_EQ(tries, -1);
  // A reader without a card fails in the open, with nothing to close.
  EXPECT_NE(VOK_VerifyPIN(entries_[1].ReaderName(0).c_str(), "1234", &tries), kOk);
  // The four-character and sixteen-character bounds reach the card. A
  // device left open or locked by any of these calls would keep the next
  // ones (and the final VOK_Finalize) from their transaction.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(VOK_VerifyPIN(Reader(), "1234", &tries), 0xE01863C5u - static_cast<uint32_t>(i));
  }
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "1234567890123456", &tries), 0xE01863C2u);
  EXPECT_EQ(VOK_VerifyPIN(Reader(), "123456", &tries), kOk);
}

}  // namespace
