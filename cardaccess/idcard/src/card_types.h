// The card-type store (which ATRs are known identity cards) and the
// cross-process enumeration lock, behind small interfaces so the tests can
// give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorzun {

class CardTypeStore {
 public:
  virtual ~CardTypeStore() = default;
  // True when a card type holds exactly this ATR.
  virtual bool IsAtrRegistered(std::span<const uint8_t> atr) = 0;
  // False when the type cannot be written.
  virtual bool RegisterCardType(const std::string& name, std::span<const uint8_t> atr,
                                std::span<const uint8_t> mask) = 0;
};

// The current user's card database: one key per type under
// SOFTWARE\Microsoft\Cryptography\Calais\SmartCards in the user's registry
// file, the binary values in upper-case hex.
CardTypeStore& UserCardTypes();

// "Card_" followed by the ATR in upper-case hex.
std::string CardTypeName(std::span<const uint8_t> atr);

// A held lock, released when the pointer goes.
using HeldLock = std::shared_ptr<void>;
// Waits without limit for the named lock shared by the user's processes
// (and threads). Null when the lock cannot be had at all (no client folder):
// enumeration then goes on unserialised.
HeldLock AcquireEnumerationLock(const std::string& name);

}  // namespace quorzun
