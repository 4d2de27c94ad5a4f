#pragma once
// Reads a fuzz input front to back; past its end every read gives zeros, so a body never
// needs to check what is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm412c_fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
  }
  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  // Exactly n bytes, zeros past the end: a length read from the input is taken as stated.
  // The buffer is exactly that long, so a read past it is a heap overflow the address
  // sanitizer sees.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    const std::size_t take = std::min(n, size_ - pos_);
    std::vector<std::uint8_t> out(n, 0);
    std::copy(data_ + pos_, data_ + pos_ + take, out.begin());
    pos_ += take;
    return out;
  }
  std::vector<std::uint8_t> rest() { return bytes(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace qm412c_fuzz
