// In-memory NBT values and the binary codec of the game's Named Binary Tag
// format: big-endian numbers, Java's modified UTF-8 for names and strings, a
// named root compound. The codec reads hostile bytes: every length is checked
// against what the input can still hold before anything is allocated, and
// nesting (lists of lists included) is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace brindlex {

enum class NbtTag : uint8_t {
  End = 0,
  Byte = 1,
  Short = 2,
  Int = 3,
  Long = 4,
  Float = 5,
  Double = 6,
  ByteArray = 7,
  String = 8,
  List = 9,
  Compound = 10,
  IntArray = 11,
  LongArray = 12,
};

struct NbtValue;
// Compounds are unordered in meaning; a sorted map makes written files stable.
using NbtCompound = std::map<std::string, NbtValue, std::less<>>;
// A list's element kind is that of its elements; an empty list is written with element tag End.
using NbtList = std::vector<NbtValue>;

struct NbtValue {
  // Alternative index + 1 is the tag number.
  using Variant = std::variant<int8_t, int16_t, int32_t, int64_t, float, double, std::vector<int8_t>,
                               std::string, NbtList, NbtCompound, std::vector<int32_t>, std::vector<int64_t>>;
  Variant v;

  NbtValue() : v(int8_t{0}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, NbtValue>)
  NbtValue(T&& x) : v(std::forward<T>(x)) {}
  NbtValue(const char* s) : v(std::string(s)) {}

  NbtTag tag() const { return static_cast<NbtTag>(v.index() + 1); }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v);
  }
  const NbtCompound* compound() const { return get_if<NbtCompound>(); }
  const NbtList* list() const { return get_if<NbtList>(); }
  const std::string* string() const { return get_if<std::string>(); }

  bool operator==(const NbtValue&) const = default;
};

// The largest element count the whole-document reader accepts for one list or array.
inline constexpr uint64_t kNbtMaxSequence = 100000000;
// Lists and compounds nested deeper than this are refused by the codec.
inline constexpr uint32_t kNbtMaxDepth = 512;
// The most one document may build in memory, as an estimate in bytes of the
// values made (value slots, map entries, string and array contents). A short
// input can otherwise declare millions of small values that each cost far more
// in memory than in the file. The bound leaves room for the largest builds the
// readers accept (a structure file at the 16777216-block limit keeps about
// 1.2 GiB of block records).
inline constexpr uint64_t kNbtMaxBuildBytes = uint64_t{3} << 30;
// The longest string or name NBT can carry, in bytes once encoded (a
// 16-bit length).
inline constexpr size_t kNbtMaxStringBytes = 65535;
// The prices of that estimate, charged alike by every reader: each compound
// entry costs kNbtEntryCost plus its name's bytes, each list element
// kNbtValueCost, each string and array its bytes as read (strings decoded to
// UTF-8). Writers price what they write the same way, so that nothing they
// write is refused by the bound when read back.
inline constexpr uint64_t kNbtValueCost = sizeof(NbtValue);
inline constexpr uint64_t kNbtEntryCost = sizeof(NbtValue) + sizeof(std::string) + 32;  // map node

// Reads one uncompressed NBT document from memory. The root must be a compound;
// its name is read and discarded. Data starting with the gzip bytes 1F 8B is
// refused. Lists and arrays longer than max_sequence, and documents that would
// build more than max_build_bytes (see kNbtMaxBuildBytes), are refused. On
// failure the text says what was wrong (callers wrap it).
Expected<NbtCompound, std::string> read_nbt(std::span<const uint8_t> bytes,
                                            uint64_t max_sequence = kNbtMaxSequence,
                                            uint64_t max_build_bytes = kNbtMaxBuildBytes);

// Writes a root compound with the given root name. Fails (and writes nothing)
// on a string or name longer than 65535 bytes once encoded, a list whose
// elements are of different kinds, or an array too long for its count field.
Expected<std::vector<uint8_t>, std::string> write_nbt(const NbtCompound& root, std::string_view root_name = "");

// write_nbt's refusal of a string or name (`what`) that takes `encoded`
// bytes once encoded, past kNbtMaxStringBytes.
std::string nbt_too_long_text(std::string_view what, size_t encoded);

// Java's modified UTF-8 <-> UTF-8 (invalid UTF-8 input becomes U+FFFD).
std::string mutf8_to_utf8(std::string_view mutf8);
std::string utf8_to_mutf8(std::string_view utf8);

}  // namespace brindlex
