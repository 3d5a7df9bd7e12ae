// Checks the built tables against texts.tsv itself.
#pragma once

#include <string>

// Every table row of `variant` ("sigmora" or "kwapi") is what GetErrorText
// answers for its code, byte for byte in GBK.
void ExpectTablesMatchTextFile(const std::string& variant);
