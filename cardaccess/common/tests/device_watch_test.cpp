// Device-change watchers over the fake PC/SC service (pcscd never adds or
// removes vpcd readers while it runs).
#include "cardaccess/device_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardaccess/atr_table.h"
#include "fake_pcsc.h"
#include "test_support.h"

namespace cardaccess {
namespace {

using testing::AtrOf;
using testing::Bytes;
using testing::FakePcsc;
using namespace std::chrono_literals;

struct Event {
  std::string reader;
  int event;
  std::thread::id thread;
  bool operator==(const Event& o) const { return reader == o.reader && event == o.event; }
};

class Recorder {
 public:
  static void SEAL_STDCALL Callback(const char* reader, int event, void* userData, int reserved) {
    auto* self = static_cast<Recorder*>(userData);
    EXPECT_EQ(reserved, 0);
    Event e{reader, event, std::this_thread::get_id()};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(e);
      hook = self->hook;
    }
    self->cv_.notify_all();
    if (hook) hook(e);
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::function<void(const Event&)> hook;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class DeviceWatch : public ::testing::Test {
 protected:
  void SetUp() override { LoadAtrTable(); }
  FakePcsc pcsc;
  Recorder rec;
};

TEST_F(DeviceWatch, FirstWaitIsImmediateThenArrivalsAndRemovalsAreReported) {
  DeviceWatchers w(pcsc);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
  // The first wait returns at once with nothing; the second one blocks.
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  EXPECT_TRUE(rec.Events().empty());

  pcsc.AddReader("R1", AtrOf(0));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Events()[0], (Event{"R1", kDeviceArrived, {}}));
  EXPECT_NE(rec.Events()[0].thread, std::this_thread::get_id());

  // A reader without a card, or with a foreign card, is not reported.
  pcsc.AddReaders({{"Empty", std::nullopt}, {"Foreign", Bytes{0x3B, 0x00}}});
  pcsc.RemoveReader("R1");
  ASSERT_TRUE(rec.WaitFor(2));
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  EXPECT_EQ(rec.Events(), (std::vector<Event>{{"R1", kDeviceArrived, {}}, {"R1", kDeviceRemoved, {}}}));
  EXPECT_EQ(w.Cancel(1), rc::kOk);
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

TEST_F(DeviceWatch, ReadersPresentAtStartArriveInServiceOrderBeforeAnyRemoval) {
  pcsc.AddReaders({{"B", AtrOf(2)}, {"A", AtrOf(5)}, {"Old", AtrOf(1)}});
  DeviceWatchers w(pcsc);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
  ASSERT_TRUE(rec.WaitFor(3));
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  // Two readers in one change, one removed in the same change.
  pcsc.AddReaders({{"C", AtrOf(0)}, {"D", AtrOf(3)}});
  pcsc.RemoveReader("Old");
  ASSERT_TRUE(rec.WaitFor(6));
  // Whether the add and the removal are seen as one change or two, the
  // arrivals come first, in the service's order.
  EXPECT_EQ(rec.Events(),
            (std::vector<Event>{
                {"B", 1, {}}, {"A", 1, {}}, {"Old", 1, {}}, {"C", 1, {}}, {"D", 1, {}}, {"Old", 0, {}}}));
}

TEST_F(DeviceWatch, FamilyFiltersWhatIsReported) {
  pcsc.AddReaders({{"F1", AtrOf(0)}, {"F2", AtrOf(1)}, {"F3", AtrOf(5)}});
  DeviceWatchers w(pcsc);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 2), rc::kOk);
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  EXPECT_EQ(rec.Events(), (std::vector<Event>{{"F2", 1, {}}}));
}

TEST_F(DeviceWatch, CancelZeroStopsOnlyTheOldestWatcherOfTheCallingThread) {
  Recorder older, newer;
  DeviceWatchers w(pcsc);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &older, 0), rc::kOk);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &newer, 0), rc::kOk);
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(2));

  // From a thread that started none: nothing stops.
  EXPECT_EQ(std::async(std::launch::async, [&] { return w.Cancel(0); }).get(), rc::kOk);
  EXPECT_EQ(w.Count(), 2u);

  EXPECT_EQ(w.Cancel(0), rc::kOk);
  EXPECT_EQ(w.Count(), 1u);
  pcsc.AddReader("R", AtrOf(0));
  ASSERT_TRUE(newer.WaitFor(1));
  EXPECT_TRUE(older.Events().empty());
  // Values other than 0 without bit 0 do nothing.
  EXPECT_EQ(w.Cancel(2), rc::kOk);
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_EQ(w.Cancel(3), rc::kOk);
  EXPECT_EQ(w.Count(), 0u);
}

TEST_F(DeviceWatch, NoCallbackRunsAfterCancelReturns) {
  DeviceWatchers w(pcsc);
  std::atomic<bool> cancelled{false};
  std::atomic<int> late{0};
  rec.hook = [&](const Event&) {
    if (cancelled) ++late;
  };
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
  ASSERT_TRUE(pcsc.WaitForPnpWaiters(1));
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) {
      pcsc.AddReader("X" + std::to_string(i), AtrOf(0));
    }
  });
  rec.WaitFor(1);
  w.Cancel(1);
  cancelled = true;
  churn.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(w.Count(), 0u);
}

TEST_F(DeviceWatch, ACancelJustBeforeTheWaitIsStillHonoured) {
  // Cancel ends only a wait in progress, so a watcher between waits is found
  // by its running flag within one wait slice.
  for (int i = 0; i < 5; ++i) {
    DeviceWatchers w(pcsc);
    ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
    auto t0 = std::chrono::steady_clock::now();
    w.Cancel(1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

TEST_F(DeviceWatch, AListLongerThanTheWatchBufferEndsTheWatcherSilently) {
  std::vector<std::pair<std::string, std::optional<Bytes>>> many;
  for (int i = 0; i < 30; ++i)
    many.push_back({std::string(80, 'a' + (i % 26)) + std::to_string(i), AtrOf(0)});
  pcsc.AddReaders(many);
  DeviceWatchers w(pcsc);
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
  // It ends by itself and gives its wait context back.
  ASSERT_TRUE(pcsc.WaitUntil([&] { return pcsc.Establishes() >= 1 && pcsc.OpenContexts() == 0; }));
  EXPECT_EQ(w.Running(), 0u);
  EXPECT_TRUE(rec.Events().empty());
  // The ended watcher stays listed until it is cancelled.
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_EQ(w.Cancel(0), rc::kOk);
  EXPECT_EQ(w.Count(), 0u);
}

TEST_F(DeviceWatch, ACallbackMayCancelItsOwnWatcher) {
  DeviceWatchers w(pcsc);
  rec.hook = [&](const Event&) { w.Cancel(1); };
  pcsc.AddReaders({{"A", AtrOf(0)}, {"B", AtrOf(0)}});
  ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_TRUE(pcsc.WaitUntil([&] { return pcsc.OpenContexts() == 0; }));
  EXPECT_EQ(w.Count(), 0u);
  // Stopped at once: B is not reported.
  EXPECT_EQ(rec.Events().size(), 1u);
}

TEST_F(DeviceWatch, DestroyingTheWatchersJoinsBlockedThreads) {
  {
    DeviceWatchers w(pcsc);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w.Detect(&Recorder::Callback, &rec, 0), rc::kOk);
    ASSERT_TRUE(pcsc.WaitForPnpWaiters(3));
  }
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

TEST_F(DeviceWatch, NullCallbackIsRefused) {
  DeviceWatchers w(pcsc);
  EXPECT_EQ(w.Detect(nullptr, &rec, 0), rc::kInvalidParam);
  EXPECT_EQ(w.Count(), 0u);
}

}  // namespace
}  // namespace cardaccess
