// The provider's copies of finished messages. A hash value carries only a
// 32-bit reference to its message, which VerifySignature needs to form
// SM3(Z || M); the reference is looked up here, never followed as an address.
// The newest copies are kept within a count and a byte budget, so a long-lived
// process does not grow without end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ternoc {

using Message = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr size_t kMaxKeptMessages = 4096;
inline constexpr size_t kMaxKeptBytes = size_t{256} << 20;

// Keeps the message under its digest; the same message keeps one copy.
// Returns the reference (never 0).
uint32_t KeepMessage(const std::array<uint8_t, 32>& digest, std::vector<uint8_t> message);

// The message of a reference when it is still kept and has this digest and
// length; null otherwise.
Message FindKeptMessage(uint32_t ref, const std::array<uint8_t, 32>& digest, uint32_t length);

// Counts for the tests.
size_t KeptMessageCount();

}  // namespace ternoc
