// The bounded streaming NBT parser. Schematic files are hostile: the parser
// reads a document front to back in one pass, over memory or over a gzip
// stream, builds only what its caller asks for, and checks every count against
// its bound before anything of that size is read or kept.
//
// Bounds, each applied wherever the construct is met:
//   list count       0..16000000
//   array            count >= 0, count x element size <= 32 MiB
//   compounds        at most 64 levels below the root
//   lists+compounds  at most kNbtMaxDepth (512) levels below the root together,
//                    so lists of lists cannot exhaust the call stack
//   built values     at most kNbtMaxBuildBytes estimated bytes per pass (value,
//                    compound and the list readers); a refusal is a CoreError
//   gzip             at most kGzipMaxInflated inflated bytes
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "platform/gzip.h"
#include "platform/nbt.h"

namespace brindlex {

inline constexpr uint32_t kNbtMaxListLen = 16000000;
inline constexpr int64_t kNbtMaxArrayBytes = 33554432;
inline constexpr uint32_t kNbtMaxCompoundDepth = 64;

// One entry of a structure file's "blocks" list.
struct BlockRec {
  int32_t state = 0;
  std::array<int32_t, 3> pos{0, 0, 0};
  std::optional<NbtCompound> nbt;

  bool operator==(const BlockRec&) const = default;
};

// One entry of a structure file's "blocks" list as the Create reader keeps
// it: a BlockRec whose block-entity data lies in a list beside the blocks.
struct PackedBlock {
  int32_t state = 0;
  std::array<int32_t, 3> pos{0, 0, 0};
  uint32_t data = 0;  // 1 + the index of its block-entity data in that list; 0 for none
};

// One entry of a compound, as it lies in a document held in memory
// (index_document).
struct NbtEntryRef {
  uint32_t parent = 0;  // the compound holding it: kNbtRootCompound or an entry's index
  uint8_t tag = 0;
  bool indexed = false;              // a compound whose own entries were recorded
  std::span<const uint8_t> name;     // as stored (modified UTF-8)
  std::span<const uint8_t> payload;  // the value's bytes
};
inline constexpr uint32_t kNbtRootCompound = UINT32_MAX;

// The entries of a document's upper compounds, and what building it would cost.
struct NbtDocumentIndex {
  std::vector<NbtEntryRef> entries;  // in document order
  std::vector<uint32_t> by_parent;   // indices into entries, ordered by parent, then document order
  uint64_t build_bytes = 0;          // the estimate read_nbt charges against kNbtMaxBuildBytes
};

// One pass over one document. Every operation gives its result or the first
// error met; after an error the parser must not be used again (its position
// and nesting counts are left wherever the failure was met). Reader failures are CoreError::Io ("failed to
// fill whole buffer" at the end of the input, or the gzip codec's text); every
// other failure is a CoreError::Message. Owns its gzip decoder; the input bytes
// must outlive the parser.
class Parser {
 public:
  // Reads the bytes as they are.
  static Parser over_bytes(std::span<const uint8_t> bytes);
  // Reads the bytes through the gzip decoder.
  static Parser over_gzip(std::span<const uint8_t> bytes, uint64_t max_inflated = kGzipMaxInflated,
                          GzipEngine engine = GzipEngine::Zlib);
  // over_gzip when the input is at least 2 bytes and starts 1F 8B, else over_bytes.
  static Parser over_file(std::span<const uint8_t> bytes, GzipEngine engine = GzipEngine::Zlib);

  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  // Primitives: exactly 1, 2, 4 or 8 bytes, big-endian.
  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<int32_t> i32();
  Result<int64_t> i64();
  // A u16 length, then that many bytes decoded as Java's modified UTF-8 or
  // as plain UTF-8 (both forms are met in files), each maximal invalid
  // subsequence replaced by U+FFFD. Never fails on content.
  Result<std::string> string();
  // Reads and drops n bytes without a buffer of that size.
  Result<void> discard(uint64_t n);
  // A signed 32-bit count checked against the array bounds for elements of
  // elem_size (1, 4 or 8) bytes: negative, overflow, more than 32 MiB.
  Result<int32_t> array_len(uint32_t elem_size);

  // Passes over one payload of the tag without building it.
  Result<void> skip(uint8_t tag);
  // Reads one payload of the tag.
  Result<NbtValue> value(uint8_t tag);
  // Reads one compound body (its tag and name already read).
  Result<NbtCompound> compound();

  // Typed reads, given the tag the stream gave for the value. Where the kind is
  // wrong the value is skipped first; an error inside that skip wins.
  Result<int32_t> expect_i32(uint8_t tag);
  Result<std::vector<int32_t>> int_array();
  Result<std::vector<NbtCompound>> read_compound_list(uint8_t tag);
  Result<std::vector<NbtCompound>> read_first_palette(uint8_t tag);
  Result<std::vector<BlockRec>> read_blocks(uint8_t tag);
  // read_blocks into `blocks` and `data` (both replaced), with the same
  // outcome and the same charge against the build bound.
  Result<void> read_blocks(uint8_t tag, std::vector<PackedBlock>& blocks, std::vector<NbtCompound>& data);

  // Whether the input is inflated by GzipEngine::Fast.
  bool fast_gzip() const { return gz_ && gz_->engine() == GzipEngine::Fast; }
  // After a pass: whether the rest of the gzip member inflates without a
  // failure, its trailer checked, to at most `n` more bytes (true when the
  // input is not gzipped). Reads what it checks; the pass is over.
  bool gzip_ends_within(uint64_t n);

  // Compound bodies open below the root.
  uint32_t depth() const { return depth_; }
  // Replaces the bound on what this pass may build (tests use small bounds).
  void set_build_limit(uint64_t bytes) { build_limit_ = bytes; }

  // Walks the root's entries (root tag and name already read) without building.
  Result<void> skip_root_entries();

 private:
  Parser() = default;

  bool fail(CoreError e);
  Result<void> error() const { return err_; }
  bool take_slow(uint8_t* out, size_t n);
  bool take(uint8_t* out, size_t n) {
    if (static_cast<size_t>(end_ - cur_) >= n) {
      std::memcpy(out, cur_, n);
      cur_ += n;
      return true;
    }
    return take_slow(out, n);
  }
  bool drop(uint64_t n) {
    if (static_cast<uint64_t>(end_ - cur_) >= n) {
      cur_ += n;
      return true;
    }
    return drop_slow(n);
  }
  bool drop_slow(uint64_t n);
  bool refill();
  // Big-endian reads; the common case is a few bytes already in the buffer.
  bool r8(uint8_t& v) {
    if (cur_ != end_) {
      v = *cur_++;
      return true;
    }
    return take_slow(&v, 1);
  }
  bool r16(uint16_t& v) {
    uint8_t b[2];
    if (!take(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool r32(uint32_t& v) {
    uint32_t x;
    if (!take(reinterpret_cast<uint8_t*>(&x), 4)) return false;
    v = from_be32(x);
    return true;
  }
  bool r64(uint64_t& v) {
    uint32_t hi, lo;
    if (!r32(hi) || !r32(lo)) return false;
    v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  static uint32_t from_be32(uint32_t x) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(x);
    return x;
  }
  bool str(std::string& out);
  bool alen(uint32_t elem_size, int32_t& n);
  bool list_head(uint8_t& elem, int32_t& n);
  bool enter_compound();
  bool enter_list();
  void leave_compound() {
    --depth_;
    --nest_;
  }
  void leave_list() { --nest_; }
  bool charge(uint64_t cost);
  bool skip_(uint8_t tag);
  bool skip_body();
  // The entries of a compound body up to and with its End (not leaving it).
  bool skip_entries();
  // Walk mode (index_document): prices a string of n bytes at the cursor.
  void price_string(uint16_t n);
  void price(uint64_t cost) { walk_->build_bytes += cost; }
  bool value_(uint8_t tag, NbtValue& out);
  bool compound_(NbtCompound& out);
  template <class T>
  bool array_(int32_t n, std::vector<T>& out);
  bool compound_list_(uint8_t tag, std::vector<NbtCompound>& out);
  bool small_int_(uint8_t tag, std::optional<int32_t>& out);
  bool small_int_slow_(uint8_t tag, std::optional<int32_t>& out);
  bool block_(BlockRec& out);
  bool plain_block_(BlockRec& out);
  template <class Reserve, class Add>
  bool blocks_(uint8_t tag, Reserve&& reserve, Add&& add);
  size_t reserve_hint(int32_t n, size_t min_bytes) const;

  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::unique_ptr<GzipDecoder> gz_;  // null when reading memory
  std::vector<uint8_t> buf_;         // decoded bytes when reading gzip
  bool failed_ = false;
  CoreError err_;
  uint32_t depth_ = 0;  // compound bodies open below the root
  uint32_t nest_ = 0;   // lists and compound bodies open below the root
  uint64_t built_ = 0;
  uint64_t build_limit_ = kNbtMaxBuildBytes;
  // Walk mode only (memory input): the index being made, how many compound
  // levels below the root are recorded, and the compound whose entries the
  // walk is in when they are recorded (kNoParent otherwise).
  static constexpr uint32_t kNoParent = UINT32_MAX - 1;
  NbtDocumentIndex* walk_ = nullptr;
  uint32_t walk_levels_ = 0;
  uint32_t walk_parent_ = kNoParent;

  friend Result<NbtDocumentIndex> index_document(std::span<const uint8_t> doc, uint32_t levels);
};

// Walks a whole uncompressed document held in memory as assert_bounded does,
// with the same first error, recording the entries of the root and of the
// compounds whose bodies lie at most `levels` compounds below it (entries of
// compounds inside lists excepted), and pricing what building every value
// would cost as read_nbt prices it. A document past kNbtMaxBuildBytes is
// refused with read_nbt's CoreError::Nbt once the walk has passed it whole.
// The index points into doc, which must outlive it.
Result<NbtDocumentIndex> index_document(std::span<const uint8_t> doc, uint32_t levels);

// Walks a whole file (gunzipped on the fly when it starts 1F 8B) and reports
// the first bound it breaks, without building anything. Bytes after the root's
// End tag are not read.
Result<void> assert_bounded(std::span<const uint8_t> file);
// The same over bytes that are never taken for gzip.
Result<void> assert_bounded_uncompressed(std::span<const uint8_t> bytes);

}  // namespace brindlex
