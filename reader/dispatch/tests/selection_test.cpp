// Driver selection over in-process fake driver tables.
#include "selection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "trilog/trilog_capture.h"

namespace {

// What Decard answers without a reader. SelectDriver does not pass it on: with no driver counted,
// the code comes from Deka's answer, or is PELL_E_NO_READER when Deka is not loaded.
constexpr uint32_t kDecardNoReader = PELL_DEVINFO_NONE;
constexpr uint8_t kP = pell::kRolePersonal;
constexpr uint8_t kV = pell::kRoleVerify;

// One scripted reader, by default a personalisation reader that answers in full. `connect` and
// `read` are the results of those two calls, and `received` is the length the role read reports.
struct FakeReader {
  uint8_t role = kP;
  uint32_t connect = PELL_OK;
  uint32_t read = PELL_OK;
  uint16_t received = 8;
};

// Script for one driver. With `loaded` false the tests pass a null table, and the other fields go
// unused.
struct FakeSpec {
  bool loaded = true;
  uint32_t infoResult = PELL_OK;
  std::string text;
  uint32_t listResult = PELL_OK;
  std::vector<FakeReader> readers;
};

FakeSpec Decard(std::vector<FakeReader> readers) {
  return {true, PELL_OK, "deka", PELL_OK, std::move(readers)};
}
FakeSpec Deka(std::vector<FakeReader> readers) {
  return {true, PELL_OK, "deka_plreader", PELL_OK, std::move(readers)};
}
const FakeSpec kNoDecard{true, kDecardNoReader, "", PELL_OK, {}};
const FakeSpec kNoDeka{true, PELL_E_NO_READER, "", PELL_OK, {}};
const FakeSpec kUnloaded{false, 0, "", PELL_OK, {}};

FakeReader Reader(uint8_t role) { return FakeReader{role}; }

// One recorded driver call. The fields from `mode` on are filled in for PsamFileRead only.
struct Call {
  std::string fn;
  std::array<uint8_t, 8> id{};
  int32_t mode = -1;
  uint16_t file = 0, offset = 0;
  uint8_t len = 0;
  bool macNull = false;
};

// Slot 0 is the Decard driver, slot 1 the Deka driver.
FakeSpec g_spec[2];
// Indexed by driver like g_spec. The table holds plain function pointers without a context
// argument, so the fakes are templates over D and reach their script and log through these
// globals.
std::vector<Call> g_calls[2];
bool g_infoArgsClean[2];

// The first byte tells the drivers apart and the last one the readers: Decard's first reader ends
// in 0x0C, and Deka's second starts with 0xDE and ends in 0x0D.
std::array<uint8_t, 8> IdOf(int driver, size_t index) {
  std::array<uint8_t, 8> id{};
  id[0] = driver == 0 ? 0x00 : 0xDE;
  id[7] = static_cast<uint8_t>(0x0C + index);
  return id;
}

// Gives -1 for an id the driver did not list, such as one from the other driver or one cut at the
// wrong offset in the list.
int ReaderIndex(int driver, const uint8_t* id) {
  for (size_t i = 0; i < g_spec[driver].readers.size(); ++i) {
    if (std::memcmp(IdOf(driver, i).data(), id, 8) == 0) return static_cast<int>(i);
  }
  return -1;
}

template <int D>
uint32_t Info(uint8_t* text, int32_t* textLen, int32_t reserved) {
  g_calls[D].push_back({"GetDevIsuueInfo"});
  bool zeroed = true;
  // Checked before the text is written. All 50 bytes must arrive as zeros, because the missing
  // terminator below is supplied by them.
  for (int i = 0; i < 50; ++i) zeroed = zeroed && text[i] == 0;
  g_infoArgsClean[D] = zeroed && *textLen == 0 && reserved == 0;
  std::memcpy(text, g_spec[D].text.data(), g_spec[D].text.size());  // without terminator, as Deka does
  *textLen = static_cast<int32_t>(g_spec[D].text.size());
  return g_spec[D].infoResult;
}

template <int D>
uint32_t List(uint8_t* list, int32_t* count) {
  g_calls[D].push_back({"GetReaderList"});
  // A failed listing leaves both outputs untouched, so nothing is there to count or release.
  if (g_spec[D].listResult != PELL_OK) return g_spec[D].listResult;
  for (size_t i = 0; i < g_spec[D].readers.size(); ++i) std::memcpy(list + 8 * i, IdOf(D, i).data(), 8);
  *count = static_cast<int32_t>(g_spec[D].readers.size());
  return PELL_OK;
}

template <int D>
uint32_t Connect(const uint8_t* id, uint32_t* handle) {
  Call call{"ConnectDev"};
  std::memcpy(call.id.data(), id, 8);
  g_calls[D].push_back(call);
  int i = ReaderIndex(D, id);
  if (i < 0) return PELL_E_NO_PSAM;
  *handle = 0x100 + static_cast<uint32_t>(i);
  return g_spec[D].readers[static_cast<size_t>(i)].connect;
}

template <int D>
uint32_t Read(const uint8_t* id, int32_t mode, uint16_t file, uint16_t offset, uint8_t len, MacFn mac,
              uint8_t* out, uint16_t* outLen) {
  Call call{"PsamFileRead", {}, mode, file, offset, len, mac == nullptr};
  std::memcpy(call.id.data(), id, 8);
  g_calls[D].push_back(call);
  int i = ReaderIndex(D, id);
  if (i < 0) return PELL_E_NO_READER;
  // A scripted failure returns before any output is written. Otherwise `received` bytes are
  // filled, and it must not exceed the requested length because the fake does not check this.
  const FakeReader& reader = g_spec[D].readers[static_cast<size_t>(i)];
  if (reader.read != PELL_OK) return reader.read;
  std::memset(out, 0x5A, reader.received);
  // An empty answer must leave the caller's buffer alone, so the role is written only when there
  // is room for it. The filler 0x5A is neither role, so a role taken from a wrong position would
  // count as none.
  if (reader.received > 0) out[0] = reader.role;
  *outLen = reader.received;
  return PELL_OK;
}

// Records the id alone, which is enough to see which readers were released and in what order.
template <int D>
uint32_t Disconnect(const uint8_t* id) {
  Call call{"DisconnectDev"};
  std::memcpy(call.id.data(), id, 8);
  g_calls[D].push_back(call);
  return PELL_OK;
}

// Fills just the four functions a selection needs. DisconnectDev stays null, so Release returns at
// once and the call logs in the tests hold no disconnects unless a test adds the function.
template <int D>
PellDriverTable Table() {
  PellDriverTable t{};
  t.GetDevIsuueInfo = &Info<D>;
  t.GetReaderList = &List<D>;
  t.ConnectDev = &Connect<D>;
  t.PsamFileRead = &Read<D>;
  return t;
}

// Collects the plain log lines during its lifetime. The capture keeps a pointer to the object, so
// the destructor has to unregister it before the object is gone.
class Lines {
 public:
  Lines() { TriLogSetCapture(&Lines::Take, this); }
  ~Lines() { TriLogSetCapture(nullptr, nullptr); }
  const std::vector<std::string>& Get() const { return lines_; }

 private:
  static void Take(const TriLogRecord* record, void* user) {
    if (record->kind == kTriLogLine) static_cast<Lines*>(user)->lines_.push_back(record->text);
  }
  std::vector<std::string> lines_;
};

// Must match the format in LogChoice character for character, since the tests compare whole lines.
std::string Line(const std::string& ident, int pernum, int authnum) {
  return "当前插入为读卡器2,ID为:" + ident + ",pernum:" + std::to_string(pernum) +
         ",authnum:" + std::to_string(authnum);
}

// Installs both scripts and empties both call logs before selecting, so that nothing carries over
// from an earlier run. It fixes Then::kListReaders; a test of the other mode has to call
// SelectDriver itself.
pell::Selection Select(const FakeSpec& decard, const FakeSpec& deka) {
  g_spec[0] = decard;
  g_spec[1] = deka;
  g_calls[0].clear();
  g_calls[1].clear();
  static const PellDriverTable decardTable = Table<0>();
  static const PellDriverTable dekaTable = Table<1>();
  return pell::SelectDriver(decard.loaded ? &decardTable : nullptr, deka.loaded ? &dekaTable : nullptr,
                            pell::Then::kListReaders);
}

// `lines` holds the expected log in order. Deka's line comes before Decard's because Deka is
// counted first, and a driver whose count fails gets no line.
struct Case {
  const char* name;
  FakeSpec decard, deka;
  uint32_t code;
  pell::Driver chosen;
  std::vector<std::string> lines;
};

const char* Name(pell::Driver d) {
  return d == pell::Driver::kDecard ? "Decard" : d == pell::Driver::kDeka ? "Deka" : "none";
}

TEST(Selection, Cases) {
  FakeReader chipMissing = Reader(kP);
  chipMissing.connect = PELL_E_NO_CARD;
  FakeReader psamAnsweredBadly = Reader(kV);
  psamAnsweredBadly.connect = PELL_E_NO_PSAM;
  FakeReader connectFails = Reader(kP);
  connectFails.connect = PELL_E_EXCHANGE;
  FakeReader readFails = Reader(kP);
  // A code that nothing else here produces, which shows that a driver's error is returned
  // unchanged.
  readFails.read = 0xE0330030;
  FakeReader shortAnswer = Reader(kP);
  // The first byte still carries a valid role, so only the length check can keep this reader from
  // being counted.
  shortAnswer.received = 4;
  FakeSpec listFails = Decard({Reader(kP)});
  listFails.listResult = PELL_E_NO_PSAM;
  // The swapped pair gives each driver the other's text. Neither is then counted, yet the code is
  // PELL_OK, because it starts as the result of Deka's identification call.
  FakeSpec swappedDecard = Deka({Reader(kP)});
  FakeSpec swappedDeka = Decard({Reader(kV)});
  FakeSpec noTable = Decard({Reader(kP)});
  noTable.loaded = false;

  using pell::Driver;
  // Several refusals on Decard expect kDeka, since kNoDeka is loaded, though not identified, and
  // remains the default until a Decard count succeeds. Conflicts between the drivers expect
  // kDecard, as both counts have succeeded by then. Three readers give the code for verification
  // readers even though only one has that role, because the limit is checked before the roles are
  // read.
  const std::vector<Case> cases = {
      {"decard personalisation reader alone",
       Decard({Reader(kP)}),
       kNoDeka,
       0,
       Driver::kDecard,
       {Line("deka", 1, 0)}},
      {"deka verification reader alone",
       kNoDecard,
       Deka({Reader(kV)}),
       0,
       Driver::kDeka,
       {Line("deka_plreader", 0, 1)}},
      {"personalisation readers on both drivers",
       Decard({Reader(kP)}),
       Deka({Reader(kP)}),
       0xE0170060,
       Driver::kDecard,
       {Line("deka_plreader", 1, 0), Line("deka", 1, 0)}},
      {"verification readers on both drivers",
       Decard({Reader(kV)}),
       Deka({Reader(kV)}),
       0xE0170059,
       Driver::kDecard,
       {Line("deka_plreader", 0, 1), Line("deka", 0, 1)}},
      {"decard personalisation, deka verification",
       Decard({Reader(kP)}),
       Deka({Reader(kV)}),
       0xE0170061,
       Driver::kDecard,
       {Line("deka_plreader", 0, 1), Line("deka", 1, 0)}},
      {"decard verification, deka personalisation",
       Decard({Reader(kV)}),
       Deka({Reader(kP)}),
       0xE0170061,
       Driver::kDecard,
       {Line("deka_plreader", 1, 0), Line("deka", 0, 1)}},
      {"one reader of each role on decard",
       Decard({Reader(kP), Reader(kV)}),
       kNoDeka,
       0,
       Driver::kDecard,
       {Line("deka", 1, 1)}},
      {"two verification readers on decard",
       Decard({Reader(kV), Reader(kV)}),
       kNoDeka,
       0xE0170059,
       Driver::kDeka,
       {}},
      {"two personalisation readers on decard",
       Decard({Reader(kP), Reader(kP)}),
       kNoDeka,
       0xE0170058,
       Driver::kDeka,
       {}},
      {"three readers on decard",
       Decard({Reader(kP), Reader(kV), Reader(0x20)}),
       kNoDeka,
       0xE0170059,
       Driver::kDeka,
       {}},
      {"no reader at all", kNoDecard, kNoDeka, PELL_E_NO_READER, Driver::kDeka, {}},
      {"chip missing is still counted",
       Decard({chipMissing}),
       kNoDeka,
       0,
       Driver::kDecard,
       {Line("deka", 1, 0)}},
      {"psam answering badly at connect is still counted",
       Decard({psamAnsweredBadly}),
       kNoDeka,
       0,
       Driver::kDecard,
       {Line("deka", 0, 1)}},
      {"other connect failure is returned",
       Decard({connectFails}),
       kNoDeka,
       PELL_E_EXCHANGE,
       Driver::kDeka,
       {}},
      {"role read failure is returned with deka kept",
       Decard({readFails}),
       Deka({Reader(kV)}),
       0xE0330030,
       Driver::kDeka,
       {Line("deka_plreader", 0, 1)}},
      {"list failure is returned", listFails, kNoDeka, PELL_E_NO_PSAM, Driver::kDeka, {}},
      {"unknown role byte counts as neither",
       Decard({Reader(kP)}),
       Deka({Reader(0x20)}),
       0,
       Driver::kDecard,
       {Line("deka_plreader", 0, 0), Line("deka", 1, 0)}},
      {"short role answer gives no role",
       Decard({shortAnswer}),
       kNoDeka,
       0,
       Driver::kDecard,
       {Line("deka", 0, 0)}},
      {"identified without readers", Decard({}), kNoDeka, 0, Driver::kDecard, {Line("deka", 0, 0)}},
      {"texts are compared exactly", swappedDecard, swappedDeka, PELL_OK, Driver::kDeka, {}},
      {"decard not loaded", noTable, Deka({Reader(kP)}), 0, Driver::kDeka, {Line("deka_plreader", 1, 0)}},
      {"deka not loaded", Decard({Reader(kV)}), kUnloaded, 0, Driver::kDecard, {Line("deka", 0, 1)}},
      {"neither loaded", kUnloaded, kUnloaded, PELL_E_NO_READER, Driver::kNone, {}},
      {"deka not loaded, decard reaches no reader",
       kNoDecard,
       kUnloaded,
       PELL_E_NO_READER,
       Driver::kNone,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the lines of one do not spill into the next.
    Lines lines;
    pell::Selection got = Select(c.decard, c.deka);
    EXPECT_EQ(got.code, c.code) << std::hex << got.code;
    // Compared by name so that a failure prints the driver instead of a bare enum value.
    EXPECT_STREQ(Name(got.chosen), Name(c.chosen));
    EXPECT_EQ(lines.Get(), c.lines);
  }
}

TEST(Selection, AsksBothDriversWithCleanArgumentsAndReadsEachReadersRole) {
  Select(Decard({Reader(kP), Reader(kV)}), kNoDeka);
  EXPECT_TRUE(g_infoArgsClean[0]);
  EXPECT_TRUE(g_infoArgsClean[1]);

  const std::vector<Call>& calls = g_calls[0];
  // One identification, one listing, then a connect and a role read for each of the two readers: 1
  // + 1 + 2 * 2 = 6.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].fn, "GetDevIsuueInfo");
  EXPECT_EQ(calls[1].fn, "GetReaderList");
  for (size_t reader = 0; reader < 2; ++reader) {
    // The calls come in pairs after the first two, so reader 1 has its connect at index 4 and its
    // read at index 5.
    const Call& connect = calls[2 + 2 * reader];
    const Call& read = calls[3 + 2 * reader];
    EXPECT_EQ(connect.fn, "ConnectDev");
    EXPECT_EQ(connect.id, IdOf(0, reader));
    EXPECT_EQ(read.fn, "PsamFileRead");
    EXPECT_EQ(read.id, IdOf(0, reader));
    EXPECT_EQ(read.mode, PELL_MODE_PLAIN);
    EXPECT_EQ(read.file, 0x0005);
    EXPECT_EQ(read.offset, 1);
    EXPECT_EQ(read.len, 8);
    EXPECT_TRUE(read.macNull);
  }
  // The driver that is not identified is asked nothing more.
  ASSERT_EQ(g_calls[1].size(), 1u);
}

// The driver writes the received length through a pointer. If that variable also served as the
// request length, the empty first answer would make the second read ask for zero bytes.
TEST(Selection, SecondRoleReadAsksEightBytesAfterAnEmptyFirstAnswer) {
  FakeReader empty = Reader(kP);
  empty.received = 0;
  pell::Selection got = Select(Decard({empty, Reader(kP)}), kNoDeka);
  EXPECT_EQ(got.code, PELL_OK);  // the first reader has no role, so one personalisation reader
  ASSERT_EQ(g_calls[0].size(), 6u);
  // Index 5 is the second reader's role read, after the identification, the listing, the first
  // reader's pair and the second connect.
  EXPECT_EQ(g_calls[0][5].len, 8);
}

// Returns the ids in the order they were released, so a test can check both the number and the
// sequence.
std::vector<std::array<uint8_t, 8>> Disconnected(int driver) {
  std::vector<std::array<uint8_t, 8>> ids;
  for (const Call& c : g_calls[driver])
    if (c.fn == "DisconnectDev") ids.push_back(c.id);
  return ids;
}

// A refused selection hands out no id, so it releases what its counts listed;
// so does a successful one for the counted driver that is not chosen, and
// one whose caller lists no readers afterwards (LogSwitch) for every driver.
TEST(Selection, ReadersNoCallerCanReachAreReleased) {
  struct ReleaseCase {
    const char* name;
    FakeSpec decard, deka;
    pell::Then then;
    uint32_t code;
    size_t decardReleased, dekaReleased;
  };
  constexpr pell::Then kList = pell::Then::kListReaders;
  constexpr pell::Then kNone = pell::Then::kNoReaders;
  FakeSpec badRead = Decard({Reader(kP), Reader(kV)});
  // The failure hits the second reader, when the first is already connected and read. Both ids are
  // expected back, because release follows the listing and not the progress of the count.
  badRead.readers[1].read = PELL_E_EXCHANGE;
  // The two numbers at the end of each case are the releases expected on Decard and on Deka. Role
  // 0x20 counts as neither role, so that Deka reader causes no conflict, but it was listed and has
  // to be released once Decard is chosen. With kNone the chosen driver's readers are released too.
  const ReleaseCase cases[] = {
      {"two personalisation readers", Decard({Reader(kP), Reader(kP)}), kNoDeka, kList,
       rc::kManyPersonalReaders, 2, 0},
      {"a role read fails", badRead, kNoDeka, kList, PELL_E_EXCHANGE, 2, 0},
      {"one of each driver's personalisation", Decard({Reader(kP)}), Deka({Reader(kP)}), kList,
       rc::kInsertPersonalReader, 1, 1},
      {"both drivers count, Decard chosen", Decard({Reader(kP)}), Deka({Reader(0x20)}), kList, PELL_OK, 0, 1},
      {"one Decard reader", Decard({Reader(kP), Reader(kV)}), kNoDeka, kList, PELL_OK, 0, 0},
      {"Decard chosen, nothing listed next", Decard({Reader(kP), Reader(kV)}), kNoDeka, kNone, PELL_OK, 2, 0},
      {"Deka chosen, nothing listed next", kNoDecard, Deka({Reader(kV)}), kNone, PELL_OK, 0, 1},
      {"both count, nothing listed next", Decard({Reader(kP)}), Deka({Reader(0x20)}), kNone, PELL_OK, 1, 1},
  };
  // Tables separate from those in Select, because these two also get a DisconnectDev, without
  // which no release would be recorded.
  static PellDriverTable decardTable = Table<0>();
  static PellDriverTable dekaTable = Table<1>();
  decardTable.DisconnectDev = &Disconnect<0>;
  dekaTable.DisconnectDev = &Disconnect<1>;
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_spec[0] = c.decard;
    g_spec[1] = c.deka;
    g_calls[0].clear();
    g_calls[1].clear();
    pell::Selection got = pell::SelectDriver(c.decard.loaded ? &decardTable : nullptr,
                                             c.deka.loaded ? &dekaTable : nullptr, c.then);
    EXPECT_EQ(got.code, c.code) << std::hex << got.code;
    auto released = Disconnected(0);
    ASSERT_EQ(released.size(), c.decardReleased);
    // Release walks the list from the front, so the ids must come back in listing order, each one
    // once.
    for (size_t i = 0; i < released.size(); ++i) EXPECT_EQ(released[i], IdOf(0, i));
    EXPECT_EQ(Disconnected(1).size(), c.dekaReleased);
  }
}

TEST(Selection, TableWithoutARoleFunctionCannotSelect) {
  PellDriverTable t = Table<0>();
  EXPECT_TRUE(pell::CanSelectWith(&t));
  // Losing a single one of the four functions is enough to rule the table out; SelectDriver then
  // treats it like a driver that was not loaded.
  t.PsamFileRead = nullptr;
  EXPECT_FALSE(pell::CanSelectWith(&t));
  EXPECT_FALSE(pell::CanSelectWith(nullptr));
}

}  // namespace
