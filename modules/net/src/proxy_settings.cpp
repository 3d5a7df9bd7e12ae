/*
 * Keeps the per-user proxy choice in an ini file, converting between the client's GBK text and the
 * file's UTF-8. Init has to succeed first, because Read and Write both take their path from
 * iniPath. The proxy type picks the section, so HTTP and SOCKS5 keep separate addresses and
 * credentials. The password takes its own route: protected for the user and base64-encoded on the
 * way out, handed to RevealStoredSecret on the way in.
 */
#include "net/proxy_settings.h"

#include <string>

#include "compat/client_folder.h"
#include "compat/profile.h"
#include "compat/text.h"
#include "compat/user_protect.h"
#include "core/result_codes.h"
#include "stored_secret.h"
#include "util/codecs.h"

namespace net {
namespace {

// Whatever is not HTTP maps to SOCKS5, so callers must rule out kProxyNone and unknown types
// first.
const char* SectionOf(int type) { return type == kProxyHttp ? "HTTP" : "SOCKS5"; }

// Profile values are UTF-8; the client's narrow text is GBK.
CTriString ReadValue(const std::string& path, const char* section, const char* key) {
  return CTriString(compat::Utf8ToGbk(compat::ProfileGetString(path, section, key, "")));
}

std::string Utf8Path(const CTriString& path) { return compat::GbkToUtf8(path.GetStringA()); }

}  // namespace

unsigned ProxySettings::Init() {
  std::string folder = compat::ClientFolder();
  if (folder.empty()) return rc::kUnknown;
  // The name is appended without a separator, so the folder has to end in one.
  iniPath = CTriString(compat::Utf8ToGbk(folder + "proxy.ini"));
  return rc::kOk;
}

unsigned ProxySettings::Read(int* type, CTriString* ip, CTriString* port, CTriString* user,
                             CTriString* password, int typeFromFile) {
  std::string path = Utf8Path(iniPath);
  if (typeFromFile) *type = compat::ProfileGetInt(path, "Proxy", "ProxyType", kProxyNone);
  // The four texts stay as the caller passed them; a ProxyType of 7 ends here with *type set to 7.
  if (*type != kProxyHttp && *type != kProxySocks5) return rc::kOk;
  const char* section = SectionOf(*type);
  *ip = ReadValue(path, section, "IP");
  *port = ReadValue(path, section, "PORT");
  *user = ReadValue(path, section, "USERNAME");
  // Fetched raw instead of through ReadValue: RevealStoredSecret converts a plain-text value to
  // GBK itself, and converting twice would garble it.
  std::string stored = compat::ProfileGetString(path, section, "PASSWORD", "");
  *password = detail::RevealStoredSecret(stored);
  // The value may itself be a plain-text password.
  detail::WipeString(&stored);
  return rc::kOk;
}

unsigned ProxySettings::Write(int type, const CTriString& ip, const CTriString& port, const CTriString& user,
                              const CTriString& password) {
  if (type < kProxyNone || type > kProxySocks5) return rc::kInvalidParam;
  std::string path = Utf8Path(iniPath);
  // Turning the proxy off touches nothing but the type, so the saved sections survive for a later
  // switch back.
  if (type == kProxyNone)
    return compat::ProfileWriteString(path, "Proxy", "ProxyType", std::to_string(type)) ? rc::kOk
                                                                                        : rc::kFileOpen;
  // The type last: a password that cannot be protected, or a value that
  // cannot be written, must not leave the new type in force over an old or
  // missing section.
  const std::string& pw = password.GetStringA();
  // The GBK bytes are protected as they are, which is why reading them back needs no conversion.
  auto blob = compat::ProtectForUser({reinterpret_cast<const uint8_t*>(pw.data()), pw.size()});
  if (!blob) return rc::kFileOpen;
  CTriString stored = Base64EncodeBuffer(ByteBuffer(*blob));
  const char* section = SectionOf(type);
  // The chain stops at the first failed write, so ProxyType is reached after all four values are
  // stored.
  bool ok = compat::ProfileWriteString(path, section, "IP", compat::GbkToUtf8(ip.GetStringA())) &&
            compat::ProfileWriteString(path, section, "PORT", compat::GbkToUtf8(port.GetStringA())) &&
            compat::ProfileWriteString(path, section, "USERNAME", compat::GbkToUtf8(user.GetStringA())) &&
            compat::ProfileWriteString(path, section, "PASSWORD", stored.GetStringA()) &&
            compat::ProfileWriteString(path, "Proxy", "ProxyType", std::to_string(type));
  return ok ? rc::kOk : rc::kFileOpen;
}

}  // namespace net
