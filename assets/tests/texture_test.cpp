/*
 * Tests the PNG decoding and texture sampling behind the appearance data. decode_png_rgba turns
 * any PNG into 8-bit RGBA or fails with one of two displayed errors, invalid or too large, and the
 * size limits are judged from the header. sample_texture decodes an image and reduces it to an
 * alpha-weighted mean, a dominant bucket colour and transparency flags, sampling only the first
 * frame of a vertical strip and applying an optional tint. Valid images come from png_encode_rgba
 * or libspng, while PngBuilder writes chunks by hand, including broken and hostile ones; oklab is
 * checked against precomputed values.
 */
#include "texture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/png.h"
#include "png_builder.h"

namespace brindlex::appearance {
namespace {

using testing::PngBuilder;

// The two displayed error texts that the decode tests compare against.
constexpr std::string_view kInvalid = "png is not a valid image";
constexpr std::string_view kTooLarge = "image is too large";

struct Px {
  uint8_t r, g, b, a;
};

// Pixels are given row by row from the top; a failed encode is noted and gives an empty vector,
// which then decodes as invalid.
std::vector<uint8_t> rgba_png(uint32_t w, uint32_t h, const std::vector<Px>& pixels) {
  std::vector<uint8_t> raw;
  for (const Px& p : pixels) raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
  auto png = png_encode_rgba(w, h, raw);
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : std::vector<uint8_t>{};
}

// A w x h image of one colour, with the first `n` pixels replaced.
std::vector<uint8_t> filled_png(uint32_t w, uint32_t h, Px fill, size_t n = 0, Px first = {}) {
  // size_t{w} widens before multiplying so w * h cannot wrap in 32 bits; n must not exceed w * h.
  std::vector<Px> pixels(size_t{w} * h, fill);
  for (size_t i = 0; i < n; ++i) pixels[i] = first;
  return rgba_png(w, h, pixels);
}

// Makes a decode comparable as a string: the error's display text, or "(decoded)" on success.
std::string decode_error(const std::vector<uint8_t>& png) {
  auto r = decode_png_rgba(png);
  return r.ok() ? "(decoded)" : r.error().display();
}

// Decoded RGBA bytes, or an empty vector after a noted failure.
std::vector<uint8_t> pixels_of(const std::vector<uint8_t>& png) {
  auto r = decode_png_rgba(png);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r->rgba : std::vector<uint8_t>{};
}

// An 8-bit RGBA image of one grey value, every row unfiltered.
std::vector<uint8_t> big_png(uint32_t w, uint32_t h, uint8_t value = 0x80) {
  // For 8192 x 244 the rows hold 8192 * 244 * 4 = 7995392 bytes before the per-row filter bytes.
  std::string rows(size_t{w} * h * 4, char(value));
  return PngBuilder().ihdr(w, h, 8, 6).idat(PngBuilder::unfiltered(rows, size_t{w} * 4)).iend().bytes();
}

// Every malformed input, from empty bytes through bad checksums, truncation and bad header fields
// to missing chunks, must give the invalid error and no partial image; the good image shows the
// failures come from each fault and not from the helpers.
TEST(DecodePng, RefusesWhatIsNotAnImage) {
  const std::vector<uint8_t> good = filled_png(4, 4, {10, 20, 30, 255});
  // A fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(2000);
  for (auto& b : noise) b = uint8_t(rng());
  std::vector<uint8_t> signature_then_noise = good;
  signature_then_noise.resize(8);
  signature_then_noise.insert(signature_then_noise.end(), noise.begin(), noise.end());
  // Four scanlines of one filter byte and 16 pixel bytes, 68 bytes in all; row.substr(0, 17) below
  // is exactly one of them.
  const std::string row = PngBuilder::unfiltered(std::string(4 * 4 * 4, '\x40'), 16);

  struct Case {
    const char* what;
    std::vector<uint8_t> png;
  };
  // The last case puts a two-byte PLTE, which cannot hold whole palette entries, after an
  // oversized header: a malformed chunk ahead of the image data gives invalid, not too large.
  const Case cases[] = {
      {"empty", {}},
      {"random bytes", noise},
      {"the signature, then random bytes", signature_then_noise},
      {"the signature alone", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"cut inside the image data", std::vector<uint8_t>(good.begin(), good.end() - 20)},
      {"a spoiled header checksum", PngBuilder().chunk("IHDR", std::string(13, '\x01'), 1).bytes()},
      {"a spoiled image data checksum",
       PngBuilder().ihdr(4, 4, 8, 6).chunk("IDAT", PngBuilder::deflate(row), 1).iend().bytes()},
      {"image data that is not deflate",
       PngBuilder().ihdr(4, 4, 8, 6).chunk("IDAT", "not deflate").iend().bytes()},
      {"too few scanlines", PngBuilder().ihdr(4, 4, 8, 6).idat(row.substr(0, 17)).iend().bytes()},
      {"an unknown filter type",
       PngBuilder().ihdr(1, 1, 8, 6).idat(std::string("\x07\1\2\3\4", 5)).iend().bytes()},
      {"no header", PngBuilder().idat(row).iend().bytes()},
      {"no end chunk", PngBuilder().ihdr(4, 4, 8, 6).idat(row).bytes()},
      {"a header and nothing after it", PngBuilder().ihdr(4, 4, 8, 6).bytes()},
      {"width 0", PngBuilder().ihdr(0, 4, 8, 6).idat(row).iend().bytes()},
      {"RGB at 3 bits", PngBuilder().ihdr(4, 4, 3, 2).idat(row).iend().bytes()},
      {"an unknown colour type", PngBuilder().ihdr(4, 4, 8, 5).idat(row).iend().bytes()},
      {"palette without PLTE", PngBuilder().ihdr(1, 1, 8, 3).idat(std::string(2, '\0')).iend().bytes()},
      {"a broken chunk after an oversized header",
       PngBuilder().ihdr(100000, 100000, 8, 6).chunk("PLTE", "ab").iend().bytes()},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.png), kInvalid) << c.what;
  EXPECT_EQ(decode_error(good), "(decoded)");
}

// The cases bracket both limits: a side of 8193 fails by itself, 8192 x 245 = 2007040 and 1415 x
// 1415 = 2002225 pixels fail on their count, while 8192 x 244 here and 1414 x 1414 = 1999396 below
// decode.
TEST(DecodePng, SizeLimitsComeFromTheHeader) {
  // The limits are decided before the image data is looked at: a header
  // over them fails as too large whatever image data follows it.
  for (auto [w, h] :
       {std::pair{8193u, 1u}, {1u, 8193u}, {8192u, 245u}, {245u, 8192u}, {1415u, 1415u}, {100000u, 100000u}})
    EXPECT_EQ(decode_error(PngBuilder().ihdr(w, h, 8, 6).idat("junk").iend().bytes()), kTooLarge)
        << w << "x" << h;
  // Just inside the limits: 8192 x 244 = 1998848 pixels.
  auto wide = decode_png_rgba(big_png(8192, 244));
  // Stops on failure so that the width, height and size checks never read an error result.
  ASSERT_TRUE(wide.ok()) << wide.error().display();
  EXPECT_EQ(wide->width, 8192u);
  EXPECT_EQ(wide->height, 244u);
  EXPECT_EQ(wide->rgba.size(), size_t{8192} * 244 * 4);
  // The last byte shows the final row was decoded to its end, not just that the buffer was sized.
  EXPECT_EQ(wide->rgba.back(), 0x80);
  // One row more than the passing image fails even though its image data is valid.
  EXPECT_EQ(decode_error(big_png(8192, 245)), kTooLarge);
}

// Each case is a tiny hand-filtered image: low bit depths scale to 0..255, tRNS marks one colour
// key or gives palette alphas, and 16-bit channels keep their high byte.
TEST(DecodePng, ExpandsEveryColourTypeToRgba) {
  struct Case {
    const char* what;
    std::vector<uint8_t> png;
    std::vector<uint8_t> rgba;
  };
  const std::string plte("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9);
  // Worked: 1-bit byte 0xa0 holds bits 1,0,1, giving 255,0,255; 2-bit byte 0x70 holds 01 and 11,
  // giving 85 and 255; palette byte 0x18 holds indices 0,1,2, the first two taking alphas 0x40 and
  // 0 from the two-entry tRNS and the third staying opaque. Adam7 at 2 x 2 sends pixel (0,0) in
  // pass 1, (1,0) in pass 6 and the second row in pass 7, each with its own filter byte.
  const Case cases[] = {
      {"1-bit grey",
       PngBuilder().ihdr(3, 1, 1, 0).idat(std::string("\0\xa0", 2)).iend().bytes(),
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"2-bit grey",
       PngBuilder().ihdr(2, 1, 2, 0).idat(std::string("\0\x70", 2)).iend().bytes(),
       {85, 85, 85, 255, 255, 255, 255, 255}},
      {"8-bit grey with tRNS",
       PngBuilder()
           .ihdr(2, 1, 8, 0)
           .chunk("tRNS", std::string("\0\x07", 2))
           .idat(std::string("\0\x07\x08", 3))
           .iend()
           .bytes(),
       {7, 7, 7, 0, 8, 8, 8, 255}},
      {"grey with alpha",
       PngBuilder().ihdr(1, 1, 8, 4).idat(std::string("\0\x30\x90", 3)).iend().bytes(),
       {0x30, 0x30, 0x30, 0x90}},
      {"RGB",
       PngBuilder().ihdr(1, 1, 8, 2).idat(std::string("\0\x01\x02\x03", 4)).iend().bytes(),
       {1, 2, 3, 255}},
      {"RGB with tRNS",
       PngBuilder()
           .ihdr(2, 1, 8, 2)
           .chunk("tRNS", std::string("\0\1\0\2\0\3", 6))
           .idat(std::string("\0\1\2\3\1\2\4", 7))
           .iend()
           .bytes(),
       {1, 2, 3, 0, 1, 2, 4, 255}},
      {"16-bit RGB keeps the high byte",
       PngBuilder().ihdr(1, 1, 16, 2).idat(std::string("\0\x12\xff\x34\x80\xff\xff", 7)).iend().bytes(),
       {0x12, 0x34, 0xff, 255}},
      {"16-bit grey with alpha",
       PngBuilder().ihdr(1, 1, 16, 4).idat(std::string("\0\xab\xcd\x01\x02", 5)).iend().bytes(),
       {0xab, 0xab, 0xab, 0x01}},
      {"2-bit palette with a shorter tRNS",
       PngBuilder()
           .ihdr(3, 1, 2, 3)
           .chunk("PLTE", plte)
           .chunk("tRNS", std::string("\x40\x00", 2))
           .idat(std::string("\0\x18", 2))
           .iend()
           .bytes(),
       {255, 0, 0, 0x40, 0, 255, 0, 0, 0, 0, 255, 255}},
      {"Adam7 interlaced",
       PngBuilder()
           .ihdr(2, 2, 8, 2, 1)
           .idat(std::string("\0\1\1\1"
                             "\0\2\2\2"
                             "\0\3\3\3\4\4\4",
                             15))
           .iend()
           .bytes(),
       {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}},
      {"gamma and a colour profile are not applied",
       PngBuilder()
           .ihdr(1, 1, 8, 2)
           .chunk("gAMA", std::string("\0\0\x27\x10", 4))
           .chunk("iCCP", std::string("p\0\0", 3) + PngBuilder::deflate("not really a profile"))
           .idat(std::string("\0\x80\x40\x20", 4))
           .iend()
           .bytes(),
       {0x80, 0x40, 0x20, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(pixels_of(c.png), c.rgba) << c.what;
}

// Text and profile chunks may inflate to far more than they hold. Their
// expansion is bounded, so such a file costs neither the memory nor the time
// its text claims; the image itself still decodes.
TEST(DecodePng, DecompressionBombsInAncillaryChunksAreBounded) {
  // 16 << 20 bytes is 16 MiB of one letter, which level 9 deflate packs into a chunk tiny by
  // comparison.
  const std::string huge(16 << 20, 'a');
  const std::string bomb = PngBuilder::deflate(huge, 9);
  const std::string pixel("\0\x11\x22\x33\xff", 5);
  // Each payload is a keyword and its header before the bomb: zTXt and iCCP take a null and
  // compression method 0, and iTXt takes a null, compression flag 1, method 0 and empty language
  // and translated keyword.
  for (const auto& [type, payload] :
       {std::pair<std::string, std::string>{"zTXt", std::string("k\0\0", 3) + bomb},
        {"iTXt", std::string("k\0\1\0\0\0", 6) + bomb},
        {"iCCP", std::string("p\0\0", 3) + bomb}}) {
    auto png = PngBuilder().ihdr(1, 1, 8, 6).chunk(type, payload).idat(pixel).iend().bytes();
    auto r = decode_png_rgba(png);
    // Skipping the chunk and refusing the file both pass; a wrong pixel or any other error fails.
    if (r.ok())
      EXPECT_EQ(r->rgba, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xff})) << type;
    else
      EXPECT_EQ(r.error().display(), kInvalid) << type;
  }
}

// The widest image at the most bytes per pixel, interlaced, needs the most
// decoder memory a valid image within the limits can: it fits the budget.
TEST(DecodePng, TheLargestImagesFitTheDecoderBudget) {
  // 16-bit RGBA is 8 bytes a pixel, so samples holds 8192 * 244 * 8 = 15990784 bytes; the (i >>
  // 13) term changes every 8192 bytes, so the pattern does not simply repeat every 256 bytes, and
  // misplaced interlace passes show as wrong bytes.
  const uint32_t w = 8192, h = 244;
  std::vector<uint8_t> samples(size_t{w} * h * 8);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7 + (i >> 13));
  // The encoder context is freed on every exit, the ASSERT returns included.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 16;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = SPNG_INTERLACE_ADAM7;
  ASSERT_EQ(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), 0);
  // No filtering and compression level 1 only shorten encoding; the decoder still inflates the
  // whole stream and de-interlaces all seven passes.
  ASSERT_EQ(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE), 0);
  ASSERT_EQ(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1), 0);
  ASSERT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  ASSERT_EQ(spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
            0);
  size_t len = 0;
  int error = 0;
  // The buffer libspng returns here is the caller's to free, hence std::free as the deleter.
  std::unique_ptr<uint8_t, decltype(&std::free)> png(
      static_cast<uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &error)), &std::free);
  ASSERT_TRUE(png);
  auto image = decode_png_rgba(std::span<const uint8_t>(png.get(), len));
  ASSERT_TRUE(image.ok()) << image.error().display();
  // The encoder took 16-bit samples in host byte order; each channel keeps
  // its high byte.
  const size_t high = std::endian::native == std::endian::little ? 1 : 0;
  size_t wrong = 0;
  // Output channel i comes from sample i, whose bytes are at 2i and 2i + 1; mismatches are counted
  // so a failure reports one number.
  for (size_t i = 0; i < size_t{w} * h * 4; ++i) wrong += image->rgba[i] != samples[i * 2 + high];
  EXPECT_EQ(wrong, 0u);
}

// png_decode_rgba takes explicit limits: with the same first two, a third of 1 << 20 decodes this
// 16 x 16 image while 4096 fails, and the failure is the plain Invalid code.
TEST(DecodePng, TheDecoderStaysInsideItsMemoryBudget) {
  const std::vector<uint8_t> png = filled_png(16, 16, {1, 2, 3, 255});
  auto roomy = png_decode_rgba(png, PngLimits{16, 256, 1 << 20});
  ASSERT_TRUE(roomy.ok());
  EXPECT_EQ(roomy->rgba.size(), 16u * 16 * 4);
  // Inflating alone needs more than this: the decode fails instead of
  // allocating past the budget.
  auto tight = png_decode_rgba(png, PngLimits{16, 256, 4096});
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error(), PngDecodeError::Invalid);
}

// A failed sample is noted and gives a default Sample; tint multiplies the colours and animated
// asks for the flag.
Sample sample_of(const std::vector<uint8_t>& png, std::optional<Rgb> tint = std::nullopt,
                 bool animated = false) {
  auto s = sample_texture(png, tint, animated);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Sample{});
}

// 16 x 64 is four 16 x 16 frames; only the top 256 pixels are sampled, so the blue below them
// leaves the mean red, and being such a strip sets animated.
TEST(SampleTexture, VerticalStripsAreSampledOnTheirFirstFrame) {
  // 16 x 64: four frames, the first red, the rest blue.
  std::vector<Px> strip(16 * 64, Px{0, 0, 255, 255});
  for (size_t i = 0; i < 16 * 16; ++i) strip[i] = {255, 0, 0, 255};
  Sample s = sample_of(rgba_png(16, 64, strip));
  EXPECT_EQ(s.mean, (Rgb{255, 0, 0}));
  EXPECT_TRUE(s.animated);

  // 16 x 40 is no strip of square frames: sampled whole, animated only when said.
  std::vector<Px> tall(16 * 40, Px{0, 0, 255, 255});
  for (size_t i = 0; i < 16 * 20; ++i) tall[i] = {255, 0, 0, 255};
  const auto tall_png = rgba_png(16, 40, tall);
  // Sampled whole, 320 red and 320 blue pixels give 255 * 320 / 640 = 127.5, rounded down to 127
  // in red and in blue.
  EXPECT_EQ(sample_of(tall_png).mean, (Rgb{127, 0, 127}));
  EXPECT_FALSE(sample_of(tall_png).animated);
  EXPECT_TRUE(sample_of(tall_png, std::nullopt, true).animated);
  // Wider than tall is never a strip.
  EXPECT_FALSE(sample_of(filled_png(64, 16, {1, 1, 1, 255})).animated);
}

// A flag tips once 20 * n passes the 256 pixels; alpha 0 counts towards transparent, alpha 1 to
// 249 towards translucent, and 250 or more as opaque.
TEST(SampleTexture, TransparencyCountsAgainstATwentieth) {
  const Px opaque{100, 100, 100, 255};
  struct Case {
    size_t n;  // of 256 pixels
    Px px;
    bool transparent, translucent;
  };
  const Case cases[] = {
      {12, {0, 0, 0, 0}, false, false},  // 240 <= 256
      {13, {0, 0, 0, 0}, true, false},   // 260 > 256
      {12, {9, 9, 9, 249}, false, false}, {13, {9, 9, 9, 249}, false, true},
      {13, {9, 9, 9, 250}, false, false},  // 250 counts as opaque
      {13, {9, 9, 9, 1}, false, true},
  };
  for (const Case& c : cases) {
    Sample s = sample_of(filled_png(16, 16, opaque, c.n, c.px));
    EXPECT_EQ(s.transparent, c.transparent) << c.n << " alpha " << int(c.px.a);
    EXPECT_EQ(s.translucent, c.translucent) << c.n << " alpha " << int(c.px.a);
  }
}

TEST(SampleTexture, MeanIsAlphaWeightedAndTinted) {
  Sample s = sample_of(rgba_png(2, 1, {{255, 0, 0, 255}, {0, 0, 255, 85}}));
  EXPECT_EQ(s.mean, (Rgb{191, 0, 63}));  // 255*255/340, 255*85/340, rounded down

  // A tint multiplies each channel first: c * t / 255, rounded down.
  Sample tinted = sample_of(filled_png(2, 2, {200, 100, 50, 255}), Rgb{145, 189, 89});
  // 200 * 145 / 255 = 113.7, 100 * 189 / 255 = 74.1 and 50 * 89 / 255 = 17.5 round down to 113, 74
  // and 17, and the dominant colour is taken from the tinted pixels too.
  EXPECT_EQ(tinted.mean, (Rgb{113, 74, 17}));
  EXPECT_EQ(tinted.dominant, (Rgb{113, 74, 17}));
}

TEST(SampleTexture, DominantIsTheFullestBucketTheLargerKeyWinningATie) {
  // Buckets by the top four bits: (0x10, 0x10, 0x10) and (0x1f, 0x10, 0x10)
  // share one; (0x20, 0, 0) is another with the same count of two.
  Sample s = sample_of(rgba_png(
      4, 1, {{0x10, 0x10, 0x10, 255}, {0x1f, 0x10, 0x11, 255}, {0x20, 0, 0, 255}, {0x21, 0, 1, 255}}));
  EXPECT_EQ(s.dominant, (Rgb{0x20, 0, 0}));  // key 0x200 beats 0x111; mean of the bucket rounded down
  Sample three =
      sample_of(rgba_png(3, 1, {{0x10, 0x10, 0x10, 255}, {0x1f, 0x10, 0x11, 255}, {0x20, 0, 0, 255}}));
  // Bucket 0x111 has two pixels against one: (0x10 + 0x1f) / 2 = 0x17 and (0x10 + 0x11) / 2 =
  // 0x10, rounded down.
  EXPECT_EQ(three.dominant, (Rgb{0x17, 0x10, 0x10}));  // the fuller bucket, whatever its key
  // A transparent pixel goes in no bucket; a translucent one counts as one pixel.
  Sample clear = sample_of(rgba_png(3, 1, {{0xf0, 0, 0, 0}, {0xf0, 0, 0, 0}, {0, 0, 0xf0, 5}}));
  // The dominant count is not alpha-weighted: one pixel of alpha 5 beats two that have alpha 0.
  EXPECT_EQ(clear.dominant, (Rgb{0, 0, 0xf0}));
}

// With no visible pixel there is nothing to average, so mean and dominant are empty, and only
// transparent is set.
TEST(SampleTexture, AllTransparentGivesNoColour) {
  Sample s = sample_of(filled_png(16, 16, {200, 10, 10, 0}));
  EXPECT_FALSE(s.mean.has_value());
  EXPECT_FALSE(s.dominant.has_value());
  EXPECT_TRUE(s.transparent);
  EXPECT_FALSE(s.translucent);
}

// Undecodable bytes and an image over the size limit both give no sample, even when animated is
// asked for.
TEST(SampleTexture, BytesThatDoNotDecodeGiveNothing) {
  EXPECT_FALSE(sample_texture(std::vector<uint8_t>{1, 2, 3}, std::nullopt, false).has_value());
  EXPECT_FALSE(sample_texture(big_png(8192, 245), std::nullopt, true).has_value());
}

// 1999396 white opaque pixels: the weighted sums pass 2^32 many times over.
TEST(SampleTexture, SumsOverTheLargestImageDoNotOverflow) {
  // With alpha weighting, each channel sum reaches 255 * 255 * 1999396 = 130010724900, far past
  // 2^32.
  Sample s = sample_of(big_png(1414, 1414, 0xff));
  EXPECT_EQ(s.mean, (Rgb{255, 255, 255}));
  EXPECT_EQ(s.dominant, (Rgb{255, 255, 255}));
}

// oklab returns floats, so each component is compared within 2e-6; for greys a is zero and b is
// tiny but not zero in the reference.
TEST(Oklab, MatchesReferenceValues) {
  struct Case {
    Rgb rgb;
    Lab lab;
  };
  // Computed in double precision from the same definition.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{255, 255, 255}, {0.999999993f, 0.0f, 0.000000037f}},
      {{255, 0, 0}, {0.627955361f, 0.224863061f, 0.125846299f}},
      {{0, 255, 0}, {0.866439612f, -0.233887574f, 0.179498480f}},
      {{0, 0, 255}, {0.452013718f, -0.032456984f, -0.311528148f}},
      {{128, 128, 128}, {0.599870802f, 0.0f, 0.000000022f}},
      {{10, 10, 10}, {0.144787954f, 0.0f, 0.000000005f}},  // the linear part of the transfer curve
      {{63, 118, 228}, {0.587376255f, -0.023560305f, -0.175716654f}},
      {{207, 90, 18}, {0.606993466f, 0.116215862f, 0.117914560f}},
  };
  for (const Case& c : cases) {
    Lab got = oklab(c.rgb);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], c.lab[i], 2e-6)
          << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b) << " [" << i << "]";
  }
}

}  // namespace
}  // namespace brindlex::appearance
