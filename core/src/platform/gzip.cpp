#include "platform/gzip.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace brindlex {

namespace {

constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr size_t kInputChunk = 32768;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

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

}  // namespace

void* map_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmap_pages(void* p, size_t bytes) { munmap(p, bytes); }

bool is_gzip(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// ---------------------------------------------------------------------------
// Whole-buffer encoder.

Expected<std::vector<uint8_t>, std::string> gzip_compress(std::span<const uint8_t> input) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kGzipLevel));
  if (!c) return std::string("gzip codec ran out of memory");
  std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c.get(), input.size()));
  const size_t n = libdeflate_gzip_compress(c.get(), input.data(), input.size(), out.data(), out.size());
  if (n < sizeof kHeader) return std::string("gzip encoder ran out of output space");
  // libdeflate writes this header at level 6 today; set it so it stays fixed.
  std::memcpy(out.data(), kHeader, sizeof kHeader);
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// Decoder.

struct GzipDecoder::State {
  z_stream z{};
  std::unique_ptr<inflate_state> isal;  // set for GzipEngine::Fast
  bool ready = false;
  bool ended = false;
  std::string err;
  std::span<const uint8_t> rest;  // input not yet handed to the inflater
  uint64_t produced = 0;
  uint64_t max_out = 0;

  ~State() {
    if (ready && !isal) inflateEnd(&z);
  }

  // ISA-L: fills out[0, size) as far as it can; sets ended or err.
  size_t inflate_fast(uint8_t* out, size_t size) {
    inflate_state& st = *isal;
    st.next_out = out;
    st.avail_out = static_cast<uint32_t>(size);
    while (st.avail_out > 0) {
      if (st.avail_in == 0 && !rest.empty()) {
        const size_t n = std::min(rest.size(), kInputChunk);
        st.next_in = const_cast<uint8_t*>(rest.data());
        st.avail_in = static_cast<uint32_t>(n);
        rest = rest.subspan(n);
      }
      const uint32_t in_before = st.avail_in, out_before = st.avail_out;
      if (isal_inflate(&st) != ISAL_DECOMP_OK) {
        err = kGzipFastFailed;
        break;
      }
      if (st.block_state == ISAL_BLOCK_FINISH) {
        ended = true;
        break;
      }
      if (st.avail_in == in_before && st.avail_out == out_before && rest.empty()) {
        err = kGzipFastFailed;  // the input ends inside the member
        break;
      }
    }
    return size - st.avail_out;
  }
};

GzipDecoder::GzipDecoder(std::span<const uint8_t> input, uint64_t max_out, GzipEngine engine)
    : s_(std::make_unique<State>()) {
  s_->rest = input;
  s_->max_out = max_out;
  // The fast inflater reads the header itself; it is given only the plain
  // one, which it reads as zlib does.
  if (engine == GzipEngine::Fast && input.size() >= 18 && is_gzip(input) && input[2] == 8 && input[3] == 0) {
    s_->isal = std::make_unique<inflate_state>();
    isal_inflate_init(s_->isal.get());
    s_->isal->crc_flag = ISAL_GZIP;
    s_->ready = true;
    return;
  }
  // 16 + window bits: a gzip wrapper only, checked header and trailer.
  const int rc = inflateInit2(&s_->z, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    s_->err = zlib_text(s_->z, rc);
    return;
  }
  s_->ready = true;
}

GzipDecoder::~GzipDecoder() = default;

GzipEngine GzipDecoder::engine() const { return s_->isal ? GzipEngine::Fast : GzipEngine::Zlib; }

Expected<size_t, std::string> GzipDecoder::read(uint8_t* out, size_t size) {
  State& s = *s_;
  if (!s.err.empty()) return s.err;
  if (s.ended || size == 0) return size_t{0};
  // Never produce past the bound: ask for at most one byte more than allowed,
  // so that reaching the bound exactly is still fine.
  const uint64_t left = s.max_out - s.produced;  // produced never exceeds max_out here
  const uint64_t allowed = left == UINT64_MAX ? left : left + 1;
  size = static_cast<size_t>(std::min<uint64_t>({size, allowed, UINT_MAX}));
  if (s.isal) {
    size_t filled = s.inflate_fast(out, size);
    s.produced += filled;
    if (s.produced > s.max_out) {
      filled -= static_cast<size_t>(s.produced - s.max_out);
      s.produced = s.max_out;
      s.err = kGzipFastFailed;
    }
    if (!s.err.empty() && filled == 0) return s.err;
    return filled;
  }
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
        break;
      }
      continue;
    }
    if (rc != Z_OK) {
      s.err = zlib_text(s.z, rc);
      break;
    }
  }
  size_t filled = size - s.z.avail_out;
  s.produced += filled;
  if (s.produced > s.max_out) {
    filled -= static_cast<size_t>(s.produced - s.max_out);
    s.produced = s.max_out;
    s.err = too_large(s.max_out);
  }
  // The bytes inflated before a failure are handed over first, so a reader
  // meets what the data says before the damage, as in one pass over the
  // member; the failure is reported by the next call.
  if (!s.err.empty() && filled == 0) return s.err;
  return filled;
}

uint64_t GzipDecoder::max_remaining_output() const {
  const State& s = *s_;
  if (s.ended || !s.err.empty()) return 0;
  const uint64_t input_left = s.rest.size() + (s.isal ? s.isal->avail_in : s.z.avail_in);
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

namespace {

// zlib's inflate of the whole member into `out`, keeping every byte inflated
// before a failure. It names failures precisely, so the fast path defers to
// it whenever libdeflate refuses a member. Output grows geometrically and
// never past one byte over the bound; the step that would reach the bound goes
// straight to bound + 1, so a member at the bound is never copied into a
// second buffer of that size.
template <class Bytes>
Expected<void, std::string> inflate_with_zlib(std::span<const uint8_t> input, Bytes& out, uint64_t max_out) {
  Bytes().swap(out);  // gives back whatever out held
  z_stream z{};
  int rc = inflateInit2(&z, 16 + MAX_WBITS);
  if (rc != Z_OK) return zlib_text(z, rc);
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  const uint64_t most = max_out == UINT64_MAX ? max_out : max_out + 1;
  std::span<const uint8_t> rest = input;
  for (;;) {
    if (out.size() == out.capacity()) {
      uint64_t next = std::max<uint64_t>(uint64_t{out.capacity()} * 2, 65536);
      if (next >= max_out) next = most;
      out.reserve(static_cast<size_t>(next));
    }
    const size_t before = out.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>({out.capacity() - before, most - before, UINT_MAX}));
    if (z.avail_in == 0 && !rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), UINT_MAX);
      z.next_in = const_cast<Bytef*>(rest.data());
      z.avail_in = static_cast<uInt>(n);
      rest = rest.subspan(n);
    }
    out.resize(before + room);
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(room);
    const uInt in_before = z.avail_in;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(before + (room - z.avail_out));
    if (out.size() > max_out) return too_large(max_out);
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_BUF_ERROR || (rc == Z_OK && in_before == z.avail_in && out.size() == before)) {
      if (z.avail_in == 0 && rest.empty()) return std::string("gzip data ends early");
      continue;
    }
    if (rc != Z_OK) return zlib_text(z, rc);
  }
}

template <class Bytes>
Expected<void, std::string> decompress_into(std::span<const uint8_t> input, Bytes& out, uint64_t max_out) {
  out.clear();
  // libdeflate skips a header checksum (FHCRC) without checking it; zlib checks it.
  constexpr uint8_t kFhcrc = 0x02;
  if (!is_gzip(input) || input.size() < 18 || (input[3] & kFhcrc) != 0)
    return inflate_with_zlib(input, out, max_out);
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return std::string("gzip codec ran out of memory");
  // The first allocation follows the trailer's length, which may be missing,
  // wrong, or belong to bytes after the member: it is capped by what deflate
  // can expand the input to (under 1032:1) and by the bound, and doubles on
  // shortage. A correct trailer makes it exact, so the output is never copied
  // and no memory past it is touched.
  const uint8_t* t = input.data() + input.size() - 4;
  const uint64_t claimed = t[0] | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
  const uint64_t most_possible = uint64_t{input.size()} * 1032 + 65536;
  uint64_t room = std::max<uint64_t>(claimed + 16, 65536);
  room = std::min({room, most_possible, max_out});
  for (;;) {
    // A retry starts from an empty buffer: the failed attempt's bytes are
    // not copied into the larger one.
    Bytes().swap(out);
    out.resize(static_cast<size_t>(room));
    size_t in_used = 0;
    size_t out_len = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(d.get(), input.data(), input.size(), out.data(), out.size(), &in_used, &out_len);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(out_len);
      return {};
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= max_out) break;
    room = std::min<uint64_t>(room * 2, max_out);
  }
  // Corrupt, truncated or past the bound: rare, so inflate again with zlib for
  // its precise text and the prefix before the failure (it first gives back
  // this attempt's buffer, so the two are never held together).
  return inflate_with_zlib(input, out, max_out);
}

}  // namespace

Expected<void, std::string> gzip_decompress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out,
                                                 uint64_t max_out) {
  return decompress_into(input, out, max_out);
}

Expected<void, std::string> gzip_decompress_into(std::span<const uint8_t> input, PageBytes& out,
                                                 uint64_t max_out) {
  return decompress_into(input, out, max_out);
}

Expected<std::vector<uint8_t>, std::string> gzip_decompress(std::span<const uint8_t> input,
                                                            uint64_t max_out) {
  std::vector<uint8_t> out;
  auto r = gzip_decompress_into(input, out, max_out);
  if (!r.ok()) return std::move(r).error();
  return out;
}

// ---------------------------------------------------------------------------
// Streaming encoder.

namespace {

// igzip's level 1: its default, and on structure files within a few percent
// of its best ratio at several times the speed.
constexpr uint32_t kSinkLevel = 1;

// The first bytes of a member, deflated on their own with a sync flush.
// igzip's main path mishandles the start of a stream without history: it
// hashes the third input position from the address of the stream's state
// instead of from the input, so a hash-table slot chosen by where that
// state lies takes a stray entry, and now and then a match is found or
// missed because of it. The member stays correct, but its bytes would
// depend on that address, which differs from process to process and from
// write to write. The main path looks further ahead than a lead this short
// under a flush, so the lead goes through the encoder's end-of-input path,
// which hashes from the input (4 bytes are the least it hashes) and gives
// the stream its history; only a full flush clears that again, and none is
// asked for. The cost is a small first block and the flush's empty block.
constexpr size_t kLead = 4;

}  // namespace

struct GzipSink::Encoder {
  // Room for what the encoder makes of one piece, with what it held back.
  static constexpr size_t kScratch = kPiece + kPiece / 16 + 65536;
  isal_zstream z{};
  std::unique_ptr<uint8_t[]> level_buf{new uint8_t[ISAL_DEF_LVL1_DEFAULT]};
  std::unique_ptr<uint8_t[]> scratch{new uint8_t[kScratch]};
  bool led = false;  // the lead has been given (or the member is too short for one)
};

GzipSink::GzipSink(uint64_t output_limit) : output_limit_(output_limit), enc_(std::make_unique<Encoder>()) {
  isal_deflate_init(&enc_->z);
  enc_->z.level = kSinkLevel;
  enc_->z.level_buf = enc_->level_buf.get();
  enc_->z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  // The encoder writes the deflate stream and the trailer; the header is ours.
  enc_->z.gzip_flag = IGZIP_GZIP_NO_HDR;
  enc_->z.flush = NO_FLUSH;
  out_.assign(kHeader, kHeader + sizeof kHeader);
}

GzipSink::~GzipSink() = default;

void GzipSink::grow(size_t n) {
  // Hand the encoder every whole piece collected, then keep the rest at the front.
  size_t done = 0;
  while (len_ - done >= kPiece) {
    deflate(buf_.get() + done, kPiece, false);
    done += kPiece;
  }
  if (done > 0) {
    std::memmove(buf_.get(), buf_.get() + done, len_ - done);
    len_ -= done;
  }
  if (cap_ - len_ >= n) return;
  const size_t want = std::max(len_ + n, 2 * kPiece);
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
  if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = want;
}

void GzipSink::deflate(const uint8_t* data, size_t n, bool last) {
  if (!enc_->led) {
    enc_->led = true;
    // A first call is a whole piece or the whole member; a member of no
    // more than kLead bytes is too short for the main path to take.
    if (n > kLead) {
      enc_->z.flush = SYNC_FLUSH;
      deflate(data, kLead, false);
      enc_->z.flush = NO_FLUSH;
      data += kLead;
      n -= kLead;
    }
  }
  if (!error_.empty() || over_limit_) return;
  isal_zstream& z = enc_->z;
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uint32_t>(n);  // at most one piece
  z.end_of_stream = last ? 1 : 0;
  for (;;) {
    // The encoder writes into a fixed scratch buffer, whose content is then
    // appended to the member: the member is held once, never copied whole.
    z.next_out = enc_->scratch.get();
    z.avail_out = static_cast<uint32_t>(Encoder::kScratch);
    const int rc = isal_deflate(&z);
    if (rc != COMP_OK) {
      error_ = fmt::format("gzip encoder failed (isa-l code {})", rc);
      return;
    }
    out_.insert(out_.end(), enc_->scratch.get(), enc_->scratch.get() + (Encoder::kScratch - z.avail_out));
    if (out_.size() > output_limit_) {
      over_limit_ = true;
      out_ = {};
      return;
    }
    // Done when the input is used up and the encoder stopped for want of
    // more, not of room (so a flush is written whole).
    if (last ? z.internal_state.state == ZSTATE_END : z.avail_in == 0 && z.avail_out > 0) return;
  }
}

Expected<std::vector<uint8_t>, std::string> GzipSink::finish() {
  if (finished_) return std::string("gzip encoder is already finished");
  finished_ = true;
  grow(0);
  deflate(buf_.get(), len_, true);
  len_ = 0;
  buf_.reset();
  cap_ = 0;
  enc_.reset();
  if (!error_.empty()) return error_;
  if (over_limit_) return std::string(kGzipOverLimit);
  return std::move(out_);
}

}  // namespace brindlex
