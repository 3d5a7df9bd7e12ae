/*
 * Plays the reader library in memory: calls are checked against the state of one of two simulated
 * readers and passed to its attached card engines. InitName turns a port into a handle, which Open
 * maps back to a reader on every later call. Contact commands need SetCpu, then CpuReset, before
 * CpuApdu; field commands need CardN, then ProReset, before ProCommandLink. A call out of order
 * fails with -1.
 */
#include "engine_bench.h"

#include <cstdio>
#include <cstring>

namespace decard::test {
namespace {

constexpr int32_t kHandleBase = 0x40;
constexpr int16_t kFail = -1;

}  // namespace

BenchReader* EngineBench::Open(int32_t dev) {
  // Valid handles are 0x40 and 0x41: 0x41 gives index 1, while 0x42 or a closed reader yields
  // null, which callers turn into kFail.
  int i = dev - kHandleBase;
  if (i < 0 || i > 1 || !readers[i].open) return nullptr;
  return &readers[i];
}

int32_t EngineBench::InitName(int32_t port, int32_t /*reserved*/, const char* /*model*/) {
  int i = port - 100;
  if (i < 0 || i > 1 || !readers[i].present) return kFail;
  readers[i].open = true;
  // A reopened reader starts with no slot selected and no card reset or found, but its exchange
  // count runs on.
  readers[i].slotSelected = readers[i].psamReset = readers[i].chipFound = readers[i].chipActive = false;
  ++opens;
  return kHandleBase + i;
}

int16_t EngineBench::Exit(int32_t dev) {
  BenchReader* r = Open(dev);
  if (!r) return kFail;
  r->open = false;
  ++closes;
  return 0;
}

int16_t EngineBench::GetVer(int32_t dev, char* text) {
  BenchReader* r = Open(dev);
  if (!r) return kFail;
  std::snprintf(text, 128, "%s", r->version.c_str());
  return 0;
}

int16_t EngineBench::SetCpu(int32_t dev, uint8_t slot) {
  BenchReader* r = Open(dev);
  if (!r || slot != 0x0C) return kFail;
  r->slotSelected = true;
  return 0;
}

int16_t EngineBench::CpuReset(int32_t dev, uint8_t* atrLen, uint8_t* atr) {
  BenchReader* r = Open(dev);
  if (!r || !r->slotSelected || !r->psam || r->failCpuReset) return kFail;
  r->psam->Reset();
  testbed::Bytes a = r->psam->Atr();
  std::memcpy(atr, a.data(), a.size());
  *atrLen = static_cast<uint8_t>(a.size());
  r->psamReset = true;
  return 0;
}

int16_t EngineBench::Exchange(BenchReader& r, testbed::CardEngine& card, uint32_t len, const uint8_t* cmd,
                              uint32_t* rlen, uint8_t* rsp) {
  // With failExchangesAfter at 2, two exchanges pass and the third fails before it reaches the
  // card. PSAM and chip commands count together.
  if (r.failExchangesAfter >= 0 && r.exchanges >= r.failExchangesAfter) return kFail;
  ++r.exchanges;
  testbed::Bytes answer = card.Transmit(testbed::Bytes(cmd, cmd + len));
  // The card has already run the command, so a failure here can still leave it changed.
  if (answer.empty() || answer.size() > 256) return kFail;
  std::memcpy(rsp, answer.data(), answer.size());
  *rlen = static_cast<uint32_t>(answer.size());
  return 0;
}

int16_t EngineBench::CpuApdu(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen, uint8_t* rsp) {
  BenchReader* r = Open(dev);
  if (!r || !r->psam || !r->psamReset) return kFail;
  return Exchange(*r, *r->psam, len, cmd, rlen, rsp);
}

int16_t EngineBench::CardN(int32_t dev, uint8_t /*mode*/, uint32_t* snrLen, uint8_t* snr) {
  BenchReader* r = Open(dev);
  if (!r || !r->chip || r->failCardN) return kFail;
  testbed::Bytes uid = r->chip->Uid();
  std::memcpy(snr, uid.data(), uid.size());
  *snrLen = static_cast<uint32_t>(uid.size());
  r->chipFound = true;
  return 0;
}

int16_t EngineBench::ProReset(int32_t dev, uint8_t* atsLen, uint8_t* ats) {
  BenchReader* r = Open(dev);
  if (!r || !r->chip || !r->chipFound) return kFail;
  r->chip->Reset();
  testbed::Bytes a = r->chip->Ats();
  std::memcpy(ats, a.data(), a.size());
  *atsLen = static_cast<uint8_t>(a.size());
  r->chipActive = true;
  return 0;
}

int16_t EngineBench::ProCommandLink(int32_t dev, uint32_t len, const uint8_t* cmd, uint32_t* rlen,
                                    uint8_t* rsp, uint8_t timeout) {
  BenchReader* r = Open(dev);
  if (!r || !r->chip || !r->chipActive || timeout != 7) return kFail;
  return Exchange(*r, *r->chip, len, cmd, rlen, rsp);
}

int16_t EngineBench::Reset(int32_t dev, uint16_t /*duration*/) {
  BenchReader* r = Open(dev);
  if (!r) return kFail;
  if (r->chip) {
    r->chip->PowerOff();
    r->chip->PowerOn();
  }
  // CardN and ProReset must run again after this before the chip takes commands; the PSAM flags
  // stay as they are.
  r->chipFound = r->chipActive = false;
  return 0;
}

}  // namespace decard::test
