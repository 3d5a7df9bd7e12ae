// Reading the update description (XML from the update server).
#pragma once

#include <string>

#include "core/result_codes.h"
#include "update_info.h"

namespace update {

// Descriptions larger than this, or with more markup than kMaxDescriptionTags
// tags, are refused before parsing: the parser recurses once per nesting
// level, so the tag count bounds its stack.
inline constexpr size_t kMaxDescriptionBytes = 1 << 20;
inline constexpr size_t kMaxDescriptionTags = 4096;

// Fills *info (all but updateAvailable) from `body`. 0xE017002B when the
// body is not well-formed, too large, or lacks a required element or
// attribute (also an empty "u"), or when a value holds a NUL character.
rc::Code ParseUpdateDescription(std::string body, UpdateInfo* info);

}  // namespace update
