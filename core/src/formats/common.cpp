#include "formats/common.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "nbtfile.h"
#include "platform/gzip.h"
#include "platform/text.h"
#include "store.h"

namespace brindlex::formats_internal {

namespace {

// A gzipped file from this size on (a document of megabytes) gives the
// allocator's free memory back before it is inflated (DocumentView::read).
constexpr size_t kTrimBeforeBytes = size_t{1} << 20;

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

CoreError file_block_limit_error() {
  return CoreError::msg(fmt::format("this file has more than {} blocks, which is the limit", kBlockLimit));
}

Result<DocumentView> DocumentView::read(std::span<const uint8_t> file) {
  DocumentView view;
  std::span<const uint8_t> doc = file;
  if (is_gzip(file)) {
#ifdef __GLIBC__
    // A build read before and dropped leaves its memory in the allocator's
    // free lists, in pieces too small for a whole document: given back
    // first, it is not held beside the new document, so reading one file
    // after another peaks where the first read did.
    if (file.size() >= kTrimBeforeBytes) malloc_trim(0);
#endif
    // The index walks the whole document with the pre-pass's checks.
    BX_ASSIGN_OR_RETURN(view.owned_, inflate_nbt_document(file, false));
    doc = view.owned_;
  }
  // Two levels: a Sponge file's block data lies in Schematic.Blocks, a
  // Litematica file's in Regions.<name>.
  BX_ASSIGN_OR_RETURN(view.index_, index_document(doc, 2));
  return view;
}

const NbtEntryRef* DocumentView::find(uint32_t compound, std::string_view key) const {
  const auto& entries = index_.entries;
  auto it = std::partition_point(index_.by_parent.begin(), index_.by_parent.end(),
                                 [&](uint32_t i) { return entries[i].parent < compound; });
  const NbtEntryRef* found = nullptr;
  // Names are compared as stored: a stored name that is not plain ASCII
  // decodes to a text holding NUL or a character past ASCII, so it never
  // equals one of the readers' keys.
  for (; it != index_.by_parent.end() && entries[*it].parent == compound; ++it) {
    const NbtEntryRef& e = entries[*it];
    if (e.name.size() == key.size() && std::memcmp(e.name.data(), key.data(), key.size()) == 0) found = &e;
  }
  return found;
}

std::optional<uint32_t> DocumentView::compound_of(const Entry* e) const {
  if (!e || !e->indexed) return std::nullopt;
  return static_cast<uint32_t>(e - index_.entries.data());
}

NbtValue DocumentView::value(const Entry& e) {
  // The document passed the walk, so building a value of it cannot fail.
  Parser p = Parser::over_bytes(e.payload);
  auto v = p.value(e.tag);
  return v.ok() ? std::move(v).value() : NbtValue();
}

std::optional<NbtValue> DocumentView::get(uint32_t compound, std::string_view key) const {
  const Entry* e = find(compound, key);
  if (!e) return std::nullopt;
  return value(*e);
}

std::optional<int32_t> DocumentView::get_i32(uint32_t compound, std::string_view key) const {
  auto v = get(compound, key);
  return v ? as_i32(*v) : std::nullopt;
}

std::vector<std::pair<std::string, const NbtEntryRef*>> DocumentView::entries(uint32_t compound) const {
  std::vector<std::pair<std::string, const NbtEntryRef*>> out;
  const auto& all = index_.entries;
  auto it = std::partition_point(index_.by_parent.begin(), index_.by_parent.end(),
                                 [&](uint32_t i) { return all[i].parent < compound; });
  for (; it != index_.by_parent.end() && all[*it].parent == compound; ++it) {
    const NbtEntryRef& e = all[*it];
    out.emplace_back(
        mutf8_to_utf8(std::string_view(reinterpret_cast<const char*>(e.name.data()), e.name.size())), &e);
  }
  // By name, and of equal names the last in the document, as a map built by
  // inserting them in document order keeps.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, const NbtEntryRef*>> kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
    kept.push_back(std::move(out[i]));
  }
  return kept;
}

std::optional<std::span<const uint8_t>> DocumentView::byte_array(const Entry* e) {
  if (!e || e->tag != static_cast<uint8_t>(NbtTag::ByteArray)) return std::nullopt;
  return e->payload.subspan(4);
}

std::optional<std::span<const uint8_t>> DocumentView::long_array(const Entry* e) {
  if (!e || e->tag != static_cast<uint8_t>(NbtTag::LongArray)) return std::nullopt;
  return e->payload.subspan(4);
}

void DocumentView::release(std::span<const uint8_t> consumed) {
  if (owned_.empty() || consumed.empty()) return;
  const uint8_t* begin = owned_.data();
  if (consumed.data() < begin || consumed.data() + consumed.size() > begin + owned_.size()) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(consumed.data()) + page - 1) & ~(page - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(consumed.data()) + consumed.size()) & ~(page - 1);
  // The pages read as zeros afterwards; nothing reads them again.
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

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
