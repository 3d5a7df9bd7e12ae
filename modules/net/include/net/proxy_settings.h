// The per-user proxy settings: "proxy.ini" in the client folder.
//   [Proxy]  ProxyType = 0 none (default), 1 HTTP, 2 SOCKS5
//   [HTTP] or [SOCKS5]  IP, PORT, USERNAME, PASSWORD
// PASSWORD holds the base64 of the password protected for the current user;
// a value that cannot be unprotected is taken as a plain-text password.
#pragma once

#include "util/tri_string.h"

namespace net {

inline constexpr int kProxyNone = 0;
inline constexpr int kProxyHttp = 1;
inline constexpr int kProxySocks5 = 2;

class ProxySettings {
 public:
  // Builds iniPath; 0xE0170001 when the client folder cannot be made.
  unsigned Init();
  // With typeFromFile the type comes from "ProxyType", else from *type.
  // An unknown type reads nothing (the client then goes without a proxy).
  // Always 0.
  unsigned Read(int* type, CTriString* ip, CTriString* port, CTriString* user, CTriString* password,
                int typeFromFile);
  // 0xE0170005 for a type other than 0, 1, 2, before anything is written;
  // 0xE0170037 when the file cannot be written.
  unsigned Write(int type, const CTriString& ip, const CTriString& port, const CTriString& user,
                 const CTriString& password);

  CTriString iniPath;
};

}  // namespace net
