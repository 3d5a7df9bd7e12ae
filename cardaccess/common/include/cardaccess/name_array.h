// A name array handed out to a caller (reader names, container names): the
// array and every name are owned here and freed together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace cardaccess {

struct NameArray {
  NameArray() = default;
  NameArray(const NameArray&) = delete;
  NameArray& operator=(const NameArray&) = delete;
  ~NameArray();
  char** array = nullptr;
  uint32_t count = 0;
};

// Each name copied into its length + `slack` zeroed bytes; an empty list
// still has an array.
std::unique_ptr<NameArray> MakeNameArray(std::span<const std::string> names, size_t slack);

}  // namespace cardaccess
