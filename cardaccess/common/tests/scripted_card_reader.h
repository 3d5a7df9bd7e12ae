// A scripted `CReader` for the command sets' tests: it records every command
// and answers from a queue of scripted answers, then from a responder, else
// 90 00.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "cardaccess/pcsc_api.h"
#include "cardaccess/reader.h"

namespace cardaccess::testing {

using Bytes = std::vector<uint8_t>;
using Responder = std::function<Bytes(const Bytes& command)>;

// Answers (data then SW1 SW2) in order, then the responder, else 90 00.
class Script {
 public:
  void Push(Bytes answer) { queue_.push_back(std::move(answer)); }
  void PushSw(uint16_t sw, Bytes data = {});
  void SetResponder(Responder r) { responder_ = std::move(r); }
  Bytes Next(const Bytes& command);
  const std::vector<Bytes>& Sent() const { return sent_; }
  void ClearSent() { sent_.clear(); }

 private:
  std::deque<Bytes> queue_;
  Responder responder_;
  std::vector<Bytes> sent_;
};

class ScriptedReader : public CReader, public Script {
 public:
  explicit ScriptedReader(uint32_t protocol = pcsc::kProtocolT1) : protocol_(protocol) {}
  rc::Code Connect(const char*, int) override { return 0; }
  rc::Code Disconnect(int) override { return 0; }
  rc::Code Transmit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t* statusWord, int) override;
  rc::Code Reconnect(int) override { return 0; }
  rc::Code BeginTransaction(int, int) override { return 0; }
  rc::Code EndTransaction(int) override { return 0; }
  uint32_t ActiveProtocol() const override { return protocol_; }

 private:
  uint32_t protocol_;
};

}  // namespace cardaccess::testing
