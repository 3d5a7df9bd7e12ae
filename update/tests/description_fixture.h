// Update descriptions for the tests, written out by hand as the server sends them.
#pragma once

#include <string>

namespace updatetest {

struct Description {
  std::string u = "http://127.0.0.1/pkg";
  std::string t = "title";
  std::string ti = "tip";
  std::string items = "<i>one</i><i>two</i>";
  std::string mode = "2";
  std::string n = "ZunClient.exe";
  std::string v = "1.2.3.10";
  std::string s = "1024";
  std::string h = "ABCDEF";
  std::string g = "{6A1F}";

  std::string Xml() const {
    return "<?xml version=\"1.0\"?><r u=\"" + u + "\"><t>" + t + "</t><ti>" + ti + "</ti>" + items + "<s>" +
           mode + "</s><p><n>" + n + "</n><v>" + v + "</v><s>" + s + "</s><h>" + h + "</h><g>" + g +
           "</g></p></r>";
  }
};

}  // namespace updatetest
