// gzip (RFC 1952) for schematic files. Whole buffers are compressed and
// inflated in one call with libdeflate (several times faster than zlib at the
// same level); zlib serves where data must stream: the decoder a reader pulls
// a few bytes at a time, and the encoder of documents too large to hold whole.
// Every member written has the plain header 1f 8b 08 00 00 00 00 00 00 ff (no
// name, time 0, OS 255) at level 6. Decoders bound the inflated size, so a
// small hostile member cannot make them produce (or hold) unbounded output.
// Errors are texts; callers carry them in their own error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Compresses a whole buffer into one member with the plain header, level 6.
Expected<std::vector<uint8_t>, std::string> gzip_compress(std::span<const uint8_t> input);

// Inflates the first gzip member of the input whole. Fails when the member is
// corrupt or truncated, or when it would inflate to more than max_out bytes.
// Bytes after the member are ignored. The trailer's length only sizes the
// first allocation, never past what deflate can expand the input to (about
// 1032:1), so a lying trailer cannot make it large.
Expected<std::vector<uint8_t>, std::string> gzip_decompress(std::span<const uint8_t> input,
                                                            uint64_t max_out = kGzipMaxInflated);
// The same, inflating into `out` (cleared first). On failure `out` holds the
// bytes inflated before the failure was met, a prefix of the member's content,
// and the text names the failure as zlib's inflate reports it.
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
  // the bytes inflated before the failure (never past max_out) are given
  // first, and the failure comes with the next call. After a failure every
  // later call fails with the same text.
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

// Collects a document and gzips it as one member. Small documents are
// compressed whole by finish(); past whole_limit bytes the sink switches to
// zlib's streaming deflate and holds at most one flush piece uncompressed, so
// memory stays bounded for huge builds. Not copyable; one per member.
class GzipSink {
 public:
  static constexpr size_t kWholeLimit = size_t(192) << 20;

  // whole_limit: the most collected before switching to streaming (tests use small ones).
  explicit GzipSink(size_t whole_limit = kWholeLimit);
  ~GzipSink();
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Makes room for about n bytes in one step (bounded by the whole-buffer
  // limit), so a document of known size is not copied while it grows.
  void expect(size_t n);

  // Room for n more bytes at the returned pointer; commit(k <= n) keeps k of them.
  uint8_t* reserve(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return buf_.get() + len_;
  }
  void commit(size_t n) { len_ += n; }
  void put(const void* data, size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), data, n);
    len_ += n;
  }
  void byte(uint8_t b) {
    *reserve(1) = b;
    ++len_;
  }

  // Ends the member and hands over the bytes; the sink is spent afterwards
  // and a second call fails with "gzip encoder is already finished". Reports
  // the first failure of the encoder, including any met while streaming.
  Expected<std::vector<uint8_t>, std::string> finish();

 private:
  void grow(size_t n);
  void deflate_pending(bool finish);

  size_t whole_limit_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
  struct Stream;
  std::unique_ptr<Stream> stream_;  // set once streaming
  std::string error_;
  bool finished_ = false;
};

}  // namespace brindlex
