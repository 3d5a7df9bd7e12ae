// The simulated reader's own behaviour, through the hidapi functions.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include "testbed/fakehid.h"
#include "testbed/scripted_engine.h"

namespace testbed::fakehid {
namespace {

// Puts report id 0 in front and fills up to 256 bytes, the count Send expects back from hid_write.
Bytes Report(Bytes payload) {
  payload.insert(payload.begin(), 0x00);
  payload.resize(256, 0);
  return payload;
}

// A failure and a time-out both come back empty; a test that must tell them apart calls
// hid_read_timeout itself.
Bytes Read(hid_device* dev) {
  Bytes in(255);
  int n = hid_read_timeout(dev, in.data(), in.size(), 10000);
  in.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return in;
}

class SimBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is shared by the whole process, so readers and calls left by an earlier test are
    // dropped first.
    SimHidBus::Get().Clear();
    reader_ = SimHidBus::Get().Attach("sim:hid:1");
    psam_ = std::make_shared<ScriptedEngine>(Bytes{0x3B, 0x02});
    psam_->On({0x00, 0x84}, {{0x01, 0x02, 0x90, 0x00}});
    reader_->InsertPsam(psam_);
    dev_ = hid_open_path("sim:hid:1");
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    // Must come before the handle count is checked. A null handle, left by a failed open, is
    // ignored.
    hid_close(dev_);
    EXPECT_EQ(SimHidBus::Get().OpenHandles(), 0);
    SimHidBus::Get().Clear();
  }
  bool Send(Bytes payload) {
    Bytes r = Report(std::move(payload));
    return hid_write(dev_, r.data(), r.size()) == 256;
  }
  std::shared_ptr<SimHidReader> reader_;
  std::shared_ptr<ScriptedEngine> psam_;
  hid_device* dev_ = nullptr;
};

TEST_F(SimBus, EnumeratesByVendorAndProduct) {
  SimHidBus::Get().Attach("sim:other", 0x1111, 0x2222);
  hid_device_info* list = hid_enumerate(kDekaVendorId, kDekaProductId);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, "sim:hid:1");
  EXPECT_EQ(list->next, nullptr);
  hid_free_enumeration(list);
  EXPECT_EQ(hid_open_path("sim:nothing"), nullptr);
}

TEST_F(SimBus, PowerStateOutlivesTheHandleAndErrorsForMissingCards) {
  // Request 02, length 00 05, then the five command bytes, which begin with the scripted prefix 00
  // 84.
  ASSERT_TRUE(Send({0x02, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Read(dev_)[0], 0x06);  // PSAM not powered
  ASSERT_TRUE(Send({0x00}));
  Bytes atr = Read(dev_);
  EXPECT_EQ(Bytes(atr.begin(), atr.begin() + 5), (Bytes{0x00, 0x00, 0x02, 0x3B, 0x02}));
  ASSERT_TRUE(Send({0x01}));
  EXPECT_EQ(Read(dev_)[0], 0x06);  // no chip in the field
  hid_close(dev_);
  dev_ = hid_open_path("sim:hid:1");
  ASSERT_TRUE(Send({0x07}));
  // Byte 3 holds the power bits: 01 means the PSAM is still powered although the handle that
  // powered it was closed, and no chip is active.
  EXPECT_EQ(Bytes(Read(dev_)).at(3), 0x01);
  ASSERT_TRUE(Send({0x02, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x02}));
  Bytes answer = Read(dev_);
  // Status 00, length 00 04, then the four scripted bytes.
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{0x00, 0x00, 0x04, 0x01, 0x02, 0x90, 0x00}));
  EXPECT_EQ(psam_->PowerOns(), 1);
  EXPECT_EQ(Read(dev_).size(), 0u);  // nothing queued: a time-out at once
}

TEST_F(SimBus, DetachedReaderFailsItsOpenHandles) {
  SimHidBus::Get().Detach("sim:hid:1");
  Bytes r = Report({0x07});
  EXPECT_EQ(hid_write(dev_, r.data(), r.size()), -1);
  Bytes in(255);
  // The handle still holds the reader object, so TearDown can close it as usual.
  EXPECT_EQ(hid_read_timeout(dev_, in.data(), in.size(), 10000), -1);
}

}  // namespace
}  // namespace testbed::fakehid
