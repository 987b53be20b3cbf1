#include "nbtstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "nbtfile.h"
#include "platform/text.h"

namespace brindlex {

namespace {

constexpr size_t kGzipBuffer = 65536;
// Estimated memory cost of building values (see kNbtMaxBuildBytes).
constexpr uint64_t kValueCost = kNbtValueCost;
constexpr uint64_t kEntryCost = kNbtEntryCost;

// The fewest payload bytes one list element of the tag takes.
size_t min_payload(uint8_t tag) {
  static constexpr uint8_t kMin[13] = {1, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};
  return tag < 13 ? kMin[tag] : 1;
}

CoreError short_input() { return CoreError::io("failed to fill whole buffer"); }

}  // namespace

Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

Parser Parser::over_bytes(std::span<const uint8_t> bytes) {
  Parser p;
  p.cur_ = bytes.data();
  p.end_ = bytes.data() + bytes.size();
  return p;
}

Parser Parser::over_gzip(std::span<const uint8_t> bytes, uint64_t max_inflated, GzipEngine engine) {
  Parser p;
  p.gz_ = std::make_unique<GzipDecoder>(bytes, max_inflated, engine);
  p.buf_.resize(kGzipBuffer);
  p.cur_ = p.end_ = p.buf_.data();
  return p;
}

Parser Parser::over_file(std::span<const uint8_t> bytes, GzipEngine engine) {
  return is_gzip(bytes) ? over_gzip(bytes, kGzipMaxInflated, engine) : over_bytes(bytes);
}

bool Parser::fail(CoreError e) {
  if (!failed_) {
    failed_ = true;
    err_ = std::move(e);
  }
  return false;
}

// Refills the buffer from the gzip decoder; false at the end or on an error.
bool Parser::refill() {
  if (failed_) return false;
  if (!gz_) return fail(short_input());
  auto n = gz_->read(buf_.data(), buf_.size());
  if (!n.ok()) return fail(CoreError::io(n.error()));
  if (*n == 0) return fail(short_input());
  cur_ = buf_.data();
  end_ = buf_.data() + *n;
  return true;
}

bool Parser::take_slow(uint8_t* out, size_t n) {
  if (failed_) return false;
  while (n > 0) {
    if (cur_ == end_ && !refill()) return false;
    const size_t k = std::min(n, static_cast<size_t>(end_ - cur_));
    std::memcpy(out, cur_, k);
    cur_ += k;
    out += k;
    n -= k;
  }
  return true;
}

bool Parser::drop_slow(uint64_t n) {
  if (failed_) return false;
  for (;;) {
    const size_t avail = static_cast<size_t>(end_ - cur_);
    if (avail >= n) {
      cur_ += n;
      return true;
    }
    n -= avail;
    cur_ = end_;
    if (!refill()) return false;
  }
}

bool Parser::str(std::string& out) {
  uint16_t n;
  if (!r16(n)) return false;
  out.resize(n);
  if (n != 0 && !take(reinterpret_cast<uint8_t*>(out.data()), n)) return false;
  bool ascii = true;
  for (char c : out) ascii &= static_cast<unsigned char>(c) < 0x80;
  // The game writes modified UTF-8 (NUL as C0 80, supplementary characters
  // as surrogate pairs); files of other tools, and older ones of ours, hold
  // plain UTF-8. Both decode; what is neither becomes U+FFFD.
  if (!ascii) out = mutf8_to_utf8(out);
  return true;
}

bool Parser::alen(uint32_t elem_size, int32_t& n) {
  uint32_t raw;
  if (!r32(raw)) return false;
  n = static_cast<int32_t>(raw);
  if (n < 0) return fail(CoreError::msg("nbt array length is negative"));
  int32_t bytes;
  if (__builtin_mul_overflow(n, static_cast<int32_t>(elem_size), &bytes))
    return fail(CoreError::msg("nbt array is too large"));
  if (bytes > kNbtMaxArrayBytes)
    return fail(CoreError::msg(fmt::format("nbt array of {} entries is outside the supported range", n)));
  return true;
}

// Element tag and count of a list payload, with the count bound.
bool Parser::list_head(uint8_t& elem, int32_t& n) {
  uint32_t raw;
  if (!r8(elem) || !r32(raw)) return false;
  n = static_cast<int32_t>(raw);
  if (raw > kNbtMaxListLen)
    return fail(CoreError::msg(fmt::format("nbt list length {} is outside the supported range", n)));
  return true;
}

bool Parser::enter_compound() {
  if (depth_ + 1 > kNbtMaxCompoundDepth) return fail(CoreError::msg("nbt compound is nested too deeply"));
  if (nest_ + 1 > kNbtMaxDepth) return fail(CoreError::msg("nbt lists are nested too deeply"));
  ++depth_;
  ++nest_;
  return true;
}

bool Parser::enter_list() {
  if (nest_ + 1 > kNbtMaxDepth) return fail(CoreError::msg("nbt lists are nested too deeply"));
  ++nest_;
  return true;
}

bool Parser::charge(uint64_t cost) {
  built_ += cost;
  if (built_ > build_limit_)
    return fail(
        CoreError::msg(fmt::format("nbt document builds more than {} bytes of values", build_limit_)));
  return true;
}

// Storage to reserve for a list of n elements: never more than the bytes
// that can still come could fill (over gzip, what the compressed input left
// can inflate to at most).
size_t Parser::reserve_hint(int32_t n, size_t min_bytes) const {
  uint64_t known = static_cast<uint64_t>(end_ - cur_);
  if (gz_) known += gz_->max_remaining_output();
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), known / min_bytes));
}

bool Parser::skip_(uint8_t tag) {
  switch (tag) {
    case 1:
      return drop(1);
    case 2:
      return drop(2);
    case 3:
      return drop(4);
    case 4:
      return drop(8);
    case 5:
      return drop(4);
    case 6:
      return drop(8);
    case 7: {
      int32_t n;
      if (!alen(1, n)) return false;
      if (walk_) price(static_cast<uint64_t>(n));
      return drop(static_cast<uint64_t>(n));
    }
    case 8: {
      uint16_t n;
      if (!r16(n)) return false;
      if (walk_) price_string(n);
      return drop(n);
    }
    case 9: {
      if (!enter_list()) return false;
      uint8_t elem;
      int32_t n;
      if (!list_head(elem, n)) return false;
      // Entries of compounds inside a list are never recorded.
      const uint32_t parent = walk_parent_;
      walk_parent_ = kNoParent;
      if (walk_) price(static_cast<uint64_t>(n) * kValueCost);
      // Fixed-size elements are passed over in one step.
      static constexpr uint8_t kFixed[7] = {0, 1, 2, 4, 8, 4, 8};
      if (n > 0 && elem >= 1 && elem <= 6) {
        if (!drop(static_cast<uint64_t>(n) * kFixed[elem])) return false;
      } else {
        for (int32_t i = 0; i < n; ++i) {
          if (!skip_(elem)) return false;
        }
      }
      walk_parent_ = parent;
      leave_list();
      return true;
    }
    case 10:
      return enter_compound() && skip_body();
    case 11: {
      int32_t n;
      if (!alen(4, n)) return false;
      if (walk_) price(static_cast<uint64_t>(n) * 4);
      return drop(static_cast<uint64_t>(n) * 4);
    }
    case 12: {
      int32_t n;
      if (!alen(8, n)) return false;
      if (walk_) price(static_cast<uint64_t>(n) * 8);
      return drop(static_cast<uint64_t>(n) * 8);
    }
    default:
      return fail(CoreError::msg(fmt::format("unsupported nbt tag {}", tag)));
  }
}

// The entries of a compound body already entered, up to and with its End.
bool Parser::skip_body() {
  if (!skip_entries()) return false;
  leave_compound();
  return true;
}

bool Parser::skip_entries() {
  for (;;) {
    uint8_t tag;
    if (!r8(tag)) return false;
    if (tag == 0) return true;
    uint16_t name;
    if (!r16(name)) return false;
    if (!walk_) {
      if (!drop(name) || !skip_(tag)) return false;
      continue;
    }
    const uint8_t* name_at = cur_;
    price(kEntryCost);
    price_string(name);
    if (!drop(name)) return false;
    const uint32_t parent = walk_parent_;
    // Recording stops once the document is past what reading it may build:
    // it is refused then, and the index must not grow without bound.
    if (parent == kNoParent || walk_->build_bytes > kNbtMaxBuildBytes) {
      walk_parent_ = kNoParent;
      if (!skip_(tag)) return false;
      walk_parent_ = parent;
      continue;
    }
    const auto at = static_cast<uint32_t>(walk_->entries.size());
    // The body of a compound entry lies one level below this compound's.
    const bool indexed = tag == 10 && depth_ + 1 <= walk_levels_;
    walk_->entries.push_back(NbtEntryRef{parent, tag, indexed, std::span<const uint8_t>(name_at, name), {}});
    const uint8_t* payload_at = cur_;
    walk_parent_ = indexed ? at : kNoParent;
    if (!skip_(tag)) return false;
    walk_parent_ = parent;
    walk_->entries[at].payload = std::span<const uint8_t>(payload_at, static_cast<size_t>(cur_ - payload_at));
  }
}

void Parser::price_string(uint16_t n) {
  // Built strings are priced by their bytes once decoded to UTF-8; the bytes
  // are in memory (walk mode), unless the input ends first and the walk fails.
  if (static_cast<size_t>(end_ - cur_) < n) return;
  const std::string_view raw(reinterpret_cast<const char*>(cur_), n);
  bool ascii = true;
  for (char c : raw) ascii &= static_cast<unsigned char>(c) < 0x80;
  price(ascii ? n : mutf8_to_utf8(raw).size());
}

Result<void> Parser::skip_root_entries() {
  if (!skip_entries()) return error();
  return {};
}

template <class T>
bool Parser::array_(int32_t n, std::vector<T>& out) {
  const size_t count = static_cast<size_t>(n);
  if (!charge(count * sizeof(T))) return false;
  // Grow with the bytes actually read, so a count the input cannot back
  // never reserves its full size.
  size_t done = 0;
  while (done < count) {
    const size_t piece = std::min(count - done, kGzipBuffer / sizeof(T));
    out.resize(done + piece);
    if (!take(reinterpret_cast<uint8_t*>(out.data() + done), piece * sizeof(T))) return false;
    done += piece;
  }
  if constexpr (std::endian::native == std::endian::little) {
    for (auto& x : out) {
      if constexpr (sizeof(T) == 4) {
        x = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(x)));
      } else if constexpr (sizeof(T) == 8) {
        x = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(x)));
      }
    }
  }
  return true;
}

bool Parser::value_(uint8_t tag, NbtValue& out) {
  switch (tag) {
    case 1: {
      uint8_t b;
      if (!r8(b)) return false;
      out.v = static_cast<int8_t>(b);
      return true;
    }
    case 2: {
      uint16_t x;
      if (!r16(x)) return false;
      out.v = static_cast<int16_t>(x);
      return true;
    }
    case 3: {
      uint32_t x;
      if (!r32(x)) return false;
      out.v = static_cast<int32_t>(x);
      return true;
    }
    case 4: {
      uint64_t x;
      if (!r64(x)) return false;
      out.v = static_cast<int64_t>(x);
      return true;
    }
    case 5: {
      uint32_t x;
      if (!r32(x)) return false;
      out.v = std::bit_cast<float>(x);
      return true;
    }
    case 6: {
      uint64_t x;
      if (!r64(x)) return false;
      out.v = std::bit_cast<double>(x);
      return true;
    }
    case 7: {
      int32_t n;
      std::vector<int8_t> a;
      if (!alen(1, n) || !array_(n, a)) return false;
      out.v = std::move(a);
      return true;
    }
    case 8: {
      std::string s;
      if (!str(s) || !charge(s.size())) return false;
      out.v = std::move(s);
      return true;
    }
    case 9: {
      if (!enter_list()) return false;
      uint8_t elem;
      int32_t n;
      if (!list_head(elem, n)) return false;
      NbtList list;
      if (n > 0) list.reserve(reserve_hint(n, min_payload(elem)));
      for (int32_t i = 0; i < n; ++i) {
        if (!charge(kValueCost)) return false;
        list.emplace_back();
        if (!value_(elem, list.back())) return false;
      }
      leave_list();
      out.v = std::move(list);
      return true;
    }
    case 10: {
      NbtCompound c;
      if (!compound_(c)) return false;
      out.v = std::move(c);
      return true;
    }
    case 11: {
      int32_t n;
      std::vector<int32_t> a;
      if (!alen(4, n) || !array_(n, a)) return false;
      out.v = std::move(a);
      return true;
    }
    case 12: {
      int32_t n;
      std::vector<int64_t> a;
      if (!alen(8, n) || !array_(n, a)) return false;
      out.v = std::move(a);
      return true;
    }
    default:
      return fail(CoreError::msg(fmt::format("unsupported nbt tag {}", tag)));
  }
}

bool Parser::compound_(NbtCompound& out) {
  if (!enter_compound()) return false;
  for (;;) {
    uint8_t tag;
    if (!r8(tag)) return false;
    if (tag == 0) {
      leave_compound();
      return true;
    }
    std::string name;
    if (!str(name) || !charge(kEntryCost + name.size())) return false;
    NbtValue v;
    if (!value_(tag, v)) return false;
    // Names written in order (as every writer of ours writes them) go in at
    // the end without a search.
    out.insert_or_assign(out.end(), std::move(name), std::move(v));
  }
}

// A list of compounds given the list's tag; other kinds are skipped, then refused.
bool Parser::compound_list_(uint8_t tag, std::vector<NbtCompound>& out) {
  if (tag != 9) return skip_(tag) && fail(CoreError::msg("expected a list of compounds"));
  if (!enter_list()) return false;
  uint8_t elem;
  int32_t n;
  if (!list_head(elem, n)) return false;
  if (n > 0 && elem != 10) {
    for (int32_t i = 0; i < n; ++i) {
      if (!skip_(elem)) return false;
    }
    return fail(CoreError::msg("expected a list of compounds"));
  }
  if (n > 0) out.reserve(reserve_hint(n, 1));
  for (int32_t i = 0; i < n; ++i) {
    if (!charge(sizeof(NbtCompound))) return false;
    out.emplace_back();
    if (!compound_(out.back())) return false;
  }
  leave_list();
  return true;
}

// An integer of tag 1, 2 or 3 read straight from the stream (the accessor
// rule gives every such value); other tags are read as values and converted.
bool Parser::small_int_(uint8_t tag, std::optional<int32_t>& out) {
  if (tag == 3 && end_ - cur_ >= 4) [[likely]] {
    uint32_t x;
    std::memcpy(&x, cur_, 4);
    cur_ += 4;
    out = static_cast<int32_t>(from_be32(x));
    return true;
  }
  return small_int_slow_(tag, out);
}

bool Parser::small_int_slow_(uint8_t tag, std::optional<int32_t>& out) {
  switch (tag) {
    case 1: {
      uint8_t b;
      if (!r8(b)) return false;
      out = static_cast<int8_t>(b);
      return true;
    }
    case 2: {
      uint16_t x;
      if (!r16(x)) return false;
      out = static_cast<int16_t>(x);
      return true;
    }
    case 3: {
      uint32_t x;
      if (!r32(x)) return false;
      out = static_cast<int32_t>(x);
      return true;
    }
    default: {
      NbtValue v;
      if (!value_(tag, v)) return false;
      out = as_i32(v);
      return true;
    }
  }
}

// One block compound. Taken field by field as it streams past, with the same
// outcome as reading it whole and applying the accessors: a later key replaces
// an earlier one, and the checks run after the End tag. Only "nbt" is built.
bool Parser::block_(BlockRec& out) {
  enum class Field { Absent, Bad, Good };
  Field state = Field::Absent, pos = Field::Absent;
  uint64_t pos_count = 0;
  int32_t pos_values[3] = {0, 0, 0};
  if (!enter_compound()) return false;
  for (;;) {
    uint8_t tag;
    if (!r8(tag)) return false;
    if (tag == 0) break;
    // Names are compared on their raw bytes: a name that is not plain ASCII
    // decodes with U+FFFD and so cannot equal one of the three keys.
    uint16_t len;
    if (!r16(len)) return false;
    char name[5];
    if (len > sizeof name) {
      if (!drop(len) || !skip_(tag)) return false;
      continue;
    }
    if (!take(reinterpret_cast<uint8_t*>(name), len)) return false;
    const bool is_state = len == 5 && std::memcmp(name, "state", 5) == 0;
    const bool is_pos = len == 3 && std::memcmp(name, "pos", 3) == 0;
    const bool is_nbt = len == 3 && !is_pos && std::memcmp(name, "nbt", 3) == 0;
    if (is_state) {
      std::optional<int32_t> x;
      if (!small_int_(tag, x)) return false;
      state = x ? Field::Good : Field::Bad;
      if (x) out.state = *x;
    } else if (is_pos) {
      // A list of numbers or an int array; every other kind gives nothing.
      pos = Field::Good;
      pos_count = 0;
      auto keep = [&](int32_t x) {
        if (pos_count < 3) pos_values[pos_count] = x;
        ++pos_count;
      };
      if (tag == 9) {
        if (!enter_list()) return false;
        uint8_t elem;
        int32_t n;
        if (!list_head(elem, n)) return false;
        for (int32_t i = 0; i < n; ++i) {
          std::optional<int32_t> x;
          if (!small_int_(elem, x)) return false;
          if (!x) pos = Field::Bad;
          keep(x.value_or(0));
        }
        leave_list();
      } else if (tag == 11) {
        int32_t n;
        if (!alen(4, n)) return false;
        for (int32_t i = 0; i < n; ++i) {
          uint32_t x;
          if (!r32(x)) return false;
          keep(static_cast<int32_t>(x));
        }
      } else {
        if (!skip_(tag)) return false;
        pos = Field::Bad;
      }
    } else if (is_nbt) {
      NbtValue v;
      if (!value_(tag, v)) return false;
      if (auto* c = v.get_if<NbtCompound>()) {
        out.nbt = std::move(*c);
      } else {
        out.nbt.reset();
      }
    } else if (!skip_(tag)) {
      return false;
    }
  }
  leave_compound();
  if (state != Field::Good) return fail(CoreError::msg("structure block is missing a palette index"));
  if (pos != Field::Good) return fail(CoreError::msg("structure block is missing pos"));
  if (pos_count != 3) return fail(CoreError::msg("structure block pos must have 3 values"));
  out.pos = {pos_values[0], pos_values[1], pos_values[2]};
  return true;
}

// The block entry every writer of the format writes for a block without
// data: "state" as an Int, "pos" as a List of three Ints, End. Taken in one
// step when it lies whole in the buffer, with the outcome block_ would give;
// otherwise nothing is read and the result is false.
bool Parser::plain_block_(BlockRec& out) {
  static constexpr uint8_t kState[] = {3, 0, 5, 's', 't', 'a', 't', 'e'};
  static constexpr uint8_t kPos[] = {9, 0, 3, 'p', 'o', 's', 3, 0, 0, 0, 3};
  constexpr size_t kSize = sizeof kState + 4 + sizeof kPos + 12 + 1;
  if (static_cast<size_t>(end_ - cur_) < kSize || depth_ + 1 > kNbtMaxCompoundDepth ||
      nest_ + 2 > kNbtMaxDepth)
    return false;
  if (std::memcmp(cur_, kState, sizeof kState) != 0 || std::memcmp(cur_ + 12, kPos, sizeof kPos) != 0 ||
      cur_[kSize - 1] != 0)
    return false;
  auto at = [&](size_t offset) {
    uint32_t x;
    std::memcpy(&x, cur_ + offset, 4);
    return static_cast<int32_t>(from_be32(x));
  };
  out.state = at(8);
  out.pos = {at(23), at(27), at(31)};
  out.nbt.reset();
  cur_ += kSize;
  return true;
}

Result<uint8_t> Parser::u8() {
  uint8_t v;
  if (!r8(v)) return err_;
  return v;
}
Result<uint16_t> Parser::u16() {
  uint16_t v;
  if (!r16(v)) return err_;
  return v;
}
Result<int32_t> Parser::i32() {
  uint32_t v;
  if (!r32(v)) return err_;
  return static_cast<int32_t>(v);
}
Result<int64_t> Parser::i64() {
  uint64_t v;
  if (!r64(v)) return err_;
  return static_cast<int64_t>(v);
}
Result<std::string> Parser::string() {
  std::string s;
  if (!str(s)) return err_;
  return s;
}
Result<void> Parser::discard(uint64_t n) {
  if (!drop(n)) return err_;
  return {};
}
Result<int32_t> Parser::array_len(uint32_t elem_size) {
  int32_t n;
  if (!alen(elem_size, n)) return err_;
  return n;
}
Result<void> Parser::skip(uint8_t tag) {
  if (!skip_(tag)) return err_;
  return {};
}
Result<NbtValue> Parser::value(uint8_t tag) {
  NbtValue v;
  if (!value_(tag, v)) return err_;
  return v;
}
Result<NbtCompound> Parser::compound() {
  NbtCompound c;
  if (!compound_(c)) return err_;
  return c;
}

Result<int32_t> Parser::expect_i32(uint8_t tag) {
  switch (tag) {
    case 1: {
      uint8_t b;
      if (!r8(b)) return err_;
      return static_cast<int32_t>(static_cast<int8_t>(b));
    }
    case 2: {
      uint16_t s;
      if (!r16(s)) return err_;
      return static_cast<int32_t>(static_cast<int16_t>(s));
    }
    case 3: {
      uint32_t i;
      if (!r32(i)) return err_;
      return static_cast<int32_t>(i);
    }
    default:
      if (skip_(tag)) fail(CoreError::msg("expected an integer"));
      return err_;
  }
}

Result<std::vector<int32_t>> Parser::int_array() {
  int32_t n;
  std::vector<int32_t> out;
  if (!alen(4, n) || !array_(n, out)) return err_;
  return out;
}

Result<std::vector<NbtCompound>> Parser::read_compound_list(uint8_t tag) {
  std::vector<NbtCompound> out;
  if (!compound_list_(tag, out)) return err_;
  return out;
}

Result<std::vector<NbtCompound>> Parser::read_first_palette(uint8_t tag) {
  std::vector<NbtCompound> palette;
  if (tag != 9) {
    if (skip_(tag)) fail(CoreError::msg("palettes list is missing"));
    return err_;
  }
  if (!enter_list()) return err_;
  uint8_t elem;
  int32_t n;
  if (!list_head(elem, n)) return err_;
  for (int32_t i = 0; i < n; ++i) {
    const bool ok = (i == 0 && elem == 9) ? compound_list_(9, palette) : skip_(elem);
    if (!ok) return err_;
  }
  leave_list();
  return palette;
}

template <class Reserve, class Add>
bool Parser::blocks_(uint8_t tag, Reserve&& reserve, Add&& add) {
  if (tag != 9) {
    if (skip_(tag)) fail(CoreError::msg("structure NBT is missing blocks"));
    return false;
  }
  if (!enter_list()) return false;
  uint8_t elem;
  int32_t n;
  if (!list_head(elem, n)) return false;
  if (n > 0 && elem != 10) {
    for (int32_t i = 0; i < n; ++i) {
      if (!skip_(elem)) return false;
    }
    return fail(CoreError::msg("structure blocks are not compounds"));
  }
  // A block record takes at least 26 bytes of input ("state" and "pos" as ints).
  if (n > 0) reserve(reserve_hint(n, 26));
  BlockRec rec;
  for (int32_t i = 0; i < n; ++i) {
    // Only the record and its block-entity data stay built; the rest of the
    // element is dropped once read, so it is not kept on the bill.
    const uint64_t before = built_;
    if (!charge(sizeof(BlockRec))) return false;
    if (!plain_block_(rec)) {
      rec = BlockRec{};
      if (!block_(rec)) return false;
      if (!rec.nbt) built_ = before + sizeof(BlockRec);
    }
    add(rec);
  }
  leave_list();
  return true;
}

bool Parser::gzip_ends_within(uint64_t n) {
  if (!gz_) return true;
  uint64_t rest = static_cast<uint64_t>(end_ - cur_);
  while (rest <= n) {
    auto got = gz_->read(buf_.data(), buf_.size());
    if (!got.ok()) return false;
    if (*got == 0) return true;
    rest += *got;
  }
  return false;
}

Result<std::vector<BlockRec>> Parser::read_blocks(uint8_t tag) {
  std::vector<BlockRec> out;
  if (!blocks_(
          tag, [&](size_t n) { out.reserve(n); }, [&](BlockRec& rec) { out.push_back(std::move(rec)); }))
    return err_;
  return out;
}

Result<void> Parser::read_blocks(uint8_t tag, std::vector<PackedBlock>& blocks,
                                 std::vector<NbtCompound>& data) {
  blocks.clear();
  data.clear();
  auto add = [&](BlockRec& rec) {
    uint32_t at = 0;
    if (rec.nbt) {
      data.push_back(std::move(*rec.nbt));
      at = static_cast<uint32_t>(data.size());
    }
    blocks.push_back(PackedBlock{rec.state, rec.pos, at});
  };
  if (!blocks_(
          tag, [&](size_t n) { blocks.reserve(n); }, add))
    return err_;
  return {};
}

namespace {

// The bounded walk over a whole document: root tag, name, entries.
Result<void> walk_document(Parser& p) {
  BX_ASSIGN_OR_RETURN(uint8_t tag, p.u8());
  if (tag != 10) return CoreError::msg("schematic root is not a compound");
  BX_ASSIGN_OR_RETURN(uint16_t name_len, p.u16());
  BX_TRY(p.discard(name_len));
  return p.skip_root_entries();
}

}  // namespace

Result<NbtDocumentIndex> index_document(std::span<const uint8_t> doc, uint32_t levels) {
  NbtDocumentIndex index;
  Parser p = Parser::over_bytes(doc);
  p.walk_ = &index;
  p.walk_levels_ = levels;
  p.walk_parent_ = kNbtRootCompound;
  BX_TRY(walk_document(p));
  if (index.build_bytes > kNbtMaxBuildBytes) {
    return CoreError::nbt(fmt::format("nbt document builds more than {} bytes of values", kNbtMaxBuildBytes));
  }
  index.by_parent.resize(index.entries.size());
  for (uint32_t i = 0; i < index.by_parent.size(); ++i) index.by_parent[i] = i;
  std::stable_sort(index.by_parent.begin(), index.by_parent.end(),
                   [&](uint32_t a, uint32_t b) { return index.entries[a].parent < index.entries[b].parent; });
  return index;
}

Result<void> assert_bounded_uncompressed(std::span<const uint8_t> bytes) {
  Parser p = Parser::over_bytes(bytes);
  return walk_document(p);
}

Result<void> assert_bounded(std::span<const uint8_t> file) {
  if (!is_gzip(file)) return assert_bounded_uncompressed(file);
  Parser p = Parser::over_gzip(file);
  return walk_document(p);
}

}  // namespace brindlex
