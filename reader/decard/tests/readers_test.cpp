// Listing, connecting, disconnecting and the identification.
#include "fixture.h"

namespace decard::test {
namespace {

// Runs the driver against a bench of two simulated readers and checks which ones it opens, what it
// reports and what a failure leaves behind. A test sets up the bench slots (present, PSAM, chip,
// failure switches), calls the driver, then compares the result code, the output buffers and the
// open and close counts. Tests that connect list the readers first, directly or through Connect(),
// since a connection picks one of the readers a listing has opened. Outputs are often seeded with
// a marker value, so that an untouched output can be told from a written one.
struct ListCase {
  const char* name;
  bool present100, psam100, present101, psam101;
  uint32_t result;
  int32_t count;  // -1: not written
  std::vector<Bytes> ids;
};

TEST_F(DriverTest, ListingTable) {
  // Declared outside the loop because the bench keeps just a pointer to it from row to row.
  testbed::PsamEngine second(scenario_.MakePsam(testbed::kRolePersonalisation));
  const ListCase cases[] = {
      {"port 100", true, true, false, false, 0, 1, {kId100}},
      {"port 101", false, false, true, true, 0, 1, {kId101}},
      {"both", true, true, true, true, 0, 2, {kId100, kId101}},
      {"no PSAM in 101", true, true, true, false, PELL_E_NO_PSAM, -1, {kId100}},
      {"none", false, false, false, false, PELL_E_NO_READER, -1, {}},
  };
  // One driver serves all rows, so each listing also has to cope with whatever the row before left
  // open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench_.readers[0].present = c.present100;
    bench_.readers[0].psam = c.psam100 ? &psam_ : nullptr;
    bench_.readers[1].present = c.present101;
    bench_.readers[1].psam = c.psam101 ? &second : nullptr;
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = -1;
    EXPECT_EQ(driver_.GetReaderList(list, &count), c.result);
    EXPECT_EQ(count, c.count);
    // Ids are compared on failing rows too: with no PSAM in 101 the call fails and the count stays
    // -1, yet the id of port 100 is already in the list.
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(Bytes(list + 8 * i, list + 8 * i + 8), c.ids[i]);
    // The slot behind the last expected id must still be zero: bytes 8 to 15 after one id, bytes
    // 16 to 23 after two.
    EXPECT_EQ(Bytes(list + 8 * c.ids.size(), list + 8 * c.ids.size() + 8), Bytes(8, 0));
  }
}

TEST_F(DriverTest, FailedListingLeavesNoReaderOpen) {
  bench_.readers[1].present = true;  // its PSAM is missing
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = -1;
  ASSERT_EQ(driver_.GetReaderList(list, &count), PELL_E_NO_PSAM);
  EXPECT_EQ(count, -1);
  // Both ports were opened before the missing PSAM was noticed, so both have to be closed again,
  // including the good one.
  EXPECT_EQ(bench_.opens, 2);
  EXPECT_EQ(bench_.closes, bench_.opens);
  EXPECT_FALSE(bench_.readers[0].open);
  EXPECT_FALSE(bench_.readers[1].open);
  // Nothing is left for a later command to find.
  uint8_t id[8] = {};
  EXPECT_EQ(driver_.GetSamIDBySNum(nullptr, id), PELL_E_NO_READER);
}

// A complete session key is built first: token1 goes to the server model, and its token2 lets
// PsamGenerateSK store the key.
TEST_F(DriverTest, ListingResetsThePsamAndDropsItsSessionKeys) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t token1[16];
  ASSERT_EQ(driver_.PsamGenerateToken1(kId100.data(), 0x1B, 0x51, token1), 0u);
  auto server = testbed::sessionkey::AnswerToken1(scenario_.Master(testbed::kVerifySessionMaster),
                                                  Bytes(token1, token1 + 16));
  uint32_t index = 0;
  ASSERT_EQ(driver_.PsamGenerateSK(kId100.data(), server.token2.data(), 0x1B, 0x51, &index), 0u);
  uint8_t id[8] = {};
  // This is the call that costs the session key. The path text has no influence: the id of port
  // 100 comes back whatever it says.
  ASSERT_EQ(driver_.GetSamIDBySNum("ignored", id), 0u);
  EXPECT_EQ(Bytes(id, id + 8), kId100);
  EXPECT_EQ(driver_.PsamGetSKIndex(kId100.data(), 0x1B, 0x51, &index), PELL_E_NO_SESSION_KEY);
}

TEST_F(DriverTest, GetSamIdWithoutAnOpenReaderGivesNoId) {
  uint8_t id[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(driver_.GetSamIDBySNum(nullptr, id), PELL_E_NO_READER);
  EXPECT_EQ(Bytes(id, id + 8), Bytes(8, 1));
}

// The first four UID bytes form the handle, lowest byte first: 04 A1 B2 C3 would give 0xC3B2A104.
TEST_F(DriverTest, ConnectTakesTheHandleFromTheUid) {
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(driver_.GetReaderList(list, &count), 0u);
  uint32_t handle = 0;
  ASSERT_EQ(driver_.ConnectDev(kId100.data(), &handle), 0u);
  Bytes uid = chip_.Uid();
  ASSERT_GE(uid.size(), 4u);
  EXPECT_EQ(handle,
            uint32_t(uid[0]) | uint32_t(uid[1]) << 8 | uint32_t(uid[2]) << 16 | uint32_t(uid[3]) << 24);
  uint8_t serial[8] = {};
  ASSERT_EQ(driver_.CardGetSerial(handle, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), chip_.Serial());

  // A null handle pointer only selects the reader.
  EXPECT_EQ(driver_.ConnectDev(kId100.data(), nullptr), 0u);
  // An id of no open reader.
  uint32_t other = 7;
  EXPECT_EQ(driver_.ConnectDev(kId101.data(), &other), PELL_E_NO_PSAM);
  EXPECT_EQ(other, 7u);
}

// Three causes lead to the same code, and the 9 in the handle must survive: no chip, a failing
// card number call, and a UID that would make the handle 0.
TEST_F(DriverTest, ConnectWithoutAChipOrWithAZeroUidFails) {
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(driver_.GetReaderList(list, &count), 0u);
  bench_.readers[0].chip = nullptr;
  uint32_t handle = 9;
  EXPECT_EQ(driver_.ConnectDev(kId100.data(), &handle), PELL_E_NO_CARD);
  EXPECT_EQ(handle, 9u);

  // dc_card_n failing while the chip still activates: no handle either.
  bench_.readers[0].chip = &chip_;
  bench_.readers[0].failCardN = true;
  EXPECT_EQ(driver_.ConnectDev(kId100.data(), &handle), PELL_E_NO_CARD);

  testbed::ChipImage image = scenario_.MakeChip();
  image.uid = HexBytes("00 00 00 00");
  testbed::SealChipEngine zero(image);
  // The failure switch is cleared so that the zero UID is the sole cause left.
  bench_.readers[0].failCardN = false;
  bench_.readers[0].chip = &zero;
  EXPECT_EQ(driver_.ConnectDev(kId100.data(), &handle), PELL_E_NO_CARD);
  EXPECT_EQ(handle, 9u);
}

TEST_F(DriverTest, AFailedActivationVoidsTheEarlierHandle) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  bench_.readers[0].chip = nullptr;
  uint32_t handle = 0;
  EXPECT_EQ(driver_.ConnectDev(kId100.data(), &handle), PELL_E_NO_CARD);
  // The chip is back in place, so the refusal below can come just from the voided handle.
  bench_.readers[0].chip = &chip_;
  uint8_t serial[8];
  EXPECT_EQ(driver_.CardGetSerial(handle_, serial), PELL_E_NO_READER);
}

TEST_F(DriverTest, MissingListArgumentsAreRefused) {
  int32_t count = 0;
  uint8_t list[PELL_READER_LIST_BYTES];
  EXPECT_EQ(driver_.GetReaderList(nullptr, &count), PELL_E_BAD_MODE);
  EXPECT_EQ(driver_.GetReaderList(list, nullptr), PELL_E_BAD_MODE);
  // The arguments are checked before any port is touched.
  EXPECT_EQ(bench_.opens, 0);
}

TEST_F(DriverTest, DisconnectClosesEveryReader) {
  testbed::PsamEngine second(scenario_.MakePsam(testbed::kRolePersonalisation));
  bench_.readers[1].present = true;
  bench_.readers[1].psam = &second;
  ASSERT_NO_FATAL_FAILURE(Connect());
  // One id is given, but both readers close, and the chip handle goes with them.
  EXPECT_EQ(driver_.DisconnectDev(kId100.data()), 0u);
  EXPECT_EQ(bench_.closes, 2);
  uint8_t random[4];
  EXPECT_EQ(driver_.PsamGetRandom(kId101.data(), 4, random), PELL_E_NO_READER);
  EXPECT_EQ(driver_.CardGetRandom(handle_, 4, random), PELL_E_NO_READER);
  // The refusal comes before the exchange, so the second PSAM has seen no command.
  EXPECT_TRUE(second.journal().Commands().empty());
}

TEST_F(DriverTest, ResetsOfPsamAndField) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  EXPECT_TRUE(chip_.Authenticated(testbed::SealChipEngine::Direction::kRead));
  EXPECT_EQ(driver_.CardReset(handle_), 0u);
  EXPECT_FALSE(chip_.Authenticated(testbed::SealChipEngine::Direction::kRead));
  // Handle 0 belongs to no chip, which is why a zero UID is refused at connection.
  EXPECT_EQ(driver_.CardReset(0), PELL_E_EXCHANGE);
  EXPECT_EQ(driver_.PsamReset(kId100.data()), 0u);
  bench_.readers[0].failCpuReset = true;
  EXPECT_EQ(driver_.PsamReset(kId100.data()), PELL_E_EXCHANGE);
  // A reset for an id without an open reader reports an exchange failure, where PsamGetRandom
  // reports PELL_E_NO_READER after a disconnect.
  EXPECT_EQ(driver_.PsamReset(kId101.data()), PELL_E_EXCHANGE);
}

TEST_F(DriverTest, IdentificationWithAndWithoutAReader) {
  uint8_t text[50] = {};
  int32_t len = -1;
  // No reader open yet: port 100 is opened for the version and closed again.
  EXPECT_EQ(driver_.GetDevIsuueInfo(text, &len, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "deka");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(bench_.opens, 1);
  EXPECT_EQ(bench_.closes, 1);

  bench_.readers[0].present = false;
  // Filled with x so that the zero in text[0] proves the call emptied the text, not that it was
  // empty before.
  std::fill(std::begin(text), std::end(text), 'x');
  EXPECT_EQ(driver_.GetDevIsuueInfo(text, &len, 0), PELL_DEVINFO_NONE);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(len, 0);
}

}  // namespace
}  // namespace decard::test
