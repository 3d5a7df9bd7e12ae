/*
 * Keeps the current user's card types in the registry, one key per type, and hands out the named
 * lock that enumeration holds. A lookup derives the key name from the ATR through CardTypeName, so
 * it finds a type only if it was registered under that same name.
 */
#include "card_types.h"

#include "compat/named_lock.h"
#include "compat/registry.h"

namespace quorzun {

namespace {

constexpr const char* kCardsKey = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
constexpr size_t kMaxValue = 256;

std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class RegistryCardTypes final : public CardTypeStore {
 public:
  // A missing ATR value counts as not registered, and the stored text must equal the upper-case
  // hex in full.
  bool IsAtrRegistered(std::span<const uint8_t> atr) override {
    auto v = compat::RegistryGetString(compat::RegistryHive::kCurrentUser, kCardsKey + CardTypeName(atr),
                                       "ATR", kMaxValue);
    return v.has_value() && *v == Hex(atr);
  }
  // The writes stop at the first failure, and the values already written stay.
  bool RegisterCardType(const std::string& name, std::span<const uint8_t> atr,
                        std::span<const uint8_t> mask) override {
    const std::string key = kCardsKey + name;
    const auto hive = compat::RegistryHive::kCurrentUser;
    // The provider and minidriver values mean nothing here; they are kept so
    // the entry reads like the system's.
    return compat::RegistrySetString(hive, key, "ATR", Hex(atr)) &&
           compat::RegistrySetString(hive, key, "ATRMask", Hex(mask)) &&
           compat::RegistrySetString(hive, key, "Smart Card Key Storage Provider",
                                     "ZUN Cryptographic Service Provider v1.0") &&
           compat::RegistrySetString(hive, key, "80000001", "ZunCardMiniDriver.dll");
  }
};

}  // namespace

CardTypeStore& UserCardTypes() {
  // Created once on first use and not deleted, so the reference stays valid during program exit.
  static RegistryCardTypes* store = new RegistryCardTypes();
  return *store;
}

std::string CardTypeName(std::span<const uint8_t> atr) { return "Card_" + Hex(atr); }

HeldLock AcquireEnumerationLock(const std::string& name) {
  // The shared pointer remembers the real type, so releasing it through HeldLock's void pointer
  // still destroys the NamedLock.
  auto lock = std::make_shared<compat::NamedLock>();
  if (compat::AcquireNamedLock(name, std::nullopt, lock.get()) != compat::LockResult::kAcquired)
    return nullptr;
  return lock;
}

}  // namespace quorzun
