// Text helpers over UTF-8: Unicode white-space trimming, character counting and
// lossy decoding with U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_ws(std::string_view text);
// Number of Unicode scalar values; an invalid byte counts as one character.
size_t char_count(std::string_view text);
// The first n characters (scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);
// Valid UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of a code point (below 0x110000).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace brindlex
