#include "formats/common.h"

#include <fmt/format.h>

namespace brindlex::formats_internal {

namespace {

std::optional<std::string> value_problem(const NbtValue& v, uint32_t depth, uint32_t containers);

std::optional<std::string> compound_problem(const NbtCompound& c, uint32_t depth, uint32_t containers) {
  if (depth > kMaxCompoundDepth) {
    return fmt::format("its compounds are nested more than {} levels deep", kMaxCompoundDepth);
  }
  if (containers > kNbtMaxDepth) {
    return fmt::format("its lists and compounds are nested more than {} levels deep", kNbtMaxDepth);
  }
  for (const auto& [name, value] : c) {
    if (auto p = value_problem(value, depth, containers)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> array_problem(uint64_t count, uint64_t element_size) {
  if (count * element_size > kMaxArrayBytes) {
    return fmt::format("an array of {} entries is past the {} byte limit", count, kMaxArrayBytes);
  }
  return std::nullopt;
}

// `depth` and `containers` are those of the compound or list holding v.
std::optional<std::string> value_problem(const NbtValue& v, uint32_t depth, uint32_t containers) {
  if (const auto* c = v.compound()) return compound_problem(*c, depth + 1, containers + 1);
  if (const auto* l = v.list()) {
    if (containers + 1 > kNbtMaxDepth) {
      return fmt::format("its lists and compounds are nested more than {} levels deep", kNbtMaxDepth);
    }
    if (l->size() > kMaxList) {
      return fmt::format("a list of {} entries is past the limit of {}", l->size(), kMaxList);
    }
    for (const auto& e : *l) {
      if (e.tag() != l->front().tag()) return std::string("a list mixes values of different kinds");
      if (auto p = value_problem(e, depth, containers + 1)) return p;
    }
    return std::nullopt;
  }
  if (const auto* a = v.get_if<std::vector<int8_t>>()) return array_problem(a->size(), 1);
  if (const auto* a = v.get_if<std::vector<int32_t>>()) return array_problem(a->size(), 4);
  if (const auto* a = v.get_if<std::vector<int64_t>>()) return array_problem(a->size(), 8);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nbt_problem(const NbtCompound& compound, uint32_t depth, uint32_t containers) {
  return compound_problem(compound, depth, containers);
}

}  // namespace brindlex::formats_internal

#include "nbtfile.h"
#include "store.h"

namespace brindlex::formats_internal {

CoreError file_block_limit_error() {
  return CoreError::msg(fmt::format("this file has more than {} blocks, which is the limit", kBlockLimit));
}

Result<NbtCompound> read_document(std::span<const uint8_t> bytes) { return read_nbt_document(bytes); }

Result<std::vector<uint8_t>> write_document(const NbtCompound& root) {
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
