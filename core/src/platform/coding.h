// Little-endian encoding for the program's own binary files. Writers append
// to a growing buffer; the reader is a cursor over a view that checks what is
// left before every read and answers short input with the error its owner
// gave it, so each file format keeps its own message.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace brindlex {

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

class LeReader {
 public:
  // short_input is returned by every read that runs past the end.
  LeReader(std::span<const uint8_t> bytes, CoreError short_input)
      : bytes_(bytes), short_input_(std::move(short_input)) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  // Moves the cursor; a position past the end leaves nothing to read.
  void seek(size_t pos) { pos_ = pos < bytes_.size() ? pos : bytes_.size(); }

  Result<uint8_t> read_u8() {
    if (remaining() < 1) return short_input_;
    return bytes_[pos_++];
  }
  Result<uint16_t> read_u16() { return read_le<uint16_t>(); }
  Result<uint32_t> read_u32() { return read_le<uint32_t>(); }
  Result<uint64_t> read_u64() { return read_le<uint64_t>(); }
  Result<int32_t> read_i32() {
    BX_ASSIGN_OR_RETURN(uint32_t v, read_u32());
    return static_cast<int32_t>(v);
  }
  Result<double> read_f64() {
    BX_ASSIGN_OR_RETURN(uint64_t v, read_u64());
    return std::bit_cast<double>(v);
  }
  // n bytes as a view into the input.
  Result<std::span<const uint8_t>> read_bytes(size_t n) {
    if (remaining() < n) return short_input_;
    auto view = bytes_.subspan(pos_, n);
    pos_ += n;
    return view;
  }
  // A string with an unsigned 16-bit length in front, as raw bytes.
  Result<std::string_view> read_str16() {
    BX_ASSIGN_OR_RETURN(uint16_t len, read_u16());
    BX_ASSIGN_OR_RETURN(auto view, read_bytes(len));
    return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
  }

 private:
  template <class T>
  Result<T> read_le() {
    if (remaining() < sizeof(T)) return short_input_;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = T(v | (T(bytes_[pos_ + i]) << (8 * i)));
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  CoreError short_input_;
};

}  // namespace brindlex
