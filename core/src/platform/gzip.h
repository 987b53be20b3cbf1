// gzip (RFC 1952) for schematic files. Whole buffers are compressed and
// inflated in one call with libdeflate (several times faster than zlib at the
// same level); zlib serves the decoder a reader pulls a few bytes at a time,
// and ISA-L the encoder a structure file streams into as it is written.
// Every member written has the plain header 1f 8b 08 00 00 00 00 00 00 ff (no
// name, time 0, OS 255). Decoders bound the inflated size, so a
// small hostile member cannot make them produce (or hold) unbounded output.
// Errors are texts; callers carry them in their own error type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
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

// Pages of their own for one large block (map_pages throws std::bad_alloc
// when the system has none, as operator new does).
void* map_pages(size_t bytes);
void unmap_pages(void* p, size_t bytes);

// The allocator of PageBytes: a block of kPageBlock bytes or more is mapped
// alone, so that giving it back returns its memory to the system at once
// and never moves where the heap allocator places later blocks (glibc raises
// its threshold for mapping blocks after such a block is freed, and the next
// document of the same size would then take heap memory a build needs).
// Elements made without a value are left as they are, not zeroed: the bytes
// are always written before they are read.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr size_t kPageBlock = size_t{1} << 20;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) >= kPageBlock) return static_cast<T*>(map_pages(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kPageBlock) return unmap_pages(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// The bytes of an inflated document.
using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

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
Expected<void, std::string> gzip_decompress_into(std::span<const uint8_t> input, PageBytes& out,
                                                 uint64_t max_out = kGzipMaxInflated);

// The inflater of a GzipDecoder. zlib names every failure precisely; ISA-L
// streams several times faster, but a failure of its carries only the text
// kGzipFastFailed: a reader that must report what zlib reports reads again
// with zlib when it meets one.
enum class GzipEngine { Zlib, Fast };
inline constexpr const char* kGzipFastFailed = "gzip data could not be inflated";

// Inflates the first gzip member of an input held in memory on demand. The
// input must outlive the decoder. Not copyable.
class GzipDecoder {
 public:
  // GzipEngine::Fast takes only a member with the plain header (no flags:
  // no name, comment, extra field or header checksum); others are inflated
  // with zlib (see engine()).
  explicit GzipDecoder(std::span<const uint8_t> input, uint64_t max_out = kGzipMaxInflated,
                       GzipEngine engine = GzipEngine::Zlib);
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
  // The inflater in use.
  GzipEngine engine() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Streams a document into one gzip member as it is written: input is
// deflated in pieces as they fill, so memory stays bounded (one piece, the
// encoder's state and the compressed output) however large the document.
// Deflated with ISA-L's igzip, which streams structure files ten or more
// times faster than zlib or libdeflate compress them at level 6, to files
// within about a tenth of their size (smaller than libdeflate's on builds
// with large even areas); the header is the plain one of every member here.
// The output depends only on the bytes given: not on how they were cut into
// calls, nor on where the sink and its encoder lie in memory. Not copyable;
// one per member.
class GzipSink {
 public:
  // output_limit: when the member grows past this many bytes, compression
  // stops there (later input is dropped unread) and finish() fails with
  // kGzipOverLimit: a writer that only needs to know whether a document fits
  // learns it without compressing the rest.
  explicit GzipSink(uint64_t output_limit = UINT64_MAX);
  ~GzipSink();
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Room for n more bytes at the returned pointer; commit(k <= n) keeps k of them.
  uint8_t* reserve(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return buf_.get() + len_;
  }
  void commit(size_t n) {
    len_ += n;
    in_total_ += n;
  }
  void put(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const size_t k = std::min(n, kPiece);
      std::memcpy(reserve(k), p, k);
      commit(k);
      p += k;
      n -= k;
    }
  }
  void byte(uint8_t b) {
    *reserve(1) = b;
    commit(1);
  }

  // The bytes given so far: the member's uncompressed length.
  uint64_t input_bytes() const { return in_total_; }
  // True once the member has grown past the output limit.
  bool over_limit() const { return over_limit_; }

  // The encoder is always given whole pieces of this size (the last one
  // excepted), which is what makes the output independent of the calls.
  static constexpr size_t kPiece = size_t{256} << 10;

  // Ends the member and hands over the bytes; the sink is spent afterwards
  // and a second call fails with "gzip encoder is already finished". Reports
  // the first failure of the encoder, or kGzipOverLimit.
  Expected<std::vector<uint8_t>, std::string> finish();

 private:
  void grow(size_t n);
  void deflate(const uint8_t* data, size_t n, bool last);

  // Invariant: buf_[0, len_) holds the input not yet given to the encoder;
  // everything before it went in as whole pieces.

  uint64_t output_limit_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
  uint64_t in_total_ = 0;
  struct Encoder;
  std::unique_ptr<Encoder> enc_;
  std::vector<uint8_t> out_;  // the member so far
  std::string error_;
  bool over_limit_ = false;
  bool finished_ = false;
};

// The text finish() gives when the member passed its output limit.
inline constexpr const char* kGzipOverLimit = "gzip member is longer than its output limit";

}  // namespace brindlex
