// A small PNG writer for tests, benchmarks and fuzz corpora. It writes
// chunks exactly as told, so it can make every colour type and bit depth,
// interlaced headers, bad checksums, truncated files and decompression bombs.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::testing {

class PngBuilder {
 public:
  PngBuilder() { bytes_.assign({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}); }

  // A chunk with its length and checksum; `crc_xor` spoils the checksum.
  PngBuilder& chunk(std::string_view type, std::string_view data, uint32_t crc_xor = 0) {
    put32(uint32_t(data.size()));
    const size_t start = bytes_.size();
    bytes_.insert(bytes_.end(), type.begin(), type.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    uint32_t crc = uint32_t(crc32(0, bytes_.data() + start, uInt(bytes_.size() - start)));
    put32(crc ^ crc_xor);
    return *this;
  }

  PngBuilder& ihdr(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                   uint8_t interlace = 0) {
    std::string d;
    append32(d, width);
    append32(d, height);
    d += char(bit_depth);
    d += char(colour_type);
    d += '\0';  // compression
    d += '\0';  // filter method
    d += char(interlace);
    return chunk("IHDR", d);
  }

  // Image data: scanlines, each a filter byte followed by the row's bytes,
  // compressed into one IDAT chunk.
  PngBuilder& idat(std::string_view scanlines) { return chunk("IDAT", deflate(scanlines)); }

  PngBuilder& iend() { return chunk("IEND", ""); }

  std::vector<uint8_t> bytes() const { return bytes_; }

  // Rows given without filter bytes, each `row_bytes` long, become scanlines
  // with filter type 0.
  static std::string unfiltered(std::string_view rows, size_t row_bytes) {
    std::string out;
    for (size_t at = 0; at < rows.size(); at += row_bytes) {
      out += '\0';
      out.append(rows.substr(at, row_bytes));
    }
    return out;
  }

  static std::string deflate(std::string_view data, int level = 6) {
    uLongf size = compressBound(uLong(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              uLong(data.size()), level);
    out.resize(size);
    return out;
  }

  static void append32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift & 0xff);
  }

 private:
  void put32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(v >> shift & 0xff));
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace brindlex::testing
