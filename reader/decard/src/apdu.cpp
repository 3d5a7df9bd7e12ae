/*
 * Appends command bytes behind a four-byte header in a fixed buffer and copies answer data out
 * only when its length matches exactly; both buffers are wiped whole on destruction, not just the
 * used part.
 */
#include "apdu.h"

#include <openssl/crypto.h>

#include <cstring>

#include "pell/pell_api.h"

namespace decard {

Command::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
  buf_[0] = cla;
  buf_[1] = ins;
  buf_[2] = p1;
  buf_[3] = p2;
  size_ = 4;
}

Command::~Command() { OPENSSL_cleanse(buf_.data(), buf_.size()); }

bool Command::Put(uint8_t b) { return Put(&b, 1); }

bool Command::Put(const uint8_t* data, size_t n) {
  // size_ never exceeds kCapacity, so this subtraction cannot wrap, while size_ + n could for a
  // huge n.
  if (n > kCapacity - size_) return false;
  if (n > 0) std::memcpy(buf_.data() + size_, data, n);
  size_ += n;
  return true;
}

bool Command::Put16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Put(b, 2);
}

uint32_t CopyAnswerData(const Answer& ans, size_t limit, uint8_t* out) {
  auto data = ans.Data();
  if (data.size() != limit) return PELL_E_BAD_ANSWER;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return 0;
}

Answer::~Answer() { OPENSSL_cleanse(buf.data(), buf.size()); }

}  // namespace decard
