// GBK of a UTF-8 text, by iconv directly (not through the library's own
// conversion).
#pragma once

#include <iconv.h>

#include <string>

namespace sigtest {

inline std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = utf8;
  std::string out(in.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t n = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (n == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - ol);
  return out;
}

}  // namespace sigtest
