/*
 * Decodes UTF-8 one step at a time with next_utf8_scalar. Trimming, counting, prefixing, lossy
 * repair and validation all advance by that step's length, so they agree on where characters and
 * invalid bytes start and end. The other helpers work byte by byte or per code point and keep no
 * state.
 */
#include "platform/text.h"

#include <cstdint>

namespace brindlex {
Utf8Scalar next_utf8_scalar(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  uint32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, fall to the last branch as one
  // invalid byte each.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte's range rejects overlong three-byte forms (E0) and surrogates
    // (ED). Below, it rejects overlong four-byte forms (F0) and values past U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  // Example: E2 82 AC builds cp 0x02, then 0x82, then 0x20AC, with length 3.
  for (size_t k = 1; k <= need; ++k) {
    // A missing or out-of-range byte ends the step with length k, covering the lead plus the
    // continuations accepted so far. The offending byte then starts the next step, so E2 82 41
    // yields an invalid step of length 2 and then the letter A.
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Scalar sc = next_utf8_scalar(text, begin);
    // Invalid bytes stop the trim, so they stay in the result like any visible character.
    if (!sc.ok || !is_white_space(sc.cp)) break;
    begin += sc.len;
  }
  // The end is found walking forward, which keeps multi-byte handling in one place.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const Utf8Scalar sc = next_utf8_scalar(text, i);
    i += sc.len;
    // end is the byte just after the last scalar that is not white space. Text made only of white
    // space leaves end at begin and gives an empty view.
    if (!sc.ok || !is_white_space(sc.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += next_utf8_scalar(text, i).len) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  // An n of zero gives an empty view, and an n past the end gives the whole text.
  for (size_t k = 0; k < n && i < text.size(); ++k) i += next_utf8_scalar(text, i).len;
  return text.substr(0, i);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Without a branch, so that the loop runs 16 bytes at a time (the
  // suggestion index lowers every catalogue id at once).
  for (char& ch : out)
    ch = static_cast<char>(ch + (static_cast<unsigned char>(ch - 'A') < 26 ? 'a' - 'A' : 0));
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Scalar sc = next_utf8_scalar(bytes, i);
    if (sc.ok) {
      out.append(bytes.substr(i, sc.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += sc.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Scalar sc = next_utf8_scalar(bytes, i);
    if (!sc.ok) return false;
    i += sc.len;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace brindlex
