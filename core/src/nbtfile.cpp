#include "nbtfile.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "nbtstream.h"
#include "platform/gzip.h"

namespace brindlex {

namespace {

// How much of a gzipped document is first inflated by the streaming decoder
// and walked: a bomb is refused by its first bytes, without inflating the
// rest, and a small document is inflated only once. The rest of a member
// whose document ended in the head is checked a buffer of the same size at a
// time and not kept.
constexpr size_t kDocumentHead = size_t{64} << 10;
constexpr size_t kCheckBuffer = kDocumentHead;

bool is_short_input(const CoreError& e) { return e == CoreError::io("failed to fill whole buffer"); }

}  // namespace

// Inflated under the bounded pre-pass, with the same outcome as walking the
// whole member first and inflating it afterwards: a bound broken before any
// damage in the member is the error, then the member's own failure. Memory:
// the head, then either the rest of the member checked a piece at a time
// (when the document ended in the head), or the whole member inflated at once
// (never more than kGzipMaxInflated bytes).
Result<PageBytes> inflate_nbt_document(std::span<const uint8_t> gz, bool walk_whole) {
  GzipDecoder decoder(gz);
  // Storage grows with what is inflated, so a small member costs little.
  const size_t head =
      static_cast<size_t>(std::min<uint64_t>(kDocumentHead, decoder.max_remaining_output() + 1));
  PageBytes doc;
  size_t got = 0;
  bool ended = false;
  std::string failure;
  while (got < head) {
    if (got == doc.size()) doc.resize(std::min(head, std::max<size_t>(got * 2, 16384)));
    auto n = decoder.read(doc.data() + got, doc.size() - got);
    if (!n.ok()) {
      failure = std::move(n).error();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    got += *n;
  }
  doc.resize(got);
  auto walk = assert_bounded_uncompressed(doc);
  if (!walk.ok() && !is_short_input(walk.error())) return walk.error();
  if (!failure.empty()) return CoreError::io(std::move(failure));
  if (walk.ok()) {
    // The document ended in the head; the rest of the member must still
    // decode, within the bound, but is not kept.
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(kCheckBuffer, decoder.max_remaining_output() + 1));
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[size]);
    for (;;) {
      auto n = decoder.read(scratch.get(), size);
      if (!n.ok()) return CoreError::io(std::move(n).error());
      if (*n == 0) return doc;
    }
  }
  if (ended) return walk.error();
  // A larger document: inflated whole at once (much faster than streaming),
  // then walked. When the member fails part way, the walk runs over the part
  // inflated before the failure, so that a bound broken before the damage is
  // still the error reported.
  PageBytes().swap(doc);
  auto whole = gzip_decompress_into(gz, doc, kGzipMaxInflated);
  if (!whole.ok()) {
    auto early = assert_bounded_uncompressed(doc);
    if (!early.ok() && !is_short_input(early.error())) return early.error();
    return CoreError::io(std::move(whole).error());
  }
  if (walk_whole) BX_TRY(assert_bounded_uncompressed(doc));
  return doc;
}

Result<NbtCompound> read_nbt_document(std::span<const uint8_t> bytes) {
  PageBytes inflated;
  std::span<const uint8_t> doc = bytes;
  if (is_gzip(bytes)) {
    BX_ASSIGN_OR_RETURN(inflated, inflate_nbt_document(bytes));
    doc = inflated;
  } else {
    BX_TRY(assert_bounded_uncompressed(doc));
  }
  auto root = read_nbt(doc, kNbtMaxSequence);
  if (!root.ok()) return CoreError::nbt(std::move(root).error());
  return std::move(root).value();
}

Result<std::vector<uint8_t>> write_nbt_gzip(NbtCompound root) {
  auto raw = write_nbt(root, "");
  if (!raw.ok()) return CoreError::nbt(std::move(raw).error());
  return gzip_encode(*raw);
}

Result<std::vector<uint8_t>> gzip_encode(std::span<const uint8_t> bytes) {
  auto gz = gzip_compress(bytes);
  if (!gz.ok()) return CoreError::io(std::move(gz).error());
  return std::move(gz).value();
}

Result<std::vector<uint32_t>> read_varints(std::span<const uint8_t> data, uint64_t count) {
  if (count > kMaxVarintCells)
    return CoreError::msg(
        fmt::format("this schematic stores every cell, including air. {} cells is past the limit of {}.",
                    count, kMaxVarintCells));
  // Every value takes at least one byte, so this also bounds the output by the input.
  if (data.size() < count) return CoreError::msg("schematic block data is shorter than the volume");
  std::vector<uint32_t> out(static_cast<size_t>(count));
  size_t at = 0;
  for (auto& value : out) {
    uint32_t v = 0;
    for (int k = 0;; ++k) {
      if (at >= data.size()) return CoreError::msg("schematic block data ended early");
      const uint8_t b = data[at++];
      if (k == 4) {
        if (b & 0x80) return CoreError::msg("varint is too long");
        v |= static_cast<uint32_t>(b & 0x0F) << 28;
        break;
      }
      v |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) break;
    }
    value = v;
  }
  return out;
}

namespace {

// Truncation toward zero into 64 bits: NaN gives 0, values beyond give the nearest end.
int64_t truncate_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

std::optional<int64_t> as_i64(const NbtValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return truncate_i64(static_cast<double>(x));
        } else {
          return std::nullopt;
        }
      },
      value.v);
}

}  // namespace

std::optional<std::vector<uint8_t>> byte_array_bytes(const NbtValue& value) {
  const auto* a = value.get_if<std::vector<int8_t>>();
  if (!a) return std::nullopt;
  return std::vector<uint8_t>(a->begin(), a->end());
}

std::optional<int32_t> as_i32(const NbtValue& value) {
  const auto x = as_i64(value);
  if (!x || *x < INT32_MIN || *x > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*x);
}

std::optional<std::vector<int32_t>> as_i32s(const NbtValue& value) {
  if (const auto* a = value.get_if<std::vector<int32_t>>()) return *a;
  const auto* list = value.list();
  if (!list) return std::nullopt;
  std::vector<int32_t> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    const auto x = as_i32(e);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

std::optional<int32_t> get_i32(const NbtCompound& compound, std::string_view key) {
  const auto it = compound.find(key);
  if (it == compound.end()) return std::nullopt;
  return as_i32(it->second);
}

std::optional<std::string> as_string(const NbtValue& value) {
  if (const auto* s = value.string()) return *s;
  const auto x = as_i64(value);
  if (!x) return std::nullopt;
  return fmt::format("{}", *x);
}

std::optional<std::string> get_str(const NbtCompound& compound, std::string_view key) {
  const auto it = compound.find(key);
  if (it == compound.end()) return std::nullopt;
  return as_string(it->second);
}

NbtCompound string_map(const std::map<std::string, std::string>& properties) {
  NbtCompound out;
  for (const auto& [k, v] : properties) out.emplace(k, NbtValue(v));
  return out;
}

}  // namespace brindlex
