#include "platform/text.h"

#include <cstdint>

namespace brindlex {
namespace {

// Decodes one scalar value at s[i]; returns its length, or 0 when the bytes
// there do not start a well-formed sequence. *bad_len receives the length of
// the maximal invalid subpart (at least 1) in that case.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp, size_t* bad_len) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t need;
  uint8_t lower = 0x80, upper = 0xBF;
  uint32_t value;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    value = b & 0x0F;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    value = b & 0x07;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    *bad_len = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k) {
    if (j >= s.size()) {
      *bad_len = j - i;
      return 0;
    }
    const auto c = static_cast<uint8_t>(s[j]);
    if (c < lower || c > upper) {
      *bad_len = j - i;
      return 0;
    }
    value = (value << 6) | (c & 0x3F);
    lower = 0x80;
    upper = 0xBF;
    ++j;
  }
  *cp = value;
  return j - i;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(text, begin, &cp, &bad);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  // From the back: find the last character that is not white space by walking
  // forward once, which keeps multi-byte handling in one place.
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(text, i, &cp, &bad);
    if (len == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(text, i, &cp, &bad);
    i += len ? len : bad;
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(text, i, &cp, &bad);
    i += len ? len : bad;
  }
  return text.substr(0, i);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(bytes, i, &cp, &bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    size_t bad;
    size_t len = decode_at(bytes, i, &cp, &bad);
    if (!len) return false;
    i += len;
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
