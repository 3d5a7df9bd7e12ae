// A virtual card: command APDU in, response APDU (data + SW1 SW2) out.
// Transports (vpcd, the simulated HID bus) drive engines only through this.
#pragma once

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
};

}  // namespace testbed
