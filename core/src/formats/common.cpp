#include "formats/common.h"

#include <fmt/format.h>

#include "platform/gzip.h"
#include "platform/text.h"

namespace brindlex::formats_internal {

namespace {

// Walks a compound body once, checking the writers' bounds when `check` is
// set, and adding up its measure.
class Walk {
 public:
  explicit Walk(bool check) : check_(check) {}
  NbtMeasure measure;

  std::optional<std::string> compound(const NbtCompound& c, uint32_t depth, uint32_t containers,
                                      std::span<const std::string_view> skip = {}) {
    if (check_ && depth > kMaxCompoundDepth) {
      return fmt::format("its compounds are nested more than {} levels deep", kMaxCompoundDepth);
    }
    if (check_ && containers > kNbtMaxDepth) {
      return fmt::format("its lists and compounds are nested more than {} levels deep", kNbtMaxDepth);
    }
    for (const auto& [name, value] : c) {
      if (!skip.empty() && std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      const StringCut n = cut_string(name);
      measure.bytes += 1 + 2 + n.encoded;
      measure.built += kNbtEntryCost + n.decoded;
      if (auto p = this->value(value, depth, containers)) return p;
    }
    measure.bytes += 1;  // End
    return std::nullopt;
  }

 private:
  std::optional<std::string> array(uint64_t count, uint64_t element_size) {
    if (check_ && count * element_size > kMaxArrayBytes) {
      return fmt::format("an array of {} entries is past the {} byte limit", count, kMaxArrayBytes);
    }
    measure.bytes += 4 + count * element_size;
    measure.built += count * element_size;
    return std::nullopt;
  }

  // `depth` and `containers` are those of the compound or list holding v.
  std::optional<std::string> value(const NbtValue& v, uint32_t depth, uint32_t containers) {
    if (const auto* c = v.compound()) return compound(*c, depth + 1, containers + 1);
    if (const auto* l = v.list()) {
      if (check_ && containers + 1 > kNbtMaxDepth) {
        return fmt::format("its lists and compounds are nested more than {} levels deep", kNbtMaxDepth);
      }
      if (check_ && l->size() > kMaxList) {
        return fmt::format("a list of {} entries is past the limit of {}", l->size(), kMaxList);
      }
      measure.bytes += 1 + 4;
      for (const auto& e : *l) {
        if (check_ && e.tag() != l->front().tag())
          return std::string("a list mixes values of different kinds");
        measure.built += kNbtValueCost;
        if (auto p = value(e, depth, containers + 1)) return p;
      }
      return std::nullopt;
    }
    if (const auto* s = v.string()) {
      const StringCut cut = cut_string(*s);
      measure.bytes += 2 + cut.encoded;
      measure.built += cut.decoded;
      return std::nullopt;
    }
    if (const auto* a = v.get_if<std::vector<int8_t>>()) return array(a->size(), 1);
    if (const auto* a = v.get_if<std::vector<int32_t>>()) return array(a->size(), 4);
    if (const auto* a = v.get_if<std::vector<int64_t>>()) return array(a->size(), 8);
    static constexpr uint8_t kNumberBytes[] = {1, 2, 4, 8, 4, 8};
    measure.bytes += kNumberBytes[v.v.index()];  // the numbers come first in the variant
    return std::nullopt;
  }

  bool check_;
};

}  // namespace

StringCut cut_string(std::string_view s) {
  StringCut cut;
  size_t i = 0;
  // The common case: ASCII without NUL is its own encoding.
  while (i < s.size() && i < kNbtMaxStringBytes && static_cast<uint8_t>(s[i]) - 1u < 0x7Fu) ++i;
  cut.end = cut.encoded = cut.decoded = i;
  if (i == s.size() || i == kNbtMaxStringBytes) return cut;
  cut.plain = false;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = 1, encoded = 1, decoded = 1;
    if (b == 0) {
      encoded = 2;  // C0 80
    } else if (b >= 0x80) {
      const Utf8Scalar sc = next_utf8_scalar(s, i);
      len = sc.len;
      const uint32_t cp = sc.ok ? sc.cp : 0xFFFD;
      encoded = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 6;  // a surrogate pair above
      decoded = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    if (cut.encoded + encoded > kNbtMaxStringBytes) break;
    i += len;
    cut.end = i;
    cut.encoded += encoded;
    cut.decoded += decoded;
  }
  return cut;
}

std::optional<std::string> nbt_problem(const NbtCompound& compound, uint32_t depth, uint32_t containers,
                                       NbtMeasure* measure, std::span<const std::string_view> skip) {
  Walk walk(true);
  auto problem = walk.compound(compound, depth, containers, skip);
  if (!problem && measure) *measure += walk.measure;
  return problem;
}

NbtMeasure nbt_measure(const NbtCompound& compound) {
  Walk walk(false);
  walk.compound(compound, 0, 0);
  return walk.measure;
}

std::optional<CoreError> reader_total_problem(std::string_view format, NbtMeasure total) {
  if (total.bytes > kGzipMaxInflated) {
    return CoreError::msg(fmt::format(
        "this build takes {} bytes in a {} file before compression, but a reader inflates at most {}",
        total.bytes, format, kGzipMaxInflated));
  }
  if (total.built > kNbtMaxBuildBytes) {
    return CoreError::msg(
        fmt::format("reading this build back from a {} file would build an estimated {} bytes of values, "
                    "but a reader builds at most {}",
                    format, total.built, kNbtMaxBuildBytes));
  }
  return std::nullopt;
}

}  // namespace brindlex::formats_internal

#include "nbtfile.h"
#include "store.h"

namespace brindlex::formats_internal {

CoreError file_block_limit_error() {
  return CoreError::msg(fmt::format("this file has more than {} blocks, which is the limit", kBlockLimit));
}

Result<NbtCompound> read_document(std::span<const uint8_t> bytes) { return read_nbt_document(bytes); }

Result<std::vector<uint8_t>> write_document(const NbtCompound& root, std::string_view format) {
  NbtMeasure total = nbt_measure(root);
  total.bytes += 3;  // the root's tag and empty name
  if (auto why = reader_total_problem(format, total)) return *why;
  auto raw = write_nbt(root, "");
  if (!raw) return CoreError::nbt(raw.error());
  return gzip_encode(*raw);
}

const NbtValue* find(const NbtCompound& c, std::string_view key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

std::optional<double> number(const NbtValue& n) {
  if (const auto* b = n.get_if<int8_t>()) return double(*b);
  if (const auto* s = n.get_if<int16_t>()) return double(*s);
  if (const auto* i = n.get_if<int32_t>()) return double(*i);
  if (const auto* l = n.get_if<int64_t>()) return double(*l);
  if (const auto* f = n.get_if<float>()) return double(*f);
  if (const auto* d = n.get_if<double>()) return *d;
  return std::nullopt;
}

}  // namespace brindlex::formats_internal
