/*
 * Writes the members as one JSON object in map order, with names and values passing through the
 * same quoting, so equal members give equal bytes.
 */
#include "util/compact_json.h"

#include <cstdio>

namespace {

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (char ch : text) {
    // As a signed char a GBK byte above 0x7F would be negative and pass the c < 0x20 test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string CompactJson::Write() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, name);
    out += ':';
    AppendQuoted(out, value);
  }
  out += "}\n";
  return out;
}
