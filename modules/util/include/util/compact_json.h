// The compact JSON of the servers' request bodies (both seal libraries):
// one object of text members, names in ascending byte order, no blanks, one
// line feed after the closing brace.
// Values keep their bytes (GBK stays GBK); only '"', '\' and control
// characters are escaped.
#pragma once

#include <map>
#include <string>

class CompactJson {
 public:
  CompactJson& Set(const std::string& name, const std::string& value) {
    members_[name] = value;
    return *this;
  }
  std::string Write() const;

 private:
  std::map<std::string, std::string> members_;  // std::less<std::string>: bytewise order
};
