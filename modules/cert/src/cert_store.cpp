/*
 * Keeps certificates as pairs of files in one folder and finds them by issuer and serial number.
 * Add writes the pair under the certificate's thumbprint; Find and Remove both go through
 * FindEntry, which reads and decodes the folder's .der files until one matches. Nothing is cached
 * between calls, so changes made by another process are seen at once. An entry exists exactly as
 * long as its .der file does, which is why that file is written last and deleted first.
 */
#include "cert/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "compat/client_folder.h"
#include "core/result_codes.h"
#include "util/codecs.h"

namespace certstore {
namespace {

// Larger files in the store folder are not certificates of ours.
constexpr size_t kMaxEntryBytes = 1 << 20;

// Must never turn a failure into 0, which means success, so a zero errno is replaced by a general
// code. Call it before anything else can change errno.
uint32_t LastError() { return errno != 0 ? static_cast<uint32_t>(errno) : rc::kFileOpen; }

// Hex keeps the sidecar's line format intact: a name holding '=' or a line break cannot split its
// line. "A=1" is stored as the bytes 41 3D 31.
std::string HexText(const std::wstring& text) {
  std::string utf8 = WideToUtf8(text);
  if (utf8.empty()) return {};
  return BytesToHexString(ByteBuffer(utf8.data(), static_cast<int>(utf8.size()))).GetStringA();
}

// Reverses HexText; an empty value stands for an empty name.
std::wstring TextFromHex(const std::string& hex) {
  if (hex.empty()) return {};
  ByteBuffer bytes = HexStringToBytes(CTriString(hex));
  return Utf8ToWide(
      std::string(reinterpret_cast<const char*>(bytes.GetData()), static_cast<size_t>(bytes.GetLength())));
}

std::string Serialize(const KeyProviderInfo& info) {
  std::ostringstream out;
  out << "container=" << HexText(info.containerName) << "\n"
      << "provider=" << HexText(info.providerName) << "\n"
      << "providerType=" << info.providerType << "\n"
      << "flags=" << info.flags << "\n"
      << "keySpec=" << info.keySpec << "\n";
  return out.str();
}

// Accepts lines in any order. Lines without '=' and unknown keys are skipped, and a missing key
// keeps the default from KeyProviderInfo, such as 1 for providerType. A number that cannot be read
// becomes 0.
KeyProviderInfo Deserialize(const std::string& text) {
  KeyProviderInfo info;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [&] { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (key == "container")
      info.containerName = TextFromHex(value);
    else if (key == "provider")
      info.providerName = TextFromHex(value);
    else if (key == "providerType")
      info.providerType = number();
    else if (key == "flags")
      info.flags = number();
    else if (key == "keySpec")
      info.keySpec = number();
  }
  return info;
}

// Writes through a private temporary file renamed into place, so an entry
// is replaced whole or not at all.
uint32_t WriteFileAtomic(const std::string& folder, const std::string& name, const void* data, size_t n) {
  // The temporary file lies in the same folder because rename cannot cross file systems. Its name
  // never ends in ".der", so FindEntry passes over one left by a crash. mkstemp creates it with
  // mode 0600.
  std::string tmp = folder + ".tmp.XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return LastError();
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal, so it continues from
  // `done` until everything is out.
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  bool ok = done == n && fsync(fd) == 0;
  // Saved now, because close and unlink below may overwrite errno.
  uint32_t err = ok ? 0 : LastError();
  if (close(fd) != 0 && ok) ok = false, err = LastError();
  if (ok && rename(tmp.c_str(), (folder + name).c_str()) != 0) ok = false, err = LastError();
  if (!ok) unlink(tmp.c_str());
  return ok ? rc::kOk : err;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  // Exactly 1 MiB still passes. The check comes before the allocation, so a huge file costs no
  // memory.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxEntryBytes) return false;
  f.seekg(0);
  out->assign(static_cast<size_t>(size), '\0');
  return static_cast<bool>(f.read(out->data(), size));
}

// SHA-1 over the whole encoded certificate, used purely as a file name. The same certificate
// always gets the same name, which is how Add replaces an entry instead of adding a second one.
std::string Thumbprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
  return BytesToHexString(ByteBuffer(md, static_cast<int>(n))).GetStringA();
}

struct Entry {
  // Has no extension; callers append ".der" or ".key".
  std::string base;  // folder + thumbprint
  X509Ptr cert;
};

// First entry whose issuer and serial number match.
bool FindEntry(const X509_NAME* issuer, const ASN1_INTEGER* serial, Entry* found) {
  std::string folder = MyStoreFolder();
  if (folder.empty() || issuer == nullptr || serial == nullptr) return false;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool hit = false;
  while (!hit) {
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    std::string name = e->d_name;
    // At least one character has to precede ".der". Key files, temporary files and the "." entries
    // drop out here.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".der") != 0) continue;
    std::string der;
    if (!ReadFile(folder + name, &der)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A damaged file is skipped, so it cannot hide the entries after it.
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    // Both must agree, as a serial number is unique only within one issuer.
    if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), serial) == 0) {
      found->base = folder + name.substr(0, name.size() - 4);
      found->cert = std::move(cert);
      hit = true;
    }
  }
  closedir(dir);
  return hit;
}

}  // namespace

std::string MyStoreFolder() {
  std::string client = compat::ClientFolder();
  if (client.empty()) return {};
  // Joined without a separator, so the client folder's path has to end in '/'.
  std::string folder = client + "certstore/My";
  if (!compat::MakePrivateFolder(folder)) return {};
  return folder + "/";
}

uint32_t Add(const X509* certificate, const KeyProviderInfo& info) {
  if (certificate == nullptr) return rc::kInvalidParam;
  // A value left by some earlier call would otherwise be reported as the reason when the folder
  // cannot be had.
  errno = 0;
  std::string folder = MyStoreFolder();
  if (folder.empty()) return LastError();
  std::string thumb = Thumbprint(certificate);
  unsigned char* der = nullptr;
  int n = i2d_X509(certificate, &der);
  if (thumb.empty() || n <= 0) {
    ERR_clear_error();
    return rc::kCryptAsn1BadTag;
  }
  std::string derBytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string sidecar = Serialize(info);
  // The key link first: a certificate file never stands without it.
  if (uint32_t r = WriteFileAtomic(folder, thumb + ".key", sidecar.data(), sidecar.size()); r != rc::kOk)
    return r;
  // If this write fails, the new key file stays behind. For a new certificate FindEntry never sees
  // it; for one already stored, the old .der file now goes with the new key link.
  return WriteFileAtomic(folder, thumb + ".der", derBytes.data(), derBytes.size());
}

uint32_t Find(const X509_NAME* issuer, const ASN1_INTEGER* serial, X509Ptr* found, KeyProviderInfo* info) {
  Entry e;
  if (!FindEntry(issuer, serial, &e)) return rc::kCryptNotFound;
  // A missing or unreadable key file is no error: the certificate is still returned, with default
  // key information.
  if (info != nullptr) {
    std::string text;
    *info = ReadFile(e.base + ".key", &text) ? Deserialize(text) : KeyProviderInfo{};
  }
  if (found != nullptr) *found = std::move(e.cert);
  return rc::kOk;
}

uint32_t Remove(const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  Entry e;
  if (!FindEntry(issuer, serial, &e)) return rc::kCryptNotFound;
  errno = 0;
  // Once this file is gone the entry can no longer be found, so a failure to delete the key file
  // afterwards is ignored.
  if (unlink((e.base + ".der").c_str()) != 0) return LastError();
  unlink((e.base + ".key").c_str());
  return rc::kOk;
}

}  // namespace certstore
