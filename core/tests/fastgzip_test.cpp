/*
 * Checks the whole-buffer gzip encoder and decoder and the streaming GzipSink. Their output starts
 * with one fixed ten-byte header and decodes through the general gzip_decompress. The whole
 * decoder must refuse bad checksums, truncated data, output past its limit and a false trailer
 * length.
 */
#include "platform/fastgzip.h"

#include <gtest/gtest.h>

#include "platform/gzip.h"

namespace brindlex {
namespace {

// Deterministic input from a linear congruential step; each byte is (x >> 16) % 50, so every value
// lies in 0..49 and the data compresses well.
std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t((x >> 16) % 50);
  }
  return v;
}

TEST(FastGzip, WholeMemberRoundTripsWithThePlainHeader) {
  auto data = sample(100000);
  auto gz = gzip_whole(data);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(std::vector<uint8_t>(gz->begin(), gz->begin() + 10),
            (std::vector<uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
  // Both our decoders read it; trailing bytes after the member are ignored.
  EXPECT_EQ(*gzip_decompress(*gz), data);
  auto with_tail = *gz;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  EXPECT_EQ(*gunzip_whole(with_tail), data);
  // Even empty input yields a member that decodes back to an empty buffer.
  EXPECT_TRUE(gunzip_whole(*gzip_whole({}))->empty());
}

TEST(FastGzip, WholeDecoderRefusesCorruptAndOversizedData) {
  auto data = sample(50000);
  auto gz = *gzip_whole(data);
  auto bad = gz;
  bad[bad.size() - 6] ^= 0xff;  // checksum
  EXPECT_FALSE(gunzip_whole(bad).ok());
  auto cut = gz;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(gunzip_whole(cut).ok());
  // 50000 inflated bytes against a limit of 1000 must fail with exactly this message.
  EXPECT_EQ(gunzip_whole(gz, 1000).error(), "gzip data inflates to more than 1000 bytes");
  // A trailer claiming 4 GiB on a small member is only a hint.
  auto liar = gz;
  for (size_t i = liar.size() - 4; i < liar.size(); ++i) liar[i] = 0xff;
  EXPECT_FALSE(gunzip_whole(liar).ok());  // the length check fails, but nothing huge was made
}

TEST(FastGzip, SinkGivesOneMemberWholeOrStreaming) {
  auto data = sample(300000);
  for (size_t limit : {size_t(1) << 30, size_t(1000)}) {
    GzipSink sink(limit);
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min<size_t>(7777, data.size() - at);
      // Chunks are 7777 bytes, an odd count, so offsets alternate between even and odd and the
      // bulk put and per-byte paths take turns on successive chunks.
      if (at % 2 == 0) {
        sink.put(data.data() + at, n);
      } else {
        for (size_t i = 0; i < n; ++i) sink.byte(data[at + i]);
      }
      at += n;
    }
    auto gz = sink.finish();
    ASSERT_TRUE(gz.ok()) << gz.error();
    EXPECT_EQ(std::vector<uint8_t>(gz->begin(), gz->begin() + 10),
              (std::vector<uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
    // Both limits, one far below the 300000 input bytes, must still give the same header and a
    // member that decodes to the input.
    EXPECT_EQ(*gzip_decompress(*gz), data) << limit;
  }
}

}  // namespace
}  // namespace brindlex
