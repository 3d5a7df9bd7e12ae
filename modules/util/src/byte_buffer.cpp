/*
 * Holds a length-counted byte block on the C heap that is wiped with OPENSSL_cleanse before it is
 * freed. Blocks come from ZeroAlloc, so bytes that no source fills read as zero, and Clear is the
 * shared way out for the destructor, assignment and Append. An empty buffer is a null pointer with
 * length 0, and data_ and length_ change together to keep that true. ReverseBytes works on plain
 * memory and reports result codes instead.
 */
#include "util/byte_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/result_codes.h"

namespace {

unsigned char* ZeroAlloc(int n) {
  if (n <= 0) return nullptr;
  auto* p = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n), 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Grows keeping the old bytes; the new tail is zeroed.
unsigned char* Grow(unsigned char* old, int oldLen, int newLen) {
  // A realloc could move the block and release the old one unwiped, so the copy, the wipe and the
  // free are done here one after another.
  unsigned char* p = ZeroAlloc(newLen);
  if (old != nullptr) {
    std::memcpy(p, old, static_cast<size_t>(oldLen));
    OPENSSL_cleanse(old, static_cast<size_t>(oldLen));
    std::free(old);
  }
  return p;
}

}  // namespace

ByteBuffer::ByteBuffer(int n) : data_(ZeroAlloc(n)), length_(n > 0 ? n : 0) {}

// A null p keeps the zeros from ZeroAlloc: (nullptr, 4) gives four zero bytes.
ByteBuffer::ByteBuffer(const void* p, int n) : ByteBuffer(n) {
  if (p != nullptr && length_ > 0) std::memcpy(data_, p, static_cast<size_t>(length_));
}

ByteBuffer::ByteBuffer(std::span<const uint8_t> bytes)
    : ByteBuffer(bytes.data(), static_cast<int>(bytes.size())) {}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.data_, other.length_) {}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), length_(other.length_) {
  // Without this both objects would free the same block.
  other.data_ = nullptr;
  other.length_ = 0;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) Assign(other.data_, other.length_);
  return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { Clear(); }

void ByteBuffer::Assign(const void* p, int n) {
  // The new block is filled before Clear, so p may point into this buffer, and a failed allocation
  // leaves the old contents in place.
  unsigned char* fresh = ZeroAlloc(n);
  if (p != nullptr && n > 0) std::memcpy(fresh, p, static_cast<size_t>(n));
  Clear();
  data_ = fresh;
  length_ = n > 0 ? n : 0;
}

void ByteBuffer::Append(const void* p, int n) {
  if (n <= 0) return;
  // Subtracting on this side keeps the test itself from overflowing int; the sum length_ + n is
  // formed only once it fits.
  if (n > 0x7FFFFFFF - length_) throw std::bad_alloc();
  // p may point into this buffer: Grow keeps the old block until the copy is made.
  unsigned char* fresh = ZeroAlloc(length_ + n);
  if (length_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(length_));
  if (p != nullptr) std::memcpy(fresh + length_, p, static_cast<size_t>(n));
  // Clear sets length_ to 0, so the old length is saved across it.
  int keep = length_;
  Clear();
  data_ = fresh;
  length_ = keep;
  length_ += n;
}

void ByteBuffer::AppendFill(int value, int count) {
  if (count <= 0) return;
  if (count > 0x7FFFFFFF - length_) throw std::bad_alloc();
  data_ = Grow(data_, length_, length_ + count);
  std::memset(data_ + length_, value, static_cast<size_t>(count));
  length_ += count;
}

ByteBuffer ByteBuffer::operator+(const ByteBuffer& other) const {
  ByteBuffer out(*this);
  out.Append(other.data_, other.length_);
  return out;
}

ByteBuffer& ByteBuffer::operator+=(const ByteBuffer& other) {
  Append(other.data_, other.length_);
  return *this;
}

bool ByteBuffer::operator==(const ByteBuffer& other) const {
  return length_ == other.length_ &&
         (length_ == 0 || std::memcmp(data_, other.data_, static_cast<size_t>(length_)) == 0);
}

void ByteBuffer::Reverse() {
  if (length_ > 1) std::reverse(data_, data_ + length_);
}

void ByteBuffer::Clear() {
  if (data_ != nullptr) {
    // Buffers carry keys and decrypted seal data.
    OPENSSL_cleanse(data_, static_cast<size_t>(length_));
    std::free(data_);
  }
  data_ = nullptr;
  length_ = 0;
}

uint32_t ReverseBytes(unsigned char* dst, const unsigned char* src, unsigned n) {
  if (dst == nullptr || src == nullptr) return rc::kInvalidParam;
  if (n == 0) return rc::kOk;
  if (dst == src) {
    std::reverse(dst, dst + n);
    return rc::kOk;
  }
  std::vector<unsigned char> tmp(src, src + n);  // src and dst may overlap
  std::reverse_copy(tmp.begin(), tmp.end(), dst);
  // The copy would otherwise leave the source bytes on the heap when the vector frees it.
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return rc::kOk;
}
