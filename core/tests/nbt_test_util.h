// Builds NBT byte streams by hand for tests of the readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brindlex::testing {

class NbtBytes {
 public:
  std::vector<uint8_t> bytes;

  NbtBytes& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  NbtBytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  NbtBytes& i32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return u16(static_cast<uint16_t>(u >> 16)).u16(static_cast<uint16_t>(u));
  }
  NbtBytes& i64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    return i32(static_cast<int32_t>(u >> 32)).i32(static_cast<int32_t>(u));
  }
  NbtBytes& str(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // A named entry's tag and name; the payload follows.
  NbtBytes& named(uint8_t tag, std::string_view name) { return u8(tag).str(name); }
  // A list header: element tag and count.
  NbtBytes& list(uint8_t elem, int32_t count) { return u8(elem).i32(count); }
  NbtBytes& fill(size_t n, uint8_t v = 0) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  NbtBytes& root(std::string_view name = "") { return u8(10).str(name); }
  NbtBytes& end() { return u8(0); }
};

}  // namespace brindlex::testing
