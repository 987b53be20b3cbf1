// Binary NBT codec. Reading never trusts the input: every count is checked
// against what the remaining bytes can still hold before storage is reserved,
// nesting of lists and compounds is bounded together, and the total that one
// document builds in memory is bounded, so a short hostile input cannot make
// the reader allocate far beyond its own size.
#include "platform/nbt.h"

#include "platform/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace brindlex {

namespace {

// ---------------------------------------------------------------------------
// UTF-8 scanning shared by both directions of the modified UTF-8 conversion.

// A three-byte encoding of a UTF-16 code unit (surrogates included), as
// modified UTF-8 writes every unit from U+0800 up.
void put_unit3(std::string& out, uint32_t unit) {
  // Modified UTF-8 writes each UTF-16 unit from U+0800 up as three bytes: the top 4 bits go in the
  // lead byte and 6 bits in each of the next two. For example, unit 0xD83D becomes ED A0 BD. The
  // unit must be below 0x10000, or its high bits spill into the lead byte.
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// A surrogate written as three bytes ED [A0-BF] [80-BF]: gives the unit.
bool surrogate_at(std::string_view s, size_t i, uint32_t lo_first, uint32_t hi_first, uint32_t& unit) {
  // The three-byte window is checked before any byte is indexed, so a truncated sequence at the
  // end of the string simply fails to match.
  if (i + 3 > s.size()) return false;
  const auto b0 = static_cast<uint8_t>(s[i]);
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  const auto b2 = static_cast<uint8_t>(s[i + 2]);
  // The lead ED fixes the top nibble at D. The second byte's range picks the half: A0-AF gives
  // high surrogates D800-DBFF and B0-BF gives low surrogates DC00-DFFF.
  if (b0 != 0xED || b1 < lo_first || b1 > hi_first || (b2 & 0xC0) != 0x80) return false;
  // The unit is rebuilt from the fixed nibble and the low 6 bits of each continuation byte. For
  // example, ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D.
  unit = 0xD000 | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return true;
}

// ---------------------------------------------------------------------------
// Reader.

// A rough price, in bytes, of what building one value costs in memory; it
// only has to grow with the real use so that the build bound means something.
constexpr uint64_t kValueCost = kNbtValueCost;
constexpr uint64_t kEntryCost = kNbtEntryCost;

// The smallest number of payload bytes one element of a list can take, used
// to cap the storage reserved for a declared count.
size_t min_payload(uint8_t tag) {
  // A list element takes 5 bytes (element tag plus count), a string takes 2 (its length), a
  // compound takes 1 (its End tag) and an array takes 4 (its count). The default of 1 keeps the
  // divisor in the list reserve above zero.
  switch (tag) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    case 5:
      return 4;
    case 6:
      return 8;
    case 7:
      return 4;
    case 8:
      return 2;
    case 9:
      return 5;
    case 10:
      return 1;
    case 11:
      return 4;
    case 12:
      return 4;
    default:
      return 1;
  }
}

// Walks big-endian elements of T (4 or 8 bytes) in unaligned bytes, giving them in host
// order, so that vector::assign sizes its storage once and fills it in one
// pass. Only what assign needs of a random-access iterator.
template <class T>
struct BigEndianIter {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  // The pointer has no bounds of its own. The caller must already have checked that the whole
  // range lies inside the input.
  const uint8_t* p;

  // memcpy reads unaligned bytes without undefined behaviour. The byte swap happens only on
  // little-endian hosts, where big-endian data is reversed relative to host order.
  T operator*() const {
    T x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(T) == 4)
        x = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(x)));
      else
        x = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(x)));
    }
    return x;
  }
  BigEndianIter& operator++() {
    p += sizeof(T);
    return *this;
  }
  BigEndianIter operator++(int) {
    BigEndianIter old = *this;
    p += sizeof(T);
    return old;
  }
  BigEndianIter& operator--() {
    p -= sizeof(T);
    return *this;
  }
  BigEndianIter operator--(int) {
    BigEndianIter old = *this;
    p -= sizeof(T);
    return old;
  }
  BigEndianIter& operator-=(difference_type n) { return *this += -n; }
  BigEndianIter operator-(difference_type n) const { return BigEndianIter{*this} -= n; }
  BigEndianIter& operator+=(difference_type n) {
    p += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  BigEndianIter operator+(difference_type n) const { return BigEndianIter{*this} += n; }
  T operator[](difference_type n) const { return *(*this + n); }
  // Distance is measured in elements, so assign can size its storage from the two ends. For
  // example, 12 bytes of int32_t give 3.
  difference_type operator-(const BigEndianIter& o) const {
    return (p - o.p) / static_cast<difference_type>(sizeof(T));
  }
  bool operator==(const BigEndianIter& o) const { return p == o.p; }
  bool operator!=(const BigEndianIter& o) const { return p != o.p; }
  bool operator<(const BigEndianIter& o) const { return p < o.p; }
};

// Reads forward through one cursor, p_, up to end_. It keeps only the first error and sums every
// charged cost in built_ against max_build_.
class Reader {
 public:
  Reader(std::span<const uint8_t> in, uint64_t max_sequence, uint64_t max_build)
      : p_(in.data()), end_(in.data() + in.size()), max_sequence_(max_sequence), max_build_(max_build) {}

  const std::string& error() const { return err_; }

  // The root's tag byte must be 10. Its name is skipped without being decoded or charged.
  bool root(NbtCompound& out) {
    uint8_t tag;
    if (!u8(tag)) return false;
    if (tag != 10) return fail(fmt::format("nbt root is not a compound (tag {})", tag));
    uint16_t name_len;
    if (!u16(name_len)) return false;
    if (!need(name_len)) return false;
    p_ += name_len;
    return compound(out, 0);
  }

 private:
  // Only the first message is kept, so the innermost cause survives as every enclosing call
  // returns false. Returning false lets callers write `return fail(...)`.
  bool fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool need(size_t n) {
    if (left() < n) return fail("nbt data ends early");
    return true;
  }
  // Costs only accumulate. Once the running total passes the bound, this and every later charge
  // fail.
  bool charge(uint64_t cost) {
    built_ += cost;
    if (built_ > max_build_)
      return fail(fmt::format("nbt document builds more than {} bytes of values", max_build_));
    return true;
  }
  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  // These reads do no bounds check of their own: each caller checks need(4) or need(8) first.
  uint32_t be32() {
    uint32_t v = static_cast<uint32_t>(p_[0]) << 24 | static_cast<uint32_t>(p_[1]) << 16 |
                 static_cast<uint32_t>(p_[2]) << 8 | p_[3];
    p_ += 4;
    return v;
  }
  uint64_t be64() {
    // The high half is read into its own statement because the order in which the operands of |
    // are evaluated is unspecified.
    uint64_t hi = be32();
    return hi << 32 | be32();
  }
  // The charge is the decoded size, which can differ from the encoded one. C0 80 decodes to one
  // byte, and a six-byte surrogate pair decodes to four.
  bool str(std::string& out) {
    uint16_t n;
    if (!u16(n) || !need(n)) return false;
    out = mutf8_to_utf8(std::string_view(reinterpret_cast<const char*>(p_), n));
    p_ += n;
    return charge(out.size());
  }
  // A list or array count: not negative, within the sequence bound.
  bool count(const char* what, int32_t& n) {
    if (!need(4)) return false;
    // A count with its top bit set turns negative through the int32_t cast and is refused below.
    n = static_cast<int32_t>(be32());
    if (n < 0) return fail(fmt::format("nbt {} length {} is negative", what, n));
    if (static_cast<uint64_t>(n) > max_sequence_)
      return fail(fmt::format("nbt {} of {} entries is longer than the limit of {}", what, n, max_sequence_));
    return true;
  }
  template <class T>
  bool array(std::vector<T>& out) {
    int32_t n;
    if (!count("array", n)) return false;
    // need(bytes) makes sure the input really holds every element before assign allocates. For
    // example, 1000 longs require 8000 remaining bytes.
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    if (!need(bytes) || !charge(bytes)) return false;
    // One pass from the input into fresh storage: no zero fill first and no
    // second pass to put elements in host byte order.
    if constexpr (sizeof(T) == 1) {
      const T* first = reinterpret_cast<const T*>(p_);
      out.assign(first, first + n);
    } else {
      out.assign(BigEndianIter<T>{p_}, BigEndianIter<T>{p_ + bytes});
    }
    p_ += bytes;
    return true;
  }
  // depth counts the enclosing lists and compounds, so recursion through value and compound stops
  // at kNbtMaxDepth levels.
  bool enter(uint32_t depth) {
    if (depth > kNbtMaxDepth) return fail(fmt::format("nbt is nested deeper than {} levels", kNbtMaxDepth));
    return true;
  }

  bool compound(NbtCompound& out, uint32_t depth) {
    // Entries repeat until a tag byte of 0. Input that ends before that tag fails in u8.
    for (;;) {
      uint8_t tag;
      if (!u8(tag)) return false;
      if (tag == 0) return true;
      std::string name;
      // The entry is charged before its value is read, so a stream of tiny entries is still
      // bounded.
      if (!str(name) || !charge(kEntryCost)) return false;
      NbtValue v;
      if (!value(tag, v, depth)) return false;
      // A repeated name replaces the earlier value, but both entries have already been charged.
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }

  // Reads the payload of `tag` into v; depth counts the containers around it.
  bool value(uint8_t tag, NbtValue& v, uint32_t depth) {
    switch (tag) {
      case 1:
        // Each numeric case checks its width before the unchecked be32 or be64 reads.
        if (!need(1)) return false;
        v.v = static_cast<int8_t>(*p_++);
        return true;
      case 2: {
        uint16_t x;
        if (!u16(x)) return false;
        v.v = static_cast<int16_t>(x);
        return true;
      }
      case 3:
        if (!need(4)) return false;
        v.v = static_cast<int32_t>(be32());
        return true;
      case 4:
        if (!need(8)) return false;
        v.v = static_cast<int64_t>(be64());
        return true;
      case 5:
        if (!need(4)) return false;
        v.v = std::bit_cast<float>(be32());
        return true;
      case 6:
        if (!need(8)) return false;
        v.v = std::bit_cast<double>(be64());
        return true;
      case 7: {
        std::vector<int8_t> a;
        if (!array(a)) return false;
        v.v = std::move(a);
        return true;
      }
      case 8: {
        std::string s;
        if (!str(s)) return false;
        v.v = std::move(s);
        return true;
      }
      case 9: {
        // Depth is checked before the element tag is read.
        if (!enter(depth + 1)) return false;
        uint8_t elem;
        if (!u8(elem)) return false;
        int32_t n;
        if (!count("list", n)) return false;
        NbtList list;
        // With a count of zero, the element tag is not checked and the list stays empty.
        if (n > 0) {
          if (elem == 0 || elem > 12) return fail(fmt::format("unsupported nbt list element tag {}", elem));
          // Never reserve more than the remaining bytes could fill.
          list.reserve(std::min<size_t>(static_cast<size_t>(n), left() / min_payload(elem)));
          for (int32_t i = 0; i < n; ++i) {
            // Each element is charged before its slot is made. A list of compounds can spend one
            // byte per element, so this charge is what bounds its memory.
            if (!charge(kValueCost)) return false;
            list.emplace_back();
            // Elements are read in place through back(), and passing depth + 1 makes lists of
            // lists count toward the same depth bound.
            if (!value(elem, list.back(), depth + 1)) return false;
          }
        }
        v.v = std::move(list);
        return true;
      }
      case 10: {
        if (!enter(depth + 1)) return false;
        NbtCompound c;
        if (!compound(c, depth + 1)) return false;
        v.v = std::move(c);
        return true;
      }
      case 11: {
        std::vector<int32_t> a;
        if (!array(a)) return false;
        v.v = std::move(a);
        return true;
      }
      case 12: {
        std::vector<int64_t> a;
        if (!array(a)) return false;
        v.v = std::move(a);
        return true;
      }
      default:
        return fail(fmt::format("unsupported nbt tag {}", tag));
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t max_sequence_;
  uint64_t max_build_;
  uint64_t built_ = 0;
  std::string err_;
};

// ---------------------------------------------------------------------------
// Writer.

class Writer {
 public:
  // The bytes written so far. On failure, write_nbt returns only err and drops these.
  std::vector<uint8_t> out;
  std::string err;

  // Same first-error-wins rule as the reader.
  bool fail(std::string text) {
    if (err.empty()) err = std::move(text);
    return false;
  }
  void u8(uint8_t v) { out.push_back(v); }
  void be16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void be32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
  }
  void be64(uint64_t v) {
    be32(static_cast<uint32_t>(v >> 32));
    be32(static_cast<uint32_t>(v));
  }
  // The limit applies to the encoded size. For example, 40000 NUL characters become 80000 bytes of
  // C0 80 pairs and are refused.
  bool str(std::string_view text, const char* what) {
    const std::string m = utf8_to_mutf8(text);
    if (m.size() > kNbtMaxStringBytes) return fail(nbt_too_long_text(what, m.size()));
    be16(static_cast<uint16_t>(m.size()));
    out.insert(out.end(), m.begin(), m.end());
    return true;
  }
  // INT32_MAX is the largest count the reader accepts, since it refuses negative int32_t counts.
  bool count(size_t n, const char* what) {
    if (n > static_cast<size_t>(INT32_MAX))
      return fail(fmt::format("nbt {} of {} entries is too long to write", what, n));
    be32(static_cast<uint32_t>(n));
    return true;
  }
  // This uses the same bound as the reader's enter, so nothing is written too deep to be read
  // back.
  bool enter(uint32_t depth) {
    if (depth > kNbtMaxDepth)
      return fail(fmt::format("nbt is nested deeper than {} levels and cannot be written", kNbtMaxDepth));
    return true;
  }

  // The map iterates in name order, giving stable output. Each entry writes its tag, then its
  // name, then its payload, and an End tag closes the compound.
  bool compound(const NbtCompound& c, uint32_t depth) {
    for (const auto& [name, v] : c) {
      u8(static_cast<uint8_t>(v.tag()));
      if (!str(name, "name") || !value(v, depth)) return false;
    }
    u8(0);
    return true;
  }

  bool value(const NbtValue& v, uint32_t depth) {
    switch (v.tag()) {
      case NbtTag::Byte:
        u8(static_cast<uint8_t>(std::get<int8_t>(v.v)));
        return true;
      case NbtTag::Short:
        be16(static_cast<uint16_t>(std::get<int16_t>(v.v)));
        return true;
      case NbtTag::Int:
        be32(static_cast<uint32_t>(std::get<int32_t>(v.v)));
        return true;
      case NbtTag::Long:
        be64(static_cast<uint64_t>(std::get<int64_t>(v.v)));
        return true;
      case NbtTag::Float:
        be32(std::bit_cast<uint32_t>(std::get<float>(v.v)));
        return true;
      case NbtTag::Double:
        be64(std::bit_cast<uint64_t>(std::get<double>(v.v)));
        return true;
      case NbtTag::ByteArray: {
        const auto& a = std::get<std::vector<int8_t>>(v.v);
        if (!count(a.size(), "byte array")) return false;
        for (int8_t x : a) u8(static_cast<uint8_t>(x));
        return true;
      }
      case NbtTag::String:
        return str(std::get<std::string>(v.v), "string");
      case NbtTag::List: {
        if (!enter(depth + 1)) return false;
        const auto& list = std::get<NbtList>(v.v);
        // An empty list is written with element tag End and a count of 0.
        if (list.empty()) {
          u8(0);
          be32(0);
          return true;
        }
        const NbtTag elem = list.front().tag();
        // Every element is checked against the first before the element tag is written.
        for (const auto& e : list) {
          if (e.tag() != elem)
            return fail(fmt::format("nbt list mixes element tags {} and {} and cannot be written",
                                    static_cast<int>(elem), static_cast<int>(e.tag())));
        }
        u8(static_cast<uint8_t>(elem));
        if (!count(list.size(), "list")) return false;
        for (const auto& e : list) {
          if (!value(e, depth + 1)) return false;
        }
        return true;
      }
      case NbtTag::Compound:
        if (!enter(depth + 1)) return false;
        return compound(std::get<NbtCompound>(v.v), depth + 1);
      case NbtTag::IntArray: {
        const auto& a = std::get<std::vector<int32_t>>(v.v);
        if (!count(a.size(), "int array")) return false;
        for (int32_t x : a) be32(static_cast<uint32_t>(x));
        return true;
      }
      case NbtTag::LongArray: {
        const auto& a = std::get<std::vector<int64_t>>(v.v);
        if (!count(a.size(), "long array")) return false;
        for (int64_t x : a) be64(static_cast<uint64_t>(x));
        return true;
      }
      // tag() is index + 1. A variant left valueless by an exception has index npos, which wraps
      // to 0 here and lands on End.
      case NbtTag::End:
        break;
    }
    return fail("nbt value has no tag");
  }
};

}  // namespace

// Decodes byte by byte. ASCII passes through, C0 80 becomes NUL, a well-formed surrogate pair
// becomes one supplementary character, and everything else goes through the standard UTF-8 decoder
// with U+FFFD on error.
std::string mutf8_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The two-byte NUL of modified UTF-8.
    if (b0 == 0xC0 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) == 0x80) {
      out.push_back('\0');
      i += 2;
      continue;
    }
    // A supplementary character written as a surrogate pair of three-byte units.
    uint32_t high, low;
    // For example, ED A0 BD ED B2 A9 gives high 0xD83D and low 0xDCA9, so the code point is
    // 0x10000 + (0x3D << 10) + 0xA9 = 0x1F4A9.
    if (surrogate_at(s, i, 0xA0, 0xAF, high) && surrogate_at(s, i + 3, 0xB0, 0xBF, low)) {
      append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
      i += 6;
      continue;
    }
    // A surrogate unit without a matching partner falls through to the ordinary decoder. The loop
    // advances by sc.len.
    const Utf8Scalar sc = next_utf8_scalar(s, i);
    append_utf8(out, sc.ok ? sc.cp : 0xFFFD);
    i += sc.len;
  }
  return out;
}

// The passthrough range starts at 0x01, so a NUL byte takes the slower path and comes out as C0
// 80.
std::string utf8_to_mutf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 >= 0x01 && b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    const Utf8Scalar sc = next_utf8_scalar(s, i);
    const uint32_t cp = sc.ok ? sc.cp : 0xFFFD;
    i += sc.len;
    if (cp == 0) {
      out.push_back(static_cast<char>(0xC0));
      out.push_back(static_cast<char>(0x80));
    } else if (cp < 0x10000) {
      append_utf8(out, cp);
    } else {
      // For example, 0x1F4A9 leaves v = 0xF4A9, which splits into units 0xD83D and 0xDCA9, written
      // as six bytes.
      const uint32_t v = cp - 0x10000;
      put_unit3(out, 0xD800 + (v >> 10));
      put_unit3(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

Expected<NbtCompound, std::string> read_nbt(std::span<const uint8_t> bytes, uint64_t max_sequence,
                                            uint64_t max_build_bytes) {
  // Both gzip magic bytes must be present. Shorter input goes on to the reader and fails there.
  if (bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B)
    return std::string("nbt data is gzip-compressed and must be decompressed first");
  Reader r(bytes, max_sequence, max_build_bytes);
  NbtCompound root;
  // Reading stops at the root compound's End tag, and any bytes after it are not examined.
  if (!r.root(root)) return r.error();
  return root;
}

std::string nbt_too_long_text(std::string_view what, size_t encoded) {
  return fmt::format("nbt {} is too long to write: {} bytes once encoded, the limit is {}", what, encoded,
                     kNbtMaxStringBytes);
}

// The result is the root tag 10, the root name, then the compound at depth 0. Any failure returns
// only the first error text.
Expected<std::vector<uint8_t>, std::string> write_nbt(const NbtCompound& root, std::string_view root_name) {
  Writer w;
  w.u8(10);
  if (!w.str(root_name, "root name") || !w.compound(root, 0)) return std::move(w.err);
  return std::move(w.out);
}

}  // namespace brindlex
