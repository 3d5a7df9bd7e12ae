// TEST SEAM. An in-process stand-in for the reader interface: a table of
// functions with the interface's signatures over test-bed PSAM engines, for
// the unit tests of the dedicated-reader helpers. One table at a time.
#pragma once

#include <memory>
#include <vector>

#include "kwcore/dedicated_reader.h"
#include "pell/pell_api.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"

namespace fake {

struct FakeReader {
  kwcore::ReaderId id{};
  std::unique_ptr<testbed::PsamEngine> psam;
  int chipAtAttempt = 1;  // ConnectDev finds the chip from this attempt on; 0: never
  uint32_t connectFailure = 0;
  int connectCalls = 0;
  int resets = 0;
  int fileReads = 0;
};

class FakeReaderTable {
 public:
  FakeReaderTable();
  ~FakeReaderTable();
  FakeReaderTable(const FakeReaderTable&) = delete;
  FakeReaderTable& operator=(const FakeReaderTable&) = delete;

  FakeReader& Add(uint8_t role);
  FakeReader& reader(size_t i) { return *readers_[i]; }
  const PellDriverTable* table() const { return &table_; }
  testbed::Scenario& scenario() { return scenario_; }
  // The number GetReaderList reports instead of the real one (-1: real).
  int forcedCount = -1;
  // Non-zero: GetReaderList fails with it and lists nothing.
  uint32_t listFailure = 0;

  // For the table's functions.
  static FakeReaderTable* current;
  FakeReader* Find(const uint8_t* id);
  std::vector<std::unique_ptr<FakeReader>> readers_;

 private:
  testbed::Scenario scenario_;
  PellDriverTable table_{};
};

}  // namespace fake
