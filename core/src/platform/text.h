// Text helpers over UTF-8: Unicode white-space trimming, character counting and
// lossy decoding with U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindlex {

// One step of UTF-8 decoding: a well-formed scalar at s[i], or the length of
// the maximal invalid subpart there (which lossy decoding turns into one
// U+FFFD). i must be below s.size().
struct Utf8Scalar {
  uint32_t cp;  // valid only when ok
  size_t len;   // bytes consumed, at least 1
  bool ok;
};
Utf8Scalar next_utf8_scalar(std::string_view s, size_t i);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_ws(std::string_view text);
// Number of Unicode scalar values; an invalid byte counts as one character.
size_t char_count(std::string_view text);
// The first n characters (scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);
// Valid UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// A copy with the ASCII letters A to Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const uint8_t> bytes);

// The bytes of a text, for writers and decoders that take bytes.
inline std::span<const uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Appends the UTF-8 form of a code point (below 0x110000).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace brindlex
