// A virtual card: command APDU in, response APDU (data + SW1 SW2) out.
// Transports (vpcd, the simulated HID bus) drive engines only through this.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace testbed {

using Bytes = std::vector<uint8_t>;

class CardEngine {
 public:
  virtual ~CardEngine() = default;

  // Answer to reset of the current power-up.
  virtual Bytes Atr() const = 0;
  // Cold reset: volatile state (security state, session keys) is dropped.
  virtual void PowerOn() = 0;
  virtual void PowerOff() = 0;
  // Warm reset; behaves as a cold reset unless an engine says otherwise.
  virtual void Reset() { PowerOn(); }
  // Answers one command APDU. An empty answer means the card dropped the
  // connection (fault injection); transports report it as a removed card.
  virtual Bytes Transmit(const Bytes& command) = 0;
  // The standing time this card takes for every command on the line; a
  // layer that answers commands itself (GET RESPONSE) spends it too.
  virtual std::chrono::microseconds Latency() const { return {}; }
};

}  // namespace testbed
