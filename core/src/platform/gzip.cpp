#include "platform/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace brindlex {

namespace {

constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr size_t kInputChunk = 32768;

std::string zlib_text(const z_stream& z, int rc) {
  if (z.msg != nullptr) return fmt::format("gzip data is corrupt: {}", z.msg);
  switch (rc) {
    case Z_MEM_ERROR:
      return "gzip codec ran out of memory";
    case Z_DATA_ERROR:
      return "gzip data is corrupt";
    default:
      return fmt::format("gzip codec failed (zlib code {})", rc);
  }
}

std::string too_large(uint64_t max_out) {
  return fmt::format("gzip data inflates to more than {} bytes, the limit for one document", max_out);
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool is_gzip(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// ---------------------------------------------------------------------------
// Encoder: raw deflate between a header and trailer of our own, because
// zlib's gzip mode writes the host's operating-system byte.

struct GzipEncoder::State {
  z_stream z{};
  bool ready = false;
  bool done = false;
  std::string err;
  uint32_t crc = 0;
  uint32_t size = 0;  // input length modulo 2^32
  std::vector<uint8_t> out;

  ~State() {
    if (ready) deflateEnd(&z);
  }

  // Runs deflate over all pending input; with Z_FINISH, to the end of the stream.
  bool pump(int flush) {
    for (;;) {
      if (out.capacity() - out.size() < 16384) out.reserve(std::max<size_t>(out.capacity() * 2, 65536));
      const size_t before = out.size();
      const size_t room = std::min<size_t>(out.capacity() - before, UINT_MAX);
      out.resize(before + room);
      z.next_out = out.data() + before;
      z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z, flush);
      out.resize(before + (room - z.avail_out));
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = zlib_text(z, rc);
        return false;
      }
      if (flush == Z_NO_FLUSH && z.avail_in == 0) return true;
    }
  }
};

GzipEncoder::GzipEncoder() : s_(std::make_unique<State>()) {
  const int rc = deflateInit2(&s_->z, kGzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    s_->err = zlib_text(s_->z, rc);
    return;
  }
  s_->ready = true;
  s_->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  s_->out.assign(kHeader, kHeader + sizeof kHeader);
}

GzipEncoder::~GzipEncoder() = default;

Expected<void, std::string> GzipEncoder::write(std::span<const uint8_t> input) {
  if (!s_->err.empty()) return s_->err;
  if (s_->done) return std::string("gzip encoder is already finished");
  while (!input.empty()) {
    const size_t n = std::min<size_t>(input.size(), UINT_MAX);
    s_->crc = static_cast<uint32_t>(crc32(s_->crc, input.data(), static_cast<uInt>(n)));
    s_->size += static_cast<uint32_t>(n);
    s_->z.next_in = const_cast<Bytef*>(input.data());
    s_->z.avail_in = static_cast<uInt>(n);
    if (!s_->pump(Z_NO_FLUSH)) return s_->err;
    input = input.subspan(n);
  }
  return {};
}

Expected<std::vector<uint8_t>, std::string> GzipEncoder::finish() {
  if (!s_->err.empty()) return s_->err;
  if (s_->done) return std::string("gzip encoder is already finished");
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  if (!s_->pump(Z_FINISH)) return s_->err;
  s_->done = true;
  put_le32(s_->out, s_->crc);
  put_le32(s_->out, s_->size);
  return std::move(s_->out);
}

Expected<std::vector<uint8_t>, std::string> gzip_compress(std::span<const uint8_t> input) {
  GzipEncoder enc;
  auto w = enc.write(input);
  if (!w.ok()) return std::move(w).error();
  return enc.finish();
}

// ---------------------------------------------------------------------------
// Decoder.

struct GzipDecoder::State {
  z_stream z{};
  bool ready = false;
  bool ended = false;
  std::string err;
  std::span<const uint8_t> rest;  // input not yet handed to zlib
  uint64_t produced = 0;
  uint64_t max_out = 0;

  ~State() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder(std::span<const uint8_t> input, uint64_t max_out) : s_(std::make_unique<State>()) {
  s_->rest = input;
  s_->max_out = max_out;
  // 16 + window bits: a gzip wrapper only, checked header and trailer.
  const int rc = inflateInit2(&s_->z, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    s_->err = zlib_text(s_->z, rc);
    return;
  }
  s_->ready = true;
}

GzipDecoder::~GzipDecoder() = default;

Expected<size_t, std::string> GzipDecoder::read(uint8_t* out, size_t size) {
  State& s = *s_;
  if (!s.err.empty()) return s.err;
  if (s.ended || size == 0) return size_t{0};
  // Never produce past the bound: ask for at most one byte more than allowed,
  // so that reaching the bound exactly is still fine.
  const uint64_t left = s.max_out - s.produced;  // produced never exceeds max_out here
  const uint64_t allowed = left == UINT64_MAX ? left : left + 1;
  size = static_cast<size_t>(std::min<uint64_t>({size, allowed, UINT_MAX}));
  s.z.next_out = out;
  s.z.avail_out = static_cast<uInt>(size);
  while (s.z.avail_out > 0) {
    if (s.z.avail_in == 0 && !s.rest.empty()) {
      const size_t n = std::min(s.rest.size(), kInputChunk);
      s.z.next_in = const_cast<Bytef*>(s.rest.data());
      s.z.avail_in = static_cast<uInt>(n);
      s.rest = s.rest.subspan(n);
    }
    const uInt in_before = s.z.avail_in;
    const uInt out_before = s.z.avail_out;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && in_before == s.z.avail_in && out_before == s.z.avail_out)) {
      if (s.z.avail_in == 0 && s.rest.empty()) {
        s.err = "gzip data ends early";
        return s.err;
      }
      continue;
    }
    if (rc != Z_OK) {
      s.err = zlib_text(s.z, rc);
      return s.err;
    }
  }
  const size_t filled = size - s.z.avail_out;
  s.produced += filled;
  if (s.produced > s.max_out) {
    s.err = too_large(s.max_out);
    return s.err;
  }
  return filled;
}

uint64_t GzipDecoder::max_remaining_output() const {
  const State& s = *s_;
  if (s.ended || !s.err.empty()) return 0;
  const uint64_t input_left = s.rest.size() + s.z.avail_in;
  return std::min<uint64_t>(input_left * 1032 + 258, s.max_out - std::min(s.max_out, s.produced));
}

Expected<void, std::string> GzipDecoder::read_exact(uint8_t* out, size_t size) {
  while (size > 0) {
    auto n = read(out, size);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return std::string("failed to fill whole buffer");
    out += *n;
    size -= *n;
  }
  return {};
}

Expected<void, std::string> gzip_decompress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out,
                                                 uint64_t max_out) {
  GzipDecoder dec(input, max_out);
  out.clear();
  // Room for the whole content at once when the trailer's length field is
  // plausible. The field is only a hint: it is capped by the bound and by what
  // deflate can expand the input to (under 1032:1), and growth continues
  // normally when it is wrong. Reserving does not touch the memory; the
  // output is grown in steps as it is produced.
  uint64_t hint = 4096;
  if (input.size() >= 18) {
    const uint8_t* t = input.data() + input.size() - 4;
    hint = t[0] | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
  }
  hint = std::min<uint64_t>({hint + 1, max_out, uint64_t{input.size()} * 1032 + 65536});
  out.reserve(static_cast<size_t>(hint));
  constexpr size_t kStep = size_t{1} << 20;
  for (;;) {
    if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2);
    const size_t before = out.size();
    const size_t room = std::min(out.capacity() - before, kStep);
    out.resize(before + room);
    auto n = dec.read(out.data() + before, room);
    if (!n.ok()) {
      out.resize(before);
      return std::move(n).error();
    }
    out.resize(before + *n);
    if (*n == 0) return {};
  }
}

Expected<std::vector<uint8_t>, std::string> gzip_decompress(std::span<const uint8_t> input,
                                                            uint64_t max_out) {
  std::vector<uint8_t> out;
  auto r = gzip_decompress_into(input, out, max_out);
  if (!r.ok()) return std::move(r).error();
  return out;
}

}  // namespace brindlex
