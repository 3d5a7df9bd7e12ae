#include "wib/wib_codec.h"

namespace wib {

void BitWriter::Put(unsigned code, unsigned width, std::vector<uint8_t>* out) {
  acc_ = (acc_ << width) | code;
  bits_ += width;
  while (bits_ >= 8) {
    bits_ -= 8;
    out->push_back(static_cast<uint8_t>(acc_ >> bits_));
  }
  acc_ &= (1u << bits_) - 1;
}

void BitWriter::Flush(std::vector<uint8_t>* out) {
  if (bits_ > 0) out->push_back(static_cast<uint8_t>(acc_ << (8 - bits_)));
  acc_ = 0;
  bits_ = 0;
}

Encoder::Encoder() { Clear(); }

void Encoder::Clear() {
  for (Slot& s : slots_) s.code = kEmpty;
}

size_t Encoder::FindSlot(unsigned prefix, uint8_t byte) const {
  size_t slot = ((prefix << 8) | byte) % kSlots;
  // At most 3838 of the 4099 slots are ever taken, so an empty one is found.
  while (slots_[slot].code != kEmpty && (slots_[slot].prefix != prefix || slots_[slot].byte != byte))
    slot = (slot + 13) % kSlots;
  return slot;
}

void Encoder::Step(uint8_t b, std::vector<uint8_t>* out) {
  const size_t slot = FindSlot(prefix_, pending_);
  if (slots_[slot].code != kEmpty) {
    prefix_ = slots_[slot].code;
  } else {
    slots_[slot] = Slot{static_cast<uint16_t>(next_), static_cast<uint16_t>(prefix_), pending_};
    bits_.Put(prefix_, width_, out);
    prefix_ = pending_;
    if (++next_ == (1u << width_) && ++width_ > kMaxWidth) {
      Clear();
      next_ = kFirstEntry;
      width_ = kMinWidth;
    }
  }
  pending_ = b;
}

void Encoder::Put(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  for (uint8_t b : in) {
    if (seen_ == 0) {
      prefix_ = b;
      ++seen_;
    } else if (seen_ == 1) {
      pending_ = b;
      ++seen_;
    } else {
      Step(b, out);
    }
  }
}

void Encoder::Finish(std::vector<uint8_t>* out) {
  if (seen_ >= 1) bits_.Put(prefix_, width_, out);
  if (seen_ >= 2) {
    // The decoder counts the last prefix as one more entry before it reads the
    // last code, so that code goes out at the width the decoder then uses.
    unsigned width = width_;
    if (next_ == (1u << width) - 1 && ++width > kMaxWidth) width = kMinWidth;
    bits_.Put(pending_, width, out);
  }
  bits_.Flush(out);
}

Decoder::Decoder(size_t limit, ByteSink* sink) : sink_(sink), limit_(limit) {}

rc::Code Decoder::Take(unsigned code) {
  if (!started_) {
    if (code > 0xFF) return rc::kInvalidData;
    started_ = true;
  } else {
    // After a restart the first code is a byte: the encoder's dictionary is
    // empty then. Refusing anything else keeps every entry's prefix below it.
    if (next_ == kEntries - 1 && code > 0xFF) return rc::kInvalidData;
    if (code == 256 || code == 257 || code > next_) return rc::kInvalidData;
    auto firstOf = [&](unsigned c) { return c <= 0xFF ? static_cast<uint8_t>(c) : first_[c]; };
    // A code not yet known names the string being built: the previous one
    // and its own first byte.
    prefix_[next_] = static_cast<uint16_t>(prev_);
    last_[next_] = code < next_ ? firstOf(code) : firstOf(prev_);
    first_[next_] = firstOf(prev_);
    ++next_;
    if (next_ == (1u << width_) - 1 && ++width_ > kMaxWidth) width_ = kMinWidth;
    if (next_ == kEntries) {
      next_ = kFirstEntry;
      width_ = kMinWidth;
    }
  }
  // The string comes out last byte first.
  size_t n = string_.size();
  unsigned c = code;
  while (c > 0xFF) {
    if (n == 1) return rc::kInvalidData;
    string_[--n] = last_[c];
    c = prefix_[c];
  }
  string_[--n] = static_cast<uint8_t>(c);
  const size_t len = string_.size() - n;
  if (len > limit_ - produced_) return rc::kBufferTooSmall;
  if (!sink_->Write(std::span<const uint8_t>(string_).subspan(n))) return sink_->failure();
  produced_ += len;
  prev_ = code;
  return rc::kOk;
}

rc::Code Decoder::Put(std::span<const uint8_t> in) {
  for (uint8_t b : in) {
    if (failed_ != rc::kOk) break;
    acc_ = (acc_ << 8) | b;
    bits_ += 8;
    while (bits_ >= width_ && failed_ == rc::kOk) {
      bits_ -= width_;
      failed_ = Take((acc_ >> bits_) & ((1u << width_) - 1));
      acc_ &= (1u << bits_) - 1;
    }
  }
  return failed_;
}

rc::Code Decoder::Finish() {
  if (failed_ != rc::kOk) return failed_;
  // Fewer than 8 bits left are the fill; a whole byte more is a cut code.
  if (bits_ >= 8) failed_ = rc::kInvalidData;
  return failed_;
}

std::vector<uint8_t> Encode(std::span<const uint8_t> file) {
  std::vector<uint8_t> out;
  out.reserve(file.size() + file.size() / 2 + 4);
  Encoder e;
  e.Put(file, &out);
  e.Finish(&out);
  return out;
}

namespace {

class VectorSink : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>* out) : out_(out) {}
  bool Write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

rc::Code Decode(std::span<const uint8_t> wib, size_t limit, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  VectorSink sink(&bytes);
  Decoder d(limit, &sink);
  d.Put(wib);
  if (rc::Code r = d.Finish(); r != rc::kOk) return r;
  *out = std::move(bytes);
  return rc::kOk;
}

}  // namespace wib
