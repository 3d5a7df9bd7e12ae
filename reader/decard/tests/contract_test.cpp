// The reader-interface contract, over the exports of a driver loaded by path
// and looked up by name as the dispatcher does. A rig supplies the driver and
// its readers; another driver runs the same cases with a rig of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>

#include "compat/callconv.h"
#include "pell/pell_api.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#ifdef DEKA_DRIVER_PATH
#include "testbed/fakehid.h"
#endif

namespace {

using testbed::Bytes;
using testbed::HexBytes;

// One reader with a PSAM and a chip, reached through a driver library.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual const char* LibraryPath() const = 0;
  // Attaches the reader with both cards; false when that failed.
  virtual bool Attach() = 0;
  virtual testbed::PsamEngine& Psam() = 0;
  // What a MAC mode without a MAC function gives: the drivers differ.
  virtual uint32_t MissingMacFnCode() const { return PELL_E_NO_MACFN; }
  // Whether listing alone makes the PSAM reachable; otherwise the cases
  // connect the reader first, as every caller does.
  virtual bool ListingOpensThePsam() const { return true; }
  // Whether an index 0 answer is written out before 0xE0330071 (the Decard
  // driver does; the Deka driver leaves the caller's value).
  virtual bool WritesIndexZero() const { return true; }
};

class DecardRig : public Rig {
 public:
  DecardRig()
      : psam_(scenario_.MakePsam(testbed::kRoleVerification)),
        line_(psam_),
        chip_(scenario_.MakeChip()),
        entry_(Entry()),
        psamCard_(line_, entry_.Port(0)),
        chipCard_(chip_, entry_.Port(1)) {}
  const char* LibraryPath() const override { return DECARD_DRIVER_PATH; }
  bool Attach() override {
    if (testbed::vpcd::EntriesFromEnvironment().empty()) {
      ADD_FAILURE() << "run through pcscd_harness";
      return false;
    }
    setenv("DCREADER_PAIRS", (entry_.ReaderName(0) + "|" + entry_.ReaderName(1)).c_str(), 1);
    return psamCard_.Insert() && chipCard_.Insert() &&
           testbed::vpcd::WaitForCard(entry_.ReaderName(0), true) &&
           testbed::vpcd::WaitForCard(entry_.ReaderName(1), true);
  }
  testbed::PsamEngine& Psam() override { return psam_; }

 private:
  static testbed::vpcd::Entry Entry() {
    auto e = testbed::vpcd::EntriesFromEnvironment();
    return e.empty() ? testbed::vpcd::Entry{} : e[0];
  }
  testbed::Scenario scenario_;
  testbed::PsamEngine psam_;
  testbed::T0Layer line_;
  testbed::SealChipEngine chip_;
  testbed::vpcd::Entry entry_;
  testbed::vpcd::VirtualCard psamCard_;
  testbed::vpcd::VirtualCard chipCard_;
};

#ifdef DEKA_DRIVER_PATH
// A Deka reader on the simulated HID bus that the driver library shares.
class DekaRig : public Rig {
 public:
  DekaRig()
      : psam_(std::make_shared<testbed::PsamEngine>(scenario_.MakePsam(testbed::kRoleVerification))),
        line_(std::make_shared<testbed::T0Layer>(*psam_)),
        chip_(std::make_shared<testbed::SealChipEngine>(scenario_.MakeChip())) {}
  ~DekaRig() override { testbed::fakehid::SimHidBus::Get().Clear(); }
  const char* LibraryPath() const override { return DEKA_DRIVER_PATH; }
  bool Attach() override {
    auto reader = testbed::fakehid::SimHidBus::Get().Attach("sim:hid:contract");
    reader->InsertPsam(line_);
    reader->PlaceChip(chip_);
    return true;
  }
  testbed::PsamEngine& Psam() override { return *psam_; }
  uint32_t MissingMacFnCode() const override { return PELL_E_BAD_MODE; }
  bool ListingOpensThePsam() const override { return false; }
  bool WritesIndexZero() const override { return false; }

 private:
  testbed::Scenario scenario_;
  std::shared_ptr<testbed::PsamEngine> psam_;
  std::shared_ptr<testbed::T0Layer> line_;
  std::shared_ptr<testbed::SealChipEngine> chip_;
};
#endif

int32_t SEAL_STDCALL ReturnsFive(const uint8_t*, const uint8_t*, int32_t, uint8_t*) { return 5; }

struct RigMaker {
  const char* name;
  std::unique_ptr<Rig> (*make)();
};
void PrintTo(const RigMaker& m, std::ostream* os) { *os << m.name; }

class Contract : public ::testing::TestWithParam<RigMaker> {
 protected:
  void SetUp() override {
    rig_ = GetParam().make();
    ASSERT_TRUE(rig_->Attach());
    lib_ = dlopen(rig_->LibraryPath(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
#define PELL_LOOKUP(name)                                             \
  t_.name = reinterpret_cast<PELL_FN_TYPE(name)>(dlsym(lib_, #name)); \
  ASSERT_NE(t_.name, nullptr) << #name;
    PELL_DRIVER_FUNCTIONS(PELL_LOOKUP)
#undef PELL_LOOKUP
    uint8_t list[PELL_READER_LIST_BYTES] = {};
    int32_t count = 0;
    ASSERT_EQ(t_.GetReaderList(list, &count), 0u);
    ASSERT_GE(count, 1);
    std::copy(list, list + 8, id_);
    if (!rig_->ListingOpensThePsam()) {
      ASSERT_EQ(t_.ConnectDev(id_, nullptr), 0u);
    }
  }
  void TearDown() override {
    if (t_.DisconnectDev != nullptr) t_.DisconnectDev(id_);
    unsetenv("DCREADER_PAIRS");
    // The driver stays loaded, as the dispatcher keeps it.
  }

  std::unique_ptr<Rig> rig_;
  void* lib_ = nullptr;
  PellDriverTable t_{};
  uint8_t id_[8] = {};
};

TEST_P(Contract, ConnectWithoutAHandleOnlySelects) {
  EXPECT_EQ(t_.ConnectDev(id_, nullptr), 0u);
  uint32_t handle = 0;
  EXPECT_EQ(t_.ConnectDev(id_, &handle), 0u);
  EXPECT_NE(handle, 0u);
}

TEST_P(Contract, MacModeWithoutMacFunction) {
  uint8_t out[8];
  uint16_t got = 0;
  EXPECT_EQ(t_.PsamFileRead(id_, PELL_MODE_MAC, 0x0005, 1, 8, nullptr, out, &got), rig_->MissingMacFnCode());
}

TEST_P(Contract, MacFunctionResultEndsTheOperation) {
  uint8_t out[8];
  uint16_t got = 0;
  rig_->Psam().journal().Clear();
  EXPECT_EQ(t_.PsamFileRead(id_, PELL_MODE_MAC, 0x0005, 1, 8, ReturnsFive, out, &got), 5u);
  auto cmds = rig_->Psam().journal().Commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(Bytes(cmds.back().begin(), cmds.back().begin() + 4), HexBytes("00 84 00 00"))
      << "nothing after the challenge";
}

TEST_P(Contract, NoSessionKeyGivesNoIndex) {
  uint32_t index = 42;
  EXPECT_EQ(t_.PsamGetSKIndex(id_, 0x1B, 0x61, &index), PELL_E_NO_SESSION_KEY);
  EXPECT_EQ(index, rig_->WritesIndexZero() ? 0u : 42u);
}

INSTANTIATE_TEST_SUITE_P(Decard, Contract,
                         ::testing::Values(RigMaker{
                             "PellDll_Decard",
                             []() -> std::unique_ptr<Rig> { return std::make_unique<DecardRig>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });
#ifdef DEKA_DRIVER_PATH
INSTANTIATE_TEST_SUITE_P(Deka, Contract,
                         ::testing::Values(RigMaker{
                             "PellDll_Deka",
                             []() -> std::unique_ptr<Rig> { return std::make_unique<DekaRig>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
