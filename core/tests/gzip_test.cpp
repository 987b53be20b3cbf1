#include "platform/gzip.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "alloc_fault.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes sample(size_t n) {
  Bytes b(n);
  std::mt19937 rng(7);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : i / 100);
  return b;
}

TEST(Gzip, WritesThePlainHeaderAndTrailer) {
  const Bytes in = sample(100000);
  auto gz = gzip_compress(in);
  ASSERT_TRUE(gz.ok()) << gz.error();
  ASSERT_GE(gz->size(), 18u);
  EXPECT_EQ(Bytes(gz->begin(), gz->begin() + 10),
            (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
  const uint32_t crc = static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size())));
  const uint8_t* t = gz->data() + gz->size() - 8;
  EXPECT_EQ(uint32_t(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24), crc);
  EXPECT_EQ(uint32_t(t[4] | t[5] << 8 | t[6] << 16 | uint32_t(t[7]) << 24), in.size());
  auto back = gzip_decompress(*gz);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, in);

  // The body is one plain deflate stream ending right before the trailer, as
  // an independent raw inflate reads it.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  Bytes body_out(in.size() + 1);
  z.next_in = const_cast<Bytef*>(gz->data() + 10);
  z.avail_in = static_cast<uInt>(gz->size() - 18);
  z.next_out = body_out.data();
  z.avail_out = static_cast<uInt>(body_out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  body_out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(body_out, in);

  auto empty = gzip_compress({});
  ASSERT_TRUE(empty.ok());
  auto empty_back = gzip_decompress(*empty);
  ASSERT_TRUE(empty_back.ok());
  EXPECT_TRUE(empty_back->empty());
}

// The streaming encoder gives one member with the plain header, whatever the
// sizes of the writes; the same bytes give the same member however they are
// cut into calls.
TEST(Gzip, SinkGivesOneMemberHoweverTheInputIsCut) {
  const Bytes in = sample(3000000);
  std::optional<Bytes> first;
  for (size_t step : {size_t{1}, size_t{7777}, size_t{3000000}}) {
    GzipSink sink;
    size_t at = 0;
    while (at < in.size()) {
      const size_t n = std::min<size_t>(step == 1 ? (at % 3 + 1) * 1000 : step, in.size() - at);
      if (step == 1) {
        for (size_t i = 0; i < n; ++i) sink.byte(in[at + i]);
      } else if ((at / step) % 2 == 0) {
        sink.put(in.data() + at, n);
      } else {
        std::memcpy(sink.reserve(n), in.data() + at, n);
        sink.commit(n);
      }
      at += n;
    }
    EXPECT_EQ(sink.input_bytes(), in.size());
    auto gz = sink.finish();
    ASSERT_TRUE(gz.ok()) << gz.error();
    EXPECT_EQ(Bytes(gz->begin(), gz->begin() + 10),
              (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
    EXPECT_EQ(*gzip_decompress(*gz), in) << step;
    // zlib reads it as one member that ends with the input.
    Bytes out(in.size() + 16);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = gz->data();
    z.avail_in = static_cast<uInt>(gz->size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_EQ(z.total_out, in.size());
    inflateEnd(&z);
    if (!first) first = *gz;
    EXPECT_EQ(*gz, *first) << step;
    auto again = sink.finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "gzip encoder is already finished");
  }
  GzipSink empty;
  auto gz = empty.finish();
  ASSERT_TRUE(gz.ok());
  EXPECT_TRUE(gzip_decompress(*gz)->empty());
}

// The member is a function of its bytes alone, not of where the encoder's
// state happens to lie in memory. Each write here puts that state somewhere
// new: in a child process whose large blocks are each mapped alone, a gap
// reserved where the last write's blocks lay pushes the next ones below it.
// The document opens with bytes that come back later, as a structure file's
// do, so a stray entry among the encoder's first matches changes the member;
// one address in a few thousand makes one, so it takes many writes to see.
TEST(Gzip, SinkBytesDoNotDependOnWhereTheEncoderLies) {
  static constexpr char kRecord[] =
      "\x0a\x00\x00\x09\x00\x06"
      "blocks\x0a\x00\x00\x00\x03\x03\x00\x05"
      "state\x00\x00\x00\x01";
  Bytes doc;
  for (uint8_t i = 0; i < 40; ++i) {
    doc.insert(doc.end(), kRecord, kRecord + sizeof kRecord - 1);
    doc.push_back(i);
  }
  // A sanitizer's allocator places the state by itself, and runs each write
  // many times slower: there fewer writes check the path, and the plain
  // build takes enough to meet a stray entry nearly surely.
  const int writes = testing::sanitized_build() ? 4096 : 32768;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testing::sanitized_build()) {
      // Blocks of 64 KiB or more are mapped alone once the heap has none
      // left that could serve them: its large free blocks are taken (and
      // kept) first, and it grows no further than each request. A
      // sanitizer's allocator keeps freed blocks aside, so it moves them
      // by itself.
      ::mallopt(M_TOP_PAD, 0);
      ::mallopt(M_MMAP_THRESHOLD, 64 << 10);
      std::vector<void*> held;
      for (int i = 0; i < 4096; ++i) {
        const size_t mapped = ::mallinfo2().hblks;
        void* p = std::malloc(64 << 10);
        if (::mallinfo2().hblks > mapped) {
          std::free(p);
          break;
        }
        held.push_back(p);
      }
    }
    auto write = [&] {
      GzipSink sink;
      sink.put(doc.data(), doc.size());
      return sink.finish();
    };
    const auto first = write();
    if (!first.ok() || gzip_decompress(*first).value() != doc) ::_exit(2);
    for (int i = 0; i < writes; ++i) {
      // Gaps of uneven length, so that the addresses differ in many bits
      // and not only in the lowest that change (about 3 GiB in all).
      const size_t gap = size_t(1 + i % 5) << 16;
      if (::mmap(nullptr, gap, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
        ::_exit(3);
      const auto again = write();
      if (!again.ok() || *again != *first) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a write gave other bytes; 2: the first write failed; 3: no address space";
}

// With an output limit, the member is given only when it stays within the
// limit, and compression stops as soon as it passes it.
TEST(Gzip, SinkStopsAtItsOutputLimit) {
  const Bytes in = sample(2000000);
  GzipSink free_sink;
  free_sink.put(in.data(), in.size());
  const size_t full = free_sink.finish()->size();
  for (uint64_t limit : {uint64_t(full), uint64_t(full - 1), uint64_t(full / 2), uint64_t(10)}) {
    GzipSink sink(limit);
    for (size_t at = 0; at < in.size(); at += 100000) sink.put(in.data() + at, 100000);
    EXPECT_EQ(sink.input_bytes(), in.size());
    auto gz = sink.finish();
    if (limit >= full) {
      ASSERT_TRUE(gz.ok()) << gz.error();
      EXPECT_EQ(gz->size(), full);
      EXPECT_FALSE(sink.over_limit());
    } else {
      EXPECT_TRUE(sink.over_limit()) << limit;
      ASSERT_FALSE(gz.ok());
      EXPECT_EQ(gz.error(), kGzipOverLimit);
    }
  }
}

TEST(Gzip, ReadsMembersWithOptionalHeaderFields) {
  const Bytes in = sample(5000);
  auto gz = gzip_compress(in);
  ASSERT_TRUE(gz.ok());
  // Same body, with a file name (FNAME) in the header, and trailing bytes after the member.
  Bytes named = {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0, 0x03, 'a', '.', 'n', 'b', 't', 0};
  named.insert(named.end(), gz->begin() + 10, gz->end());
  named.insert(named.end(), {'j', 'u', 'n', 'k'});
  auto back = gzip_decompress(named);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, in);
  // A header checksum (FHCRC), the low 16 bits of the header's CRC-32.
  Bytes checked = {0x1f, 0x8b, 0x08, 0x02, 0, 0, 0, 0, 0, 0xff};
  const uint32_t hcrc = static_cast<uint32_t>(crc32(0, checked.data(), 10));
  checked.push_back(static_cast<uint8_t>(hcrc));
  checked.push_back(static_cast<uint8_t>(hcrc >> 8));
  checked.insert(checked.end(), gz->begin() + 10, gz->end());
  EXPECT_EQ(gzip_decompress(checked).value(), in);
  // Bytes after the member can end in what looks like a tiny length: the
  // size hint is wrong and the output still grows to the member's content.
  const Bytes zeros(1 << 20, 0);
  Bytes misled = *gzip_compress(zeros);
  misled.insert(misled.end(), {'x', 0, 0, 0, 0});
  EXPECT_EQ(gzip_decompress(misled).value(), zeros);
}

TEST(Gzip, RefusesBadMembers) {
  const Bytes in = sample(5000);
  const Bytes gz = *gzip_compress(in);
  Bytes bad_magic = gz;
  bad_magic[1] = 0x8c;
  Bytes bad_crc = gz;
  bad_crc[gz.size() - 6] ^= 1;
  Bytes bad_body = gz;
  bad_body[10] = 0xff;  // reserved block type
  Bytes bad_length = gz;
  bad_length[gz.size() - 1] ^= 0x40;  // a trailer claiming over 1 GiB is only a hint
  Bytes bad_header_crc = {0x1f, 0x8b, 0x08, 0x02, 0, 0, 0, 0, 0, 0xff, 0x12, 0x34};
  bad_header_crc.insert(bad_header_crc.end(), gz.begin() + 10, gz.end());
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "gzip data ends early"},
      {"truncated body", Bytes(gz.begin(), gz.begin() + 100), "gzip data ends early"},
      {"truncated trailer", Bytes(gz.begin(), gz.end() - 3), "gzip data ends early"},
      {"bad magic", bad_magic, "gzip data is corrupt: incorrect header check"},
      {"bad crc", bad_crc, "gzip data is corrupt: incorrect data check"},
      {"bad block", bad_body, "gzip data is corrupt: invalid block type"},
      {"bad length", bad_length, "gzip data is corrupt: incorrect length check"},
      {"bad header crc", bad_header_crc, "gzip data is corrupt: header crc mismatch"},
  };
  for (const auto& c : cases) {
    auto r = gzip_decompress(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // What was inflated before the damage is kept, a prefix of the content.
  Bytes prefix;
  ASSERT_FALSE(gzip_decompress_into(Bytes(gz.begin(), gz.end() - 3), prefix).ok());
  EXPECT_EQ(prefix, in);
  const Bytes big = sample(200000);
  const Bytes big_gz = *gzip_compress(big);
  ASSERT_FALSE(gzip_decompress_into(Bytes(big_gz.begin(), big_gz.begin() + big_gz.size() / 2), prefix).ok());
  ASSERT_GT(prefix.size(), 0u);
  ASSERT_LT(prefix.size(), big.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), big.begin()));
}

TEST(Gzip, InflatedSizeIsBoundedAtTheEdge) {
  const Bytes in(1 << 20, 0);  // a megabyte of zeros: about a kilobyte compressed
  const Bytes gz = *gzip_compress(in);
  EXPECT_TRUE(gzip_decompress(gz, in.size()).ok());
  EXPECT_EQ(gzip_decompress(gz, UINT64_MAX).value().size(), in.size());  // no bound at all
  auto over = gzip_decompress(gz, in.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "gzip data inflates to more than 1048575 bytes, the limit for one document");

  // The decoder gives the bytes up to the bound, then the failure.
  GzipDecoder dec(gz, 1000);
  Bytes buf(4096);
  auto first = dec.read(buf.data(), buf.size());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1000u);
  auto failed = dec.read(buf.data(), buf.size());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "gzip data inflates to more than 1000 bytes, the limit for one document");
  auto after = dec.read(buf.data(), 1);  // a failed decoder stays failed
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), failed.error());
}

TEST(Gzip, StreamingDecoderReadsAFewBytesAtATime) {
  const Bytes in = sample(70000);
  const Bytes gz = *gzip_compress(in);
  GzipDecoder dec(gz);
  Bytes got;
  uint8_t buf[3];
  for (size_t i = 0; i < in.size() / 3; ++i) {
    ASSERT_TRUE(dec.read_exact(buf, 3).ok());
    got.insert(got.end(), buf, buf + 3);
  }
  const size_t left = in.size() - got.size();
  ASSERT_TRUE(dec.read_exact(buf, left).ok());
  got.insert(got.end(), buf, buf + left);
  EXPECT_EQ(got, in);
  auto past = dec.read_exact(buf, 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "failed to fill whole buffer");
  EXPECT_EQ(dec.max_remaining_output(), 0u);  // the member has ended
  GzipDecoder fresh(gz);
  // Storage may be sized by what the input can still inflate to, never by a length field.
  EXPECT_LE(fresh.max_remaining_output(), gz.size() * 1032 + 258);
  EXPECT_GE(fresh.max_remaining_output(), in.size());
  GzipDecoder capped(gz, 1000);
  EXPECT_EQ(capped.max_remaining_output(), 1000u);
  EXPECT_TRUE(is_gzip(gz));
  EXPECT_FALSE(is_gzip(Bytes{0x1f}));
  EXPECT_FALSE(is_gzip(Bytes{0x1f, 0x8c}));
}

// The fast engine gives the same bytes as zlib, a few at a time or all at
// once; a member it is not given (header fields, a header checksum) is
// inflated by zlib; every failure of its carries its one text, after the
// bytes inflated before it.
TEST(Gzip, FastEngineGivesZlibsBytes) {
  const Bytes in = sample(300000);
  const Bytes gz = *gzip_compress(in);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, in.size() + 10}) {
    GzipDecoder dec(gz, kGzipMaxInflated, GzipEngine::Fast);
    EXPECT_EQ(dec.engine(), GzipEngine::Fast);
    Bytes got, buf(piece);
    for (;;) {
      auto n = dec.read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error();
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, in) << piece;
  }
  Bytes named = {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0, 0x03, 'a', 0};
  named.insert(named.end(), gz.begin() + 10, gz.end());
  GzipDecoder zlib(named, kGzipMaxInflated, GzipEngine::Fast);
  EXPECT_EQ(zlib.engine(), GzipEngine::Zlib);
  Bytes out(in.size());
  ASSERT_TRUE(zlib.read_exact(out.data(), out.size()).ok());
  EXPECT_EQ(out, in);

  Bytes bad_crc = gz;
  bad_crc[gz.size() - 6] ^= 1;
  const Bytes cut(gz.begin(), gz.begin() + long(gz.size() / 2));
  for (const Bytes& bad : {bad_crc, cut}) {
    GzipDecoder dec(bad, kGzipMaxInflated, GzipEngine::Fast);
    Bytes got, buf(4096);
    std::string failure;
    for (;;) {
      auto n = dec.read(buf.data(), buf.size());
      if (!n.ok()) {
        failure = n.error();
        break;
      }
      ASSERT_NE(*n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(failure, kGzipFastFailed);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), in.begin()));
  }
  GzipDecoder capped(gz, 1000, GzipEngine::Fast);
  Bytes buf(4096);
  EXPECT_EQ(capped.read(buf.data(), buf.size()).value(), 1000u);
  EXPECT_EQ(capped.read(buf.data(), buf.size()).error(), kGzipFastFailed);
}

}  // namespace
}  // namespace brindlex
