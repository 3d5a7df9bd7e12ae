// The reader library played in-process over the real card engines: up to two
// dedicated readers, each a contact slot (PSAM, possibly behind the T=0 line
// layer) and a field (seal chip). Faults of the library itself (a failing
// exchange or reset) are scripted here; card faults go to the engines.
#pragma once

#include <string>

#include "dc_library.h"
#include "testbed/card_engine.h"
#include "testbed/seal_chip_engine.h"

namespace decard::test {

struct BenchReader {
  bool present = false;
  testbed::CardEngine* psam = nullptr;
  testbed::SealChipEngine* chip = nullptr;
  std::string version = "bench-t10 1.0";
  bool failCpuReset = false;
  bool failCardN = false;
  // Every dc_* exchange fails after this many have passed (-1: never).
  int failExchangesAfter = -1;

  // Library state.
  bool open = false;
  bool slotSelected = false;
  bool psamReset = false;
  bool chipFound = false;
  bool chipActive = false;
  int exchanges = 0;
};

class EngineBench final : public DcLibrary {
 public:
  BenchReader readers[2];
  int opens = 0;
  int closes = 0;

  int32_t InitName(int32_t port, int32_t reserved, const char* model) override;
  int16_t Exit(int32_t dev) override;
  int16_t GetVer(int32_t dev, char* text) override;
  int16_t SetCpu(int32_t dev, uint8_t slot) override;
  int16_t CpuReset(int32_t dev, uint8_t* atrLen, uint8_t* atr) override;
  int16_t CpuApdu(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp) override;
  int16_t CardN(int32_t dev, uint8_t mode, uint32_t* snrLen, uint8_t* snr) override;
  int16_t ProReset(int32_t dev, uint8_t* atsLen, uint8_t* ats) override;
  int16_t ProCommandLink(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp,
                         uint8_t timeout) override;
  int16_t Reset(int32_t dev, uint16_t duration) override;

 private:
  BenchReader* Open(int32_t dev);
  int16_t Exchange(BenchReader& r, testbed::CardEngine& card, uint32_t len, const uint8_t* cmd,
                   uint32_t* rlen, uint8_t* rsp);
};

}  // namespace decard::test
