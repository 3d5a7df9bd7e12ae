// ByteBuffer: heap bytes with their length, zero-filled on allocation; value
// semantics. Allocation failures throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(int n);
  // A null `p` gives n zero bytes.
  ByteBuffer(const void* p, int n);
  ByteBuffer(std::span<const uint8_t> bytes);
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  unsigned char* GetData() { return data_; }
  const unsigned char* GetData() const { return data_; }
  int GetLength() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  std::span<const uint8_t> Bytes() const { return {data_, static_cast<size_t>(length_)}; }

  // Reallocates to n zero bytes, then copies n bytes from p when p is given.
  void Assign(const void* p, int n);
  void Append(const void* p, int n);
  void Append(const ByteBuffer& other) { Append(other.data_, other.length_); }
  void AppendFill(int value, int count);

  ByteBuffer operator+(const ByteBuffer& other) const;
  ByteBuffer& operator+=(const ByteBuffer& other);
  bool operator==(const ByteBuffer& other) const;
  bool operator!=(const ByteBuffer& other) const { return !(*this == other); }

  void Reverse();
  // Frees the bytes after wiping them.
  void Clear();

 private:
  unsigned char* data_ = nullptr;
  int length_ = 0;
};

// Writes src reversed into dst (dst may equal src). Null pointers give
// 0xE0170005; n = 0 does nothing.
uint32_t ReverseBytes(unsigned char* dst, const unsigned char* src, unsigned n);
