// A small file-backed registry: each hive is one profile (INI) file whose
// sections are key paths ("SOFTWARE\...\Key", matched case-insensitively like
// the registry's) and whose entries are the key's string values. A key exists
// once anything has been written under it; its "@" entry (the default value)
// marks it.
//
//   local machine: $SEAL_REGISTRY_DIR/HKLM.ini, else /var/lib/ZunClient/registry/HKLM.ini
//   current user:  <client folder>registry/HKCU.ini
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace compat {

enum class RegistryHive { kLocalMachine, kCurrentUser };

// Path of the hive's file; empty when it has no place (no client folder).
std::string RegistryFile(RegistryHive hive);

// True when the key has been created.
bool RegistryKeyExists(RegistryHive hive, const std::string& key);

// The string value (UTF-8) cut to `maxBytes` bytes on a character boundary;
// nothing when the key or the value is missing.
std::optional<std::string> RegistryGetString(RegistryHive hive, const std::string& key,
                                             const std::string& name, size_t maxBytes);

// Creates the key when missing and sets the value; false when the file cannot
// be written or a name or value would break the file's lines.
bool RegistrySetString(RegistryHive hive, const std::string& key, const std::string& name,
                       const std::string& value);

}  // namespace compat
