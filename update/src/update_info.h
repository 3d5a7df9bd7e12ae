// UpdateInfo: one update description as the updater keeps it. Texts are
// narrow (the description's bytes as received).
#pragma once

#include <string>
#include <vector>

namespace update {

struct UpdateInfo {
  bool updateAvailable = false;
  std::string mode;  // "s" of the root: how to prompt (1, 2 or 3)
  std::string t;
  std::string ti;
  std::vector<std::string> items;  // every "i"
  // The package ("p"): n, v (offered version), s, h, g (installed product id).
  std::string n;
  std::string v;
  std::string s;
  std::string h;
  std::string g;
  std::string u;  // attribute "u" of the root
};

}  // namespace update
