/*
 * Converts NBT values to and from tagged JSON objects of the form {"t": word, "v": value}.
 * nbt_to_json walks a value recursively, taking the type word from kTypeWords by the value's tag.
 * json_to_nbt and json_to_compound each create a fresh Reader, whose value, list and compound
 * methods call one another and share two depth counters. Numbers are coerced leniently, so a wrong
 * kind becomes 0. Bad structure, sizes past the NBT limits and over-deep nesting return errors
 * instead.
 */
#include "nbtjson.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

#include "nbtstream.h"
#include "platform/text.h"

namespace brindlex {

namespace {

// Indexed by the numeric tag, so the order runs from tag 0 ("end") to tag 12 ("long_array").
constexpr const char* kTypeWords[13] = {"end",      "byte",      "short",      "int",    "long",
                                        "float",    "double",    "byte_array", "string", "list",
                                        "compound", "int_array", "long_array"};

// Integer rule: a JSON integer within the signed 64-bit range, else 0.
int64_t int_rule(const JsonValue& v) {
  // An unsigned value above INT64_MAX, such as 2^63, gives 0 instead of wrapping to a negative
  // number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats, strings, booleans and null all give 0, so 1.5 becomes 0.
  return 0;
}

// Integers also count as numbers, so 3 gives 3.0; anything else gives 0.0.
double float_rule(const JsonValue& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Rounds to the nearest float; beyond the float range (past the halfway point
// above FLT_MAX) the result is infinite, without an out-of-range conversion.
float to_float(double d) {
  // Halfway between FLT_MAX and 2^128; round-to-nearest would carry any finite value at or past it
  // to infinity, so it is mapped by hand to avoid an out-of-range cast.
  constexpr double kHalfwayPastMax = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= kHalfwayPastMax) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

// JSON cannot carry NaN or infinities; a null read back by float_rule becomes 0.0.
JsonValue number_or_null(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr); }

JsonValue text_json(const std::string& s) {
  // Bytes that are not valid UTF-8 are replaced, so such a string does not come back byte for
  // byte.
  return is_valid_utf8(s) ? JsonValue(s) : JsonValue(utf8_lossy(s));
}

template <class T>
JsonValue int_array_json(const std::vector<T>& a) {
  JsonValue out = JsonValue::array();
  for (T x : a) out.push_back(static_cast<int64_t>(x));
  return out;
}

bool string_fits(std::string_view s) {
  // Modified UTF-8 is never shorter than UTF-8; only measure when it might not fit.
  return s.size() <= kNbtMaxStringBytes / 3 || utf8_to_mutf8(s).size() <= kNbtMaxStringBytes;
}

Result<void> check_entries(std::string_view type, size_t count, size_t limit) {
  if (count > limit)
    return CoreError::msg(fmt::format("nbt {} of {} entries is past the limit of {}", type, count, limit));
  return {};
}

// Both counters rise on entry and fall only on success; after an error the Reader is dropped, so
// the unbalanced counts are never reused.
struct Reader {
  uint32_t compounds = 0;  // compound levels open
  uint32_t levels = 0;     // list and compound levels open

  Result<NbtValue> value(const JsonValue& json) {
    if (!json.is_object()) return CoreError::msg("nbt json must be an object with t and v");
    const auto t = json.find("t");
    if (t == json.end() || !t->is_string()) return CoreError::msg("nbt json is missing t");
    const auto v = json.find("v");
    if (v == json.end()) return CoreError::msg("nbt json is missing v");
    const auto& type = t->get_ref<const std::string&>();
    // The narrowing casts wrap, so 300 read as a byte gives 44.
    if (type == "byte") return NbtValue(static_cast<int8_t>(int_rule(*v)));
    if (type == "short") return NbtValue(static_cast<int16_t>(int_rule(*v)));
    if (type == "int") return NbtValue(static_cast<int32_t>(int_rule(*v)));
    if (type == "long") return NbtValue(int_rule(*v));
    if (type == "float") return NbtValue(to_float(float_rule(*v)));
    if (type == "double") return NbtValue(float_rule(*v));
    if (type == "string") {
      // A v that is not a string gives an empty string, not an error.
      if (!v->is_string()) return NbtValue(std::string());
      const auto& s = v->get_ref<const std::string&>();
      if (!string_fits(s)) return CoreError::msg("nbt string is longer than 65535 bytes");
      return NbtValue(s);
    }
    if (type == "list") return list(*v);
    if (type == "compound") {
      BX_ASSIGN_OR_RETURN(NbtCompound c, compound(*v));
      return NbtValue(std::move(c));
    }
    if (type == "byte_array" || type == "int_array") {
      const bool bytes = type == "byte_array";
      // The entry count is checked before converting; an int array is allowed the byte limit
      // divided by 4. When v is not an array, int_list refuses it.
      if (v->is_array())
        BX_TRY(check_entries(type, v->size(), static_cast<size_t>(kNbtMaxArrayBytes / (bytes ? 1 : 4))));
      BX_ASSIGN_OR_RETURN(std::vector<int32_t> ints, int_list(*v));
      if (!bytes) return NbtValue(std::move(ints));
      std::vector<int8_t> out;
      out.reserve(ints.size());
      // Each value is cut to 32 bits and then to 8, so 255 becomes -1.
      for (int32_t x : ints) out.push_back(static_cast<int8_t>(x));
      return NbtValue(std::move(out));
    }
    if (type == "long_array") {
      if (!v->is_array()) return CoreError::msg("nbt array must be a list of numbers");
      BX_TRY(check_entries(type, v->size(), static_cast<size_t>(kNbtMaxArrayBytes / 8)));
      std::vector<int64_t> out;
      out.reserve(v->size());
      for (const auto& e : *v) out.push_back(int_rule(e));
      return NbtValue(std::move(out));
    }
    return CoreError::msg(fmt::format("unknown nbt type {}", type));
  }

  Result<NbtValue> list(const JsonValue& v) {
    if (!v.is_array()) return CoreError::msg("nbt list must be an array");
    BX_TRY(check_entries("list", v.size(), kNbtMaxListLen));
    // The depth is checked before recursing, so deep nesting fails with an error and does not go
    // one level further.
    if (levels + 1 > kTaggedMaxDepth) return CoreError::msg("nbt json is nested too deeply");
    ++levels;
    NbtList out;
    out.reserve(v.size());
    for (const auto& e : v) {
      BX_ASSIGN_OR_RETURN(NbtValue x, value(e));
      // Every writer gives a list one element tag; a list of mixed kinds
      // could not be written back as it was read.
      if (!out.empty() && x.tag() != out.front().tag())
        return CoreError::msg(fmt::format("nbt list elements must all have one type, found {} after {}",
                                          kTypeWords[static_cast<int>(x.tag())],
                                          kTypeWords[static_cast<int>(out.front().tag())]));
      out.push_back(std::move(x));
    }
    // Reached only when every element converted.
    --levels;
    return NbtValue(std::move(out));
  }

  Result<NbtCompound> compound(const JsonValue& v) {
    if (!v.is_object()) return CoreError::msg("nbt compound must be an object");
    // A compound counts toward both limits, while a list counts only toward levels.
    if (compounds + 1 > kTaggedMaxCompoundDepth || levels + 1 > kTaggedMaxDepth)
      return CoreError::msg("nbt json is nested too deeply");
    ++compounds;
    ++levels;
    NbtCompound out;
    for (const auto& [name, e] : v.items()) {
      // Keys use the same modified UTF-8 length rule as string values.
      if (!string_fits(name)) return CoreError::msg("nbt compound key is longer than 65535 bytes");
      BX_ASSIGN_OR_RETURN(NbtValue x, value(e));
      out.emplace(name, std::move(x));
    }
    --compounds;
    --levels;
    return out;
  }
};

}  // namespace

JsonValue tagged(std::string_view type, JsonValue value) {
  JsonValue out = JsonValue::object();
  out["t"] = std::string(type);
  out["v"] = std::move(value);
  return out;
}

JsonValue nbt_to_json(const NbtValue& value) {
  const char* word = kTypeWords[static_cast<int>(value.tag())];
  return std::visit(
      [word](const auto& x) -> JsonValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // A float widens to double exactly before the finiteness check.
          return tagged(word, number_or_null(static_cast<double>(x)));
        } else if constexpr (std::is_integral_v<T>) {
          return tagged(word, static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return tagged(word, text_json(x));
        } else if constexpr (std::is_same_v<T, NbtList>) {
          JsonValue out = JsonValue::array();
          for (const auto& e : x) out.push_back(nbt_to_json(e));
          return tagged(word, std::move(out));
        } else if constexpr (std::is_same_v<T, NbtCompound>) {
          // The JSON object keeps its keys in ascending byte order.
          JsonValue out = JsonValue::object();
          // Keys that are not valid UTF-8 are replaced so that the JSON holds valid text.
          for (const auto& [name, e] : x) out[is_valid_utf8(name) ? name : utf8_lossy(name)] = nbt_to_json(e);
          return tagged(word, std::move(out));
        } else {
          // Only the three array kinds reach this branch.
          return tagged(word, int_array_json(x));
        }
      },
      value.v);
}

JsonValue compound_to_json(const NbtCompound& compound) { return nbt_to_json(NbtValue(compound)); }

Result<NbtValue> json_to_nbt(const JsonValue& json) {
  // Each call starts from zero depth.
  Reader r;
  return r.value(json);
}

Result<NbtCompound> json_to_compound(const JsonValue& json) {
  Reader r;
  // The bare object is read as a compound, so it uses one compound level itself.
  return r.compound(json);
}

Result<std::vector<int32_t>> int_list(const JsonValue& json) {
  if (!json.is_array()) return CoreError::msg("nbt array must be a list of numbers");
  std::vector<int32_t> out;
  out.reserve(json.size());
  // The integer rule is applied first and then cut to 32 bits, so 4294967297 gives 1.
  for (const auto& e : json) out.push_back(static_cast<int32_t>(int_rule(e)));
  return out;
}

}  // namespace brindlex
