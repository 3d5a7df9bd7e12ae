// Readers for one field of a server answer.
#pragma once

#include <cstdint>

#include "util/tri_string.h"

// Form-encoded answer "name=value&name=value": the value of the first pair
// whose name matches exactly, ending at the first white space; no unescaping.
// No match gives 0xE0170010.
uint32_t GetResponseField(const char* text, const char* name, CTriString* value);

// JSON answer: member `name` of the root object as text. Not JSON, or a root
// that is not an object, gives 0xE0170032. A missing, null, object or array
// member gives an empty text; numbers and booleans give their text.
uint32_t GetJsonField(const char* json, const char* name, CTriString* value);
