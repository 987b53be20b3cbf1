/*
 * Checks `base64_encode` and `base64_decode` against fixed vectors, against malformed inputs that
 * decoding must refuse, and through round trips of random bytes. Decoding returns an optional that
 * is empty when the input is refused.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace brindlex {
namespace {

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, KnownVectors) {
  // RFC 4648's test vectors, which cover every padding case.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(text_of(*back), plain);
  }
  // Bytes above 0x7F must use the standard alphabet: 0xFF 0xFE 0xFD splits into sextets 63, 63,
  // 59, 61, which gives "//79".
  EXPECT_EQ(base64_encode(std::string_view("\xff\xfe\xfd", 3)), "//79");
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  // Refused inputs: missing or partial padding, padding in front or in the middle, whitespace,
  // nonzero leftover bits ("Zh==", "Zm9="), and the URL-safe letters '-' and '_'.
  for (const char* bad : {"Zg", "Zg=", "Z===", "=Zg=", "Zm9v\n", "Zm 9", "Zh==", "Zm9=", "Zg==Zg==", "Zm-_"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  // Lengths 0 to 199 cover every remainder mod 3, so every padding case is reached. The fixed seed
  // keeps runs repeatable.
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace brindlex
