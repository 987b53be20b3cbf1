/*
 * Converts bytes to Base64 text and back. Encoding packs each 3-byte group into a 24-bit word and
 * emits four 6-bit alphabet characters, padding a final 1- or 2-byte group with "=". Decoding maps
 * characters back through a 256-entry table built at compile time from the same alphabet.
 */
#include "platform/base64.h"

#include <array>

namespace brindlex {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its 6-bit value, or 0xFF for characters outside the alphabet.
constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  // Every byte starts as invalid, so "=" and any non-alphabet character fail a lookup.
  for (auto& x : v) x = 0xFF;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes give (5+2)/3*4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t w = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 63];
    *o++ = kAlphabet[(w >> 6) & 63];
    *o++ = kAlphabet[w & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t w = uint32_t(bytes[i]) << 16;
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const uint32_t w = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    *o++ = kAlphabet[w >> 18];
    *o++ = kAlphabet[(w >> 12) & 63];
    *o++ = kAlphabet[(w >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Only the last quartet may be padded; an "=" anywhere else fails the table lookup.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padded positions add zero bits, so the shifts below still line up.
    const size_t used = last ? 4 - pad : 4;
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = 0;
      if (k < used) {
        v = kValues[static_cast<uint8_t>(text[i + k])];
        if (v == 0xFF) return std::nullopt;
      }
      w = (w << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (used >= 3) out.push_back(static_cast<uint8_t>(w >> 8));
    if (used == 4) out.push_back(static_cast<uint8_t>(w));
    // Padding must leave no stray bits behind.
    if (used == 2 && (w & 0xFFFF) != 0) return std::nullopt;
    // For example, "QQ==" leaves 0 below the byte and decodes to 0x41, but "QR==" leaves 0x1000
    // and is rejected.
    if (used == 3 && (w & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace brindlex
