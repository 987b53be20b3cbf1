// gzip bombs for the tests and benchmarks of the readers: one member whose
// content is a given head followed by zeros up to a given total, about 1 KB
// of gzip per MiB inflated. Built cheaply and in little memory: one fully
// flushed deflate segment of zeros, repeated.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace brindlex::testing {

// Empty when zlib refuses (never in practice). total must be at least head.size().
inline std::vector<uint8_t> gzip_bomb(std::span<const uint8_t> head, uint64_t total) {
  using Bytes = std::vector<uint8_t>;
  const Bytes zeros(size_t{1} << 20, 0);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  bool ok = true;
  auto segment = [&](const uint8_t* data, size_t n, int flush) {
    Bytes out(n / 100 + 4096);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    ok &= (rc == Z_OK || rc == Z_STREAM_END) && z.avail_in == 0;
    out.resize(out.size() - z.avail_out);
    return out;
  };
  Bytes out = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
  const Bytes h = segment(head.data(), head.size(), Z_FULL_FLUSH);
  const Bytes block = segment(zeros.data(), zeros.size(), Z_FULL_FLUSH);
  out.insert(out.end(), h.begin(), h.end());
  uLong crc = crc32(0, head.data(), static_cast<uInt>(head.size()));
  const uLong block_crc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uint64_t left = total - head.size();
  for (; left > zeros.size(); left -= zeros.size()) {
    out.insert(out.end(), block.begin(), block.end());
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(zeros.size()));
  }
  const Bytes tail = segment(zeros.data(), static_cast<size_t>(left), Z_FINISH);
  out.insert(out.end(), tail.begin(), tail.end());
  crc = crc32_combine(crc, crc32(0, zeros.data(), static_cast<uInt>(left)), static_cast<z_off_t>(left));
  deflateEnd(&z);
  if (!ok) return {};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
  return out;
}

// The two bombs every reader must refuse early, about 2 MB of gzip each
// inflating to 2 GiB: zeros only (a root that is not a compound), and a
// valid root whose first entry is a byte array declaring 2147483647 entries.
inline constexpr uint64_t kBombInflated = uint64_t{2} << 30;
inline std::vector<uint8_t> zeros_bomb() { return gzip_bomb({}, kBombInflated); }
inline std::vector<uint8_t> array_bomb() {
  const uint8_t head[] = {10, 0, 0, 7, 0, 1, 'b', 0x7f, 0xff, 0xff, 0xff};
  return gzip_bomb(head, kBombInflated);
}

}  // namespace brindlex::testing
