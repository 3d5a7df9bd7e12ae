// The watchers over the fake service: a baseline then changes, a failed
// round reporting nothing, and the cancel rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "library.h"
#include "zun_pcsc.h"

namespace quorzun {
namespace {

using testing::Bytes;

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int>> seen;
  std::function<void()> onEvent;

  static void Record(const char* name, int event, void* user, int) {
    auto* self = static_cast<Events*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.emplace_back(name, event);
    }
    self->changed.notify_all();
    if (self->onEvent) self->onEvent();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
  }
  std::vector<std::pair<std::string, int>> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class ZunWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AddReaders(
        {{"One", testing::kIdentityAtr}, {"Two", testing::kIdentityAtr}, {"Foreign", testing::kForeignAtr}});
    fake.SetCard("Foreign", testing::ForeignCardAnswer);
    ASSERT_EQ(library.Initialize(), 0u);
  }
  void TearDown() override { library.Finalize(); }
  // Lets the watchers make a few more rounds (each round lists once, or
  // twice: the length, then the names).
  void Rounds(int rounds) { ASSERT_TRUE(fake.WaitForListings(2 * rounds)); }

  testing::ZunPcsc fake;
  testing::MemoryCardTypes types;
  Library library{fake, types, testing::FastOptions()};
};

TEST_F(ZunWatchTest, BaselineThenOneRemovalAndAnArrival) {
  Events events;
  ASSERT_EQ(library.DetectDeviceChange(&Events::Record, &events), 0u);
  Rounds(5);
  EXPECT_TRUE(events.Seen().empty());  // the cards present at start are the baseline
  fake.RemoveReader("Two");
  ASSERT_TRUE(events.WaitFor(1));
  fake.AddReader("Three", testing::kIdentityAtr);
  ASSERT_TRUE(events.WaitFor(2));
  EXPECT_EQ(library.CancelDetectDeviceChange(0), 0u);
  EXPECT_EQ(events.Seen(), (std::vector<std::pair<std::string, int>>{{"Two", 0}, {"Three", 1}}));
  EXPECT_EQ(library.Watchers(), 0u);
}

TEST_F(ZunWatchTest, FailedRoundsReportNothing) {
  Events events;
  ASSERT_EQ(library.DetectDeviceChange(&Events::Record, &events), 0u);
  Rounds(5);
  fake.FailListings(0x80100001, 5);  // five rounds fail, the pool is renewed each time
  Rounds(10);
  EXPECT_TRUE(events.Seen().empty());
  fake.RemoveReader("One");
  ASSERT_TRUE(events.WaitFor(1));
  library.CancelDetectDeviceChange(1);
  EXPECT_EQ(events.Seen(), (std::vector<std::pair<std::string, int>>{{"One", 0}}));
}

TEST_F(ZunWatchTest, CancelRules) {
  Events mine;
  ASSERT_EQ(library.DetectDeviceChange(&Events::Record, &mine), 0u);
  // From a thread that started no watcher: nothing stops.
  std::thread([&] { EXPECT_EQ(library.CancelDetectDeviceChange(0), 0u); }).join();
  EXPECT_EQ(library.Watchers(), 1u);
  // A cancel from inside the callback does not wait for its own thread.
  mine.onEvent = [&] { library.CancelDetectDeviceChange(1); };
  Rounds(3);
  fake.RemoveReader("One");
  ASSERT_TRUE(mine.WaitFor(1));
  for (int i = 0; i < 100 && library.Watchers() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(library.Watchers(), 0u);
  fake.RemoveReader("Two");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no watcher is left to report it
  EXPECT_EQ(mine.Seen().size(), 1u);
  // An API call during a callback does not deadlock with the watcher.
  Events other;
  ASSERT_EQ(library.DetectDeviceChange(&Events::Record, &other), 0u);
  other.onEvent = [&] {
    char** names = nullptr;
    uint32_t count = 0;
    library.GetDeviceList(&names, &count);
  };
  Rounds(3);
  fake.AddReader("Four", testing::kIdentityAtr);
  ASSERT_TRUE(other.WaitFor(1));
  EXPECT_EQ(library.CancelDetectDeviceChange(0), 0u);
  EXPECT_EQ(library.Watchers(), 0u);
}

}  // namespace
}  // namespace quorzun
