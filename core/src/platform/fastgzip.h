// gzip members for schematic files, made and read whole in memory with
// libdeflate (several times faster than zlib at the same level), plus a
// streaming encoder that keeps small documents whole and falls back to zlib's
// streaming deflate once a document grows past a fixed size, so memory stays
// bounded for huge builds.
//
// Every member written here has the plain header: no name, comment or extra
// field, modification time 0, extra flags 0, operating system 255; the
// deflate level is 6. Errors are returned as texts; callers wrap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gzip.h"
#include "platform/result.h"

namespace brindlex {

// One gzip member of the whole input at level 6.
Expected<std::vector<uint8_t>, std::string> gzip_whole(std::span<const uint8_t> data);

// Inflates the first gzip member of `data` (bytes after it are ignored) in one
// call. Fails on corrupt data, a bad checksum, or output past `max_out` bytes.
Expected<std::vector<uint8_t>, std::string> gunzip_whole(std::span<const uint8_t> data,
                                                         uint64_t max_out = kGzipMaxInflated);

// Collects a document and gzips it. Small documents are compressed whole at
// finish(); past kWholeLimit bytes the encoder switches to zlib's streaming
// deflate and holds at most one flush piece uncompressed. Not copyable.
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
    std::memcpy(reserve(n), data, n);
    len_ += n;
  }
  void byte(uint8_t b) {
    *reserve(1) = b;
    ++len_;
  }

  // Ends the member; the sink is spent afterwards. Reports the first failure
  // of the encoder, including any met while streaming.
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
};

}  // namespace brindlex
