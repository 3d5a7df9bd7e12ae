// Without a PC/SC service every open fails at once and no handle is valid.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dcreader/dcreader.h"

namespace {

// Before the first PC/SC call: point the client library at no daemon.
const bool kNoService = (setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1), true);

TEST(DcreaderNoService, EveryOpenFails) {
  ASSERT_TRUE(kNoService);
  for (int port : {100, 101, 99, 0, 350, -1})
    EXPECT_EQ(dc_init_name(port, 0, "t10-u"), DC_ERR_NO_READER) << port;
}

TEST(DcreaderNoService, HandlesThatNameNoDeviceAreRefused) {
  uint8_t buf[300];
  uint8_t len8 = 0;
  uint32_t len32 = 0;
  char text[128];
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  for (int32_t dev : {0, -1, 1, 12345}) {
    EXPECT_EQ(dc_exit(dev), DC_ERR_HANDLE);
    EXPECT_EQ(dc_getver(dev, text), DC_ERR_HANDLE);
    EXPECT_EQ(dc_setcpu(dev, DC_PSAM_SLOT), DC_ERR_HANDLE);
    EXPECT_EQ(dc_cpureset(dev, &len8, buf), DC_ERR_HANDLE);
    EXPECT_EQ(dc_cpuapduInt(dev, sizeof cmd, cmd, &len32, buf), DC_ERR_HANDLE);
    EXPECT_EQ(dc_card_n(dev, 0, &len32, buf), DC_ERR_HANDLE);
    EXPECT_EQ(dc_pro_reset(dev, &len8, buf), DC_ERR_HANDLE);
    EXPECT_EQ(dc_pro_commandlinkInt(dev, sizeof cmd, cmd, &len32, buf, 7), DC_ERR_HANDLE);
    EXPECT_EQ(dc_reset(dev, 10), DC_ERR_HANDLE);
  }
}

}  // namespace
