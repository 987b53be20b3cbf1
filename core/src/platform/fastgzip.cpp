#include "platform/fastgzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace brindlex {

namespace {

constexpr int kLevel = 6;
// zlib's streaming path deflates in pieces of this size.
constexpr size_t kStreamPiece = size_t(1) << 20;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

Expected<std::vector<uint8_t>, std::string> gzip_whole(std::span<const uint8_t> data) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
  if (!c) return std::string("out of memory for the gzip encoder");
  size_t bound = libdeflate_gzip_compress_bound(c.get(), data.size());
  std::vector<uint8_t> out(bound);
  size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) return std::string("gzip encoder ran out of output space");
  // libdeflate writes the plain header already (mtime 0, OS 255); the extra
  // flags byte is 0 at this level. Set both explicitly so the header is fixed.
  out[4] = out[5] = out[6] = out[7] = 0;
  out[8] = 0;
  out[9] = 255;
  out.resize(n);
  return out;
}

Expected<std::vector<uint8_t>, std::string> gunzip_whole(std::span<const uint8_t> data, uint64_t max_out) {
  if (!is_gzip(data)) return std::string("not gzip data");
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return std::string("out of memory for the gzip decoder");
  // The trailer's length is only a hint: it may be missing, wrong, or belong
  // to trailing data. Start from it (bounded) and double on shortage.
  uint64_t guess = 0;
  if (data.size() >= 18) {
    const uint8_t* t = data.data() + data.size() - 4;
    guess = uint64_t(t[0]) | uint64_t(t[1]) << 8 | uint64_t(t[2]) << 16 | uint64_t(t[3]) << 24;
  }
  // Deflate expands at most about 1032 to 1, so no honest trailer claims
  // more; a hostile one cannot make the first allocation larger than that.
  const uint64_t most_possible = uint64_t(data.size()) * 1032 + 65536;
  guess = std::max<uint64_t>(guess + 16, std::min<uint64_t>(uint64_t(data.size()) * 4, 64 << 20));
  guess = std::min({guess, most_possible, max_out});
  std::vector<uint8_t> out;
  for (;;) {
    out.resize(size_t(guess));
    size_t in_used = 0, out_len = 0;
    libdeflate_result r = libdeflate_gzip_decompress_ex(d.get(), data.data(), data.size(), out.data(),
                                                        out.size(), &in_used, &out_len);
    if (r == LIBDEFLATE_SUCCESS) {
      // No shrink: a correct trailer makes the guess exact, and shrinking
      // would copy the whole document once more.
      out.resize(out_len);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return std::string("corrupt gzip stream");
    if (guess >= max_out) {
      return std::string("gzip data inflates to more than ") + std::to_string(max_out) + " bytes";
    }
    guess = std::min<uint64_t>(guess * 2, max_out);
  }
}

struct GzipSink::Stream {
  z_stream z{};
  gz_header header{};
  std::vector<uint8_t> out;
  bool open = false;
  ~Stream() {
    if (open) deflateEnd(&z);
  }
};

GzipSink::GzipSink(size_t whole_limit) : whole_limit_(whole_limit) {}
GzipSink::~GzipSink() = default;

void GzipSink::expect(size_t n) {
  if (stream_ || n <= cap_) return;
  n = std::min(n, whole_limit_);
  if (n <= cap_) return;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);
  if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = n;
}

void GzipSink::grow(size_t n) {
  if (stream_ && len_ >= kStreamPiece) deflate_pending(false);
  if (!stream_ && len_ + n > whole_limit_) {
    // Switch to streaming: everything collected so far goes into zlib.
    stream_ = std::make_unique<Stream>();
    Stream& s = *stream_;
    if (deflateInit2(&s.z, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      error_ = "gzip encoder could not start";
    } else {
      s.open = true;
      s.header.time = 0;
      s.header.os = 255;
      if (deflateSetHeader(&s.z, &s.header) != Z_OK) error_ = "gzip encoder refused its header";
    }
    deflate_pending(false);
  }
  if (cap_ - len_ >= n) return;
  size_t want = std::max<size_t>({cap_ * 2, len_ + n, size_t(1) << 16});
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
  if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = want;
}

void GzipSink::deflate_pending(bool finish) {
  Stream& s = *stream_;
  if (!s.open || !error_.empty()) {
    len_ = 0;
    return;
  }
  s.z.next_in = buf_.get();
  // len_ stays far below 4 GiB: it never passes kWholeLimit plus one reservation.
  s.z.avail_in = static_cast<uInt>(len_);
  for (;;) {
    size_t done = s.z.total_out;
    if (s.out.size() - done < 65536)
      s.out.resize(std::max<size_t>(s.out.size() * 2, done + (size_t(1) << 20)));
    s.z.next_out = s.out.data() + done;
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(s.out.size() - done, size_t(1) << 30));
    int rc = deflate(&s.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = s.z.msg ? s.z.msg : "gzip encoder failed";
      break;
    }
    if (!finish && s.z.avail_in == 0 && s.z.avail_out > 0) break;
  }
  len_ = 0;
}

Expected<std::vector<uint8_t>, std::string> GzipSink::finish() {
  if (!stream_) {
    auto r = gzip_whole(std::span<const uint8_t>(buf_.get(), len_));
    buf_.reset();
    len_ = cap_ = 0;
    return r;
  }
  deflate_pending(true);
  if (!error_.empty()) return error_;
  std::vector<uint8_t> out = std::move(stream_->out);
  out.resize(stream_->z.total_out);
  stream_.reset();
  return out;
}

}  // namespace brindlex
