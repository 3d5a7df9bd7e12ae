// Command forms of this driver that the test bed's cards must take as a card
// does, and the one they refuse on purpose, through the whole path.
#include "e2e_fixture.h"

namespace decard::e2e {
namespace {

// The driver asks for as many random bytes as its caller wants.
TEST_F(DecardE2e, ChallengesOfAnyLength) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (uint8_t n : {1, 5, 12, 32, 254}) {
    SCOPED_TRACE(+n);
    R().psam.journal().Clear();
    R().chip.journal().Clear();
    Bytes random(n, 0);
    ASSERT_EQ(PsamGetRandom(kId100.data(), n, random.data()), 0u);
    ASSERT_EQ(CardGetRandom(handle_, n, random.data()), 0u);
    const Bytes sent = {0x00, 0x84, 0x00, 0x00, n};
    EXPECT_EQ(PsamCommands(), std::vector<Bytes>{sent});
    EXPECT_EQ(ChipCommands(), std::vector<Bytes>{sent});
  }
}

// Mode 2 sends CLA 04 after a challenge but without a MAC: a card wants one.
TEST_F(DecardE2e, SecuredFileCommandsWithoutAMacAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t out[8] = {};
  uint16_t got = 0;
  const uint8_t data[4] = {1, 2, 3, 4};
  constexpr uint32_t kMacError = 0xE0330012;
  EXPECT_EQ(PsamFileRead(kId100.data(), PELL_MODE_SECURE_NO_MAC, 0x0005, 1, 8, nullptr, out, &got),
            kMacError);
  EXPECT_EQ(PsamFileWrite(kId100.data(), PELL_MODE_SECURE_NO_MAC, 0x0005, 9, 4, nullptr, data), kMacError);
  EXPECT_EQ(PsamCommands().back(), HexBytes("04 D6 00 09 04 01020304"));
  ASSERT_EQ(CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  EXPECT_EQ(CardFileWrite(handle_, PELL_MODE_SECURE_NO_MAC, 0x0007, 0, 4, nullptr, data), kMacError);
  EXPECT_EQ(ChipCommands().back(), HexBytes("04 D6 00 00 04 01020304"));
  EXPECT_EQ(R().chip.File(0x0007)[0], 0x00) << "nothing written";
}

}  // namespace
}  // namespace decard::e2e
