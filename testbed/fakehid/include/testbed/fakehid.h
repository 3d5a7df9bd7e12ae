// Simulated bus of Deka HID readers behind a link-time stand-in for hidapi.
// Each reader speaks the report protocol of the real firmware: one 256-byte
// output report per request (report id 0), answers as 255-byte input reports,
// long commands and responses split over two reports. A reader hosts a PSAM
// in its contact slot and a seal chip in its field, both card engines, and
// keeps their power across hid_close/hid_open_path: only a power-on request
// cold-resets the PSAM.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/card_engine.h"

namespace testbed::fakehid {

inline constexpr uint16_t kDekaVendorId = 0x0483;
inline constexpr uint16_t kDekaProductId = 0x5711;
inline constexpr size_t kInputReportSize = 255;

// One hidapi call as the bus saw it.
struct HidCall {
  enum Kind { kOpen, kWrite, kRead, kClose } kind;
  std::string path;
  Bytes bytes;        // the report written, or the bytes a read returned
  size_t length = 0;  // the length argument
  int timeoutMs = 0;  // reads only
  int result = 0;
};

enum class ReadFault { kFails, kTimeout, kShort };

class SimHidReader {
 public:
  explicit SimHidReader(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  void InsertPsam(std::shared_ptr<CardEngine> psam);
  void RemovePsam();
  void PlaceChip(std::shared_ptr<CardEngine> chip);
  void RemoveChip();
  bool PsamPowered() const;
  bool ChipActive() const;
  int PsamPowerOns() const;

  // Faults on the n-th write or read from now (1 = the next one). A failed or
  // timed-out read loses the report it would have returned; a short read
  // returns only `shortLength` bytes of it.
  void FailWrite(int nth = 1);
  void FailRead(ReadFault fault, int nth = 1, size_t shortLength = 0);
  void FailOpen(bool fail);
  // The next answer the reader gives is these input reports instead
  // (each zero-padded to 255 bytes); the request has no other effect.
  void QueueRawAnswer(std::vector<Bytes> reports);

  // ---- used by the hidapi stand-in
  bool OpenFails() const;
  // Handles one output report; returns false for an injected failure. Any
  // answer is appended to `answers`.
  bool Write(const uint8_t* data, size_t length, std::deque<Bytes>& answers);
  // Applies a read fault if one is due: -1, 0 or a short length; otherwise
  // returns -2 and leaves the read alone.
  int ReadFaultDue(size_t* shortLength);

 private:
  void Request(const Bytes& payload, std::deque<Bytes>& answers);
  void Apdu(uint8_t target, const Bytes& command, std::deque<Bytes>& answers);
  static void Answer(uint8_t status, const Bytes& data, std::deque<Bytes>& answers);
  static void ErrorAnswer(uint8_t reason, std::deque<Bytes>& answers);

  struct PendingFault {
    int at;
    ReadFault fault;
    size_t shortLength;
  };

  mutable std::mutex mutex_;
  const std::string path_;
  std::shared_ptr<CardEngine> psam_, chip_;
  bool psamPowered_ = false, chipActive_ = false;
  int psamPowerOns_ = 0;
  // A long command waiting for its continuation report.
  bool continuing_ = false;
  uint8_t pendingTarget_ = 0;
  size_t pendingLength_ = 0;
  Bytes pendingCommand_;
  int writes_ = 0, reads_ = 0;
  std::vector<int> writeFaults_;
  std::vector<PendingFault> readFaults_;
  bool openFails_ = false;
  std::deque<std::vector<Bytes>> rawAnswers_;
};

class SimHidBus {
 public:
  static SimHidBus& Get();

  std::shared_ptr<SimHidReader> Attach(const std::string& path, uint16_t vendorId = kDekaVendorId,
                                       uint16_t productId = kDekaProductId);
  // Open handles of a detached reader fail every write and read.
  void Detach(const std::string& path);
  // Detaches every reader and forgets the recorded calls.
  void Clear();

  std::vector<HidCall> Calls() const;
  void ClearCalls();
  // The reports written to `path` since the last ClearCalls.
  std::vector<Bytes> Writes(const std::string& path) const;
  int OpenHandles() const;

  // ---- used by the hidapi stand-in
  struct Attached {
    std::shared_ptr<SimHidReader> reader;
    uint16_t vendorId, productId;
  };
  std::vector<Attached> Readers() const;
  std::shared_ptr<SimHidReader> Find(const std::string& path) const;
  bool IsAttached(const SimHidReader* reader) const;
  void Record(HidCall call);
  void HandleOpened(int delta);

 private:
  SimHidBus() = default;
  mutable std::mutex mutex_;
  std::vector<Attached> readers_;
  std::vector<HidCall> calls_;
  int openHandles_ = 0;
};

}  // namespace testbed::fakehid
