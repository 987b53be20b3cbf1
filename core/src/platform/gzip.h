// gzip (RFC 1952) over zlib: a whole-buffer and a streaming encoder that write
// one fixed plain header, a whole-member decoder, and a streaming decoder that
// a reader pulls a few bytes at a time. Decoders bound the inflated size, so a
// small hostile member cannot make them produce (or hold) unbounded output.
// Errors are texts; callers carry them in their own error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brindlex {

// The most one gzip member may inflate to. Documents are read whole into
// memory, so this caps what one file can make the reader hold. It is far above
// what the schematic readers accept in practice: block data is carried in
// arrays of at most 32 MiB, and a structure file at the 16777216-block limit
// comes to roughly 0.6 GiB uncompressed.
inline constexpr uint64_t kGzipMaxInflated = uint64_t{1} << 30;

// The compression level of every member written.
inline constexpr int kGzipLevel = 6;

// True when the bytes start with the gzip magic 1F 8B (never for 0 or 1 byte).
bool is_gzip(std::span<const uint8_t> bytes);

// Compresses a whole buffer into one member with the header
// 1f 8b 08 00 00 00 00 00 00 ff (no name, time 0, OS 255), level 6.
Expected<std::vector<uint8_t>, std::string> gzip_compress(std::span<const uint8_t> input);

// Builds one member from pieces written one after another; the output is the
// same as gzip_compress of their concatenation. Not copyable; one per member.
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Appends input. After a failure every later call fails with the same text.
  Expected<void, std::string> write(std::span<const uint8_t> input);
  // Ends the member and hands over the bytes; the encoder is spent afterwards.
  Expected<std::vector<uint8_t>, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Inflates the first gzip member of the input whole, feeding the codec 32768
// bytes at a time. Fails when the member is corrupt or truncated, or when it
// would inflate to more than max_out bytes. Bytes after the member are ignored.
Expected<std::vector<uint8_t>, std::string> gzip_decompress(std::span<const uint8_t> input,
                                                            uint64_t max_out = kGzipMaxInflated);
// The same, inflating into `out` (cleared first). On failure `out` holds the
// bytes inflated before the failure was met, a prefix of the member's content.
Expected<void, std::string> gzip_decompress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out,
                                                 uint64_t max_out = kGzipMaxInflated);

// Inflates the first gzip member of an input held in memory on demand. The
// input must outlive the decoder. Not copyable.
class GzipDecoder {
 public:
  explicit GzipDecoder(std::span<const uint8_t> input, uint64_t max_out = kGzipMaxInflated);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Fills up to `size` bytes at out; gives the number filled, 0 only at the end
  // of the member. Fails on corrupt or truncated data and past max_out bytes;
  // after a failure every later call fails with the same text.
  Expected<size_t, std::string> read(uint8_t* out, size_t size);
  // Fills exactly `size` bytes, or fails; at the end of the member the text is
  // "failed to fill whole buffer".
  Expected<void, std::string> read_exact(uint8_t* out, size_t size);
  // The most bytes the rest of the member can still yield: deflate expands
  // its input at most 1032-fold, and never past max_out in total. Lets a
  // reader size storage by what the input can really hold.
  uint64_t max_remaining_output() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace brindlex
