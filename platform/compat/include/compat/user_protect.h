// Per-user data protection: AES-256-GCM under a random 32-byte key that is
// kept, mode 0600, in the client folder ("protect.key"). Protected bytes are
// "ZCP1" || 12-byte nonce || ciphertext || 16-byte tag; the marker is also the
// associated data. Another user, or the same user with another key file,
// cannot unprotect them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace compat {

// Protects `plain`, creating the key on first use. Empty when no key can be
// had (no client folder, unreadable or foreign key file, no randomness).
std::optional<std::vector<uint8_t>> ProtectForUser(std::span<const uint8_t> plain);

// The plain bytes, or empty when `blob` is not ours or does not authenticate.
// Never creates a key. Callers wipe the result when it held a secret.
std::optional<std::vector<uint8_t>> UnprotectForUser(std::span<const uint8_t> blob);

// Path of the key file inside `folder` (which ends in '/').
std::string UserKeyPath(const std::string& folder);

}  // namespace compat
