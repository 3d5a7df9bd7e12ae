// Buffers that carried APDUs may hold keys or plain text: they are wiped
// when they go out of scope.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace deka {

class WipeOnExit {
 public:
  template <size_t N>
  explicit WipeOnExit(std::array<uint8_t, N>& a) : array_(a.data()), size_(N) {}
  // The whole capacity, as of the vector's last allocation.
  explicit WipeOnExit(std::vector<uint8_t>& v) : vector_(&v) {}
  ~WipeOnExit() {
    if (vector_ != nullptr)
      OPENSSL_cleanse(vector_->data(), vector_->capacity());
    else
      OPENSSL_cleanse(array_, size_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>* vector_ = nullptr;
  uint8_t* array_ = nullptr;
  size_t size_ = 0;
};

}  // namespace deka
