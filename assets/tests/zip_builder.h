// A small ZIP writer for tests and benchmarks. Unlike a real archiver it can
// lie: an entry may declare an uncompressed size or a checksum other than
// its data's, which is how hostile jars are built.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::testing {

// Entries are appended to local_ as they are added; bytes() then adds the central directory and
// end records built from entries_, so bytes() may be called after any number of adds, and again
// later.
class ZipBuilder {
 public:
  // Default Options give a deflated entry whose headers state its real size and checksum.
  struct Options {
    bool deflate = true;
    std::optional<uint32_t> declared_size;  // written instead of the real size
    std::optional<uint32_t> crc;            // written instead of the real checksum
  };

  ZipBuilder& add(std::string_view name, std::string_view data) { return add(name, data, Options{}); }
  ZipBuilder& add(std::string_view name, std::string_view data, Options options) {
    // The CRC-32 covers the uncompressed data, so a forged crc replaces the checksum of what
    // inflates, not of the stored bytes.
    const uint32_t real_crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    std::string stored = options.deflate ? raw_deflate(data) : std::string(data);
    // The offset is taken before the local header is written. The compressed size is the true
    // stored length; only the uncompressed size and the checksum can be forged.
    Entry e{std::string(name),
            options.deflate ? uint16_t{8} : uint16_t{0},
            options.crc.value_or(real_crc),
            static_cast<uint32_t>(stored.size()),
            options.declared_size.value_or(uint32_t(data.size())),
            static_cast<uint32_t>(local_.size())};
    // Fields follow the local file header's order. Version 20 suffices for deflate, and with a
    // zero extra length the data follows the name directly.
    put32(local_, 0x04034b50);
    put16(local_, 20);
    put16(local_, 0x0800);  // names are UTF-8
    put16(local_, e.method);
    put32(local_, 0);  // time and date
    put32(local_, e.crc);
    put32(local_, e.compressed);
    put32(local_, e.declared);
    put16(local_, uint16_t(e.name.size()));
    put16(local_, 0);
    local_ += e.name;
    local_ += stored;
    entries_.push_back(std::move(e));
    return *this;
  }
  // A directory entry (the name should end with "/").
  ZipBuilder& add_directory(std::string_view name) { return add(name, "", Options{false, {}, {}}); }

  // The central directory starts right after the last local record, which is why local_.size() is
  // written as its offset.
  std::string bytes() const {
    std::string out = local_;
    std::string central;
    for (const Entry& e : entries_) {
      put32(central, 0x02014b50);
      put16(central, 20);
      put16(central, 20);
      put16(central, 0x0800);
      put16(central, e.method);
      put32(central, 0);
      put32(central, e.crc);
      put32(central, e.compressed);
      put32(central, e.declared);
      put16(central, uint16_t(e.name.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, 0);
      put32(central, e.offset);
      central += e.name;
    }
    out += central;
    // Past 65535 entries the count only fits the ZIP64 end records.
    const bool zip64 = entries_.size() > 0xffff;
    if (zip64) {
      // The ZIP64 locator written after this record points back at this offset.
      const uint64_t record_offset = out.size();
      put32(out, 0x06064b50);
      // 44 is the record's length after its signature and this length field.
      put64(out, 44);
      put16(out, 45);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, entries_.size());
      put64(out, entries_.size());
      put64(out, central.size());
      put64(out, local_.size());
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, record_offset);
      put32(out, 1);
    }
    // With ZIP64 the classic counts are set to 0xffff, so readers take the real counts from the
    // ZIP64 record.
    const uint16_t count = zip64 ? uint16_t{0xffff} : uint16_t(entries_.size());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, uint32_t(central.size()));
    put32(out, uint32_t(local_.size()));
    put16(out, 0);
    return out;
  }
  std::vector<uint8_t> byte_vector() const {
    std::string b = bytes();
    return {b.begin(), b.end()};
  }

 private:
  struct Entry {
    std::string name;
    uint16_t method;
    uint32_t crc;
    uint32_t compressed;
    uint32_t declared;
    uint32_t offset;
  };

  // Values are little-endian: put32(out, 0x04034b50) appends the bytes 50 4b 03 04.
  static void put16(std::string& out, uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
  }
  static void put32(std::string& out, uint32_t v) {
    put16(out, uint16_t(v & 0xffff));
    put16(out, uint16_t(v >> 16));
  }
  static void put64(std::string& out, uint64_t v) {
    put32(out, uint32_t(v & 0xffffffff));
    put32(out, uint32_t(v >> 32));
  }
  // Deflates once for a run of entries with the same data.
  std::string raw_deflate(std::string_view data) {
    // Only the previous input is remembered; comparing sizes first skips the byte comparison for
    // most new data.
    if (data.size() == last_input_.size() && data == last_input_) return last_output_;
    last_input_ = std::string(data);
    last_output_ = deflate_now(data);
    return last_output_;
  }
  static std::string deflate_now(std::string_view data) {
    z_stream z{};
    // Window bits of -15 give a raw deflate stream with no zlib header or trailer, as ZIP entries
    // store it. Sizing the output by deflateBound lets one Z_FINISH call complete the stream.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::string local_;
  // Kept so bytes() can repeat each entry's method, sizes, checksum and offset in its central
  // record.
  std::vector<Entry> entries_;
  std::string last_input_;
  std::string last_output_;
};

}  // namespace brindlex::testing
