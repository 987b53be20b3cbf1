// Standard Base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /", "=" padding, no line
// breaks), the one codec for every file, texture and image that travels
// inside JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace brindlex {

// Never fails; the output is 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(byte_span(bytes));
}

// Strict decoding: the length must be a multiple of 4, only alphabet
// characters, "=" only as one or two final padding characters, and the bits
// the padding leaves over must be zero. Anything else gives nothing.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace brindlex
