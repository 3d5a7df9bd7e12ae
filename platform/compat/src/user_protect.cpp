/*
 * Encrypts and decrypts data with AES-256-GCM under a random key kept in a file in the client
 * folder. Both directions fetch the key through GetKey, but only ProtectForUser lets it create
 * one. A blob is the magic, the nonce, the ciphertext and the tag in that order, and the magic is
 * authenticated along with the text. Failures come back as an empty optional.
 */
#include "compat/user_protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "compat/client_folder.h"
#include "compat/fd_io.h"

namespace compat {
namespace {

// The three parts around the ciphertext add 4 + 12 + 16 bytes, so 10 bytes of text make a blob of
// 42.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr uint8_t kMagic[4] = {'Z', 'C', 'P', '1'};

// Wiped on every exit.
struct Key {
  std::array<uint8_t, kKeyLen> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A key file is taken only when it is ours, private and of the right size.
bool LoadKey(const std::string& path, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file checked is the file read. Mode
  // 0600 passes and 0640 fails.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeyLen) && ReadFully(fd, key->bytes.data(), kKeyLen);
  close(fd);
  return ok;
}

// Writes a fresh key under a temporary name and links it into place, so a
// concurrent reader never sees half a key and the first writer wins.
bool CreateKey(const std::string& folder, const std::string& path, Key* key) {
  if (RAND_bytes(key->bytes.data(), kKeyLen) != 1) return false;
  std::string tmp = folder + ".protect.key.XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteFully(fd, key->bytes.data(), kKeyLen) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link fails when the name exists, where rename would replace a key that earlier blobs still
  // need.
  bool linked = ok && link(tmpl.data(), path.c_str()) == 0;
  // Saved first because unlink may change errno.
  int linkErr = errno;
  unlink(tmpl.data());
  if (linked) return true;
  // Whoever loses the race loads the winner's key over its own random bytes, so both end up with
  // the same one.
  return ok && linkErr == EEXIST && LoadKey(path, key);
}

bool GetKey(bool create, Key* key) {
  std::string folder = ClientFolder();
  if (folder.empty()) return false;
  std::string path = UserKeyPath(folder);
  struct stat st {};
  // Only a missing file leads to a new key. One that exists but fails the checks of LoadKey is an
  // error and stays in place. lstat also sees a dangling link as existing.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return create && CreateKey(folder, path, key);
  return LoadKey(path, key);
}

}  // namespace

std::string UserKeyPath(const std::string& folder) { return folder + "protect.key"; }

std::optional<std::vector<uint8_t>> ProtectForUser(std::span<const uint8_t> plain) {
  // EVP takes lengths as int.
  if (plain.size() > 0x7FFFFF00) return std::nullopt;
  Key key;
  if (!GetKey(true, &key)) return std::nullopt;
  std::vector<uint8_t> out(sizeof kMagic + kNonceLen + plain.size() + kTagLen);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  uint8_t* nonce = out.data() + sizeof kMagic;
  uint8_t* ct = nonce + kNonceLen;
  // GCM needs a fresh nonce for each message under one key, so equal texts give different blobs.
  if (RAND_bytes(nonce, kNonceLen) != 1) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The update with a null output feeds the magic in as additional data. GCM adds no padding, so
  // the ciphertext is as long as the text and the tag follows directly.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> UnprotectForUser(std::span<const uint8_t> blob) {
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen || blob.size() > 0x7FFFFF00 ||
      std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  Key key;
  if (!GetKey(false, &key)) return std::nullopt;
  const uint8_t* nonce = blob.data() + sizeof kMagic;
  const uint8_t* ct = nonce + kNonceLen;
  // Cannot wrap, given the size check above. A blob of 32 bytes gives 0, and so a present but
  // empty result.
  size_t ctLen = blob.size() - sizeof kMagic - kNonceLen - kTagLen;
  std::vector<uint8_t> tag(ct + ctLen, ct + ctLen + kTagLen);
  std::vector<uint8_t> out(ctLen);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  // The tag is compared in the final step, so until then `out` holds unverified text; it is wiped,
  // not returned.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace compat
