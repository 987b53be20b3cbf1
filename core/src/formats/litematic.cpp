#include "formats/litematic.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "formats/common.h"
#include "formats/dense_cells.h"
#include "formats/nbt_out.h"
#include "nbtfile.h"
#include "store.h"

namespace brindlex::litematic {

namespace {

using formats_internal::DocumentView;
using formats_internal::fill_box;
using formats_internal::kMaxList;
using formats_internal::nbt_problem;

constexpr uint64_t kMaxCells = 134217728;
constexpr int64_t kMaxSide = 524288;

// The words of a long array: host-order longs of a built array, or the
// big-endian bytes of an array read in place. The array outlives them.
struct HostWords {
  const int64_t* longs;
  uint64_t operator()(uint64_t i) const { return static_cast<uint64_t>(longs[i]); }
};
struct BigEndianWords {
  const uint8_t* bytes;
  uint64_t operator()(uint64_t i) const {
    uint64_t x;
    std::memcpy(&x, bytes + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
  }
};

// Where each index of a packed array of `longs` words lies.
struct PackedLayout {
  uint32_t bits = 2;
  uint64_t mask = 3;
  uint32_t per_long = 32;
  bool padded = false;
};

Result<PackedLayout> packed_layout(uint64_t longs, uint64_t count, uint32_t bits) {
  if (count > kMaxCells || bits < 1 || bits > 32) {
    return CoreError::msg("litematic size is outside the supported range");
  }
  PackedLayout v;
  v.bits = bits;
  v.mask = (uint64_t(1) << bits) - 1;
  v.per_long = 64 / bits;
  uint64_t padded_len = (count + v.per_long - 1) / v.per_long;
  uint64_t tight_len = (count * bits + 63) / 64;
  if (longs < tight_len) return CoreError::msg("litematic block states ended early");
  v.padded = padded_len != tight_len && longs == padded_len;
  return v;
}

// The n indices from index k on, in order: out(i, index) for i = 0 to n - 1.
// Sequential, so each word is loaded about once.
template <class Words, class Out>
void packed_run(const PackedLayout& v, Words words, uint64_t k, uint64_t n, Out&& out) {
  if (n == 0) return;
  if (v.padded) {
    uint64_t w = k / v.per_long;
    uint32_t in_word = static_cast<uint32_t>(k % v.per_long);
    uint64_t word = words(w) >> (in_word * v.bits);
    for (uint64_t i = 0; i < n; ++i) {
      if (in_word == v.per_long) {
        word = words(++w);
        in_word = 0;
      }
      out(i, static_cast<uint32_t>(word & v.mask));
      word >>= v.bits;
      ++in_word;
    }
    return;
  }
  // The word holding the next index and the index's bit in it; the next word
  // is loaded only when an index reaches into it, so never past the data.
  const uint64_t first = k * v.bits;
  uint64_t w = first >> 6;
  uint64_t word = words(w);
  unsigned off = static_cast<unsigned>(first & 63);
  const unsigned bits = v.bits;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t x = word >> off;
    off += bits;
    if (off >= 64) {
      off -= 64;
      if (off > 0 || i + 1 < n) {
        word = words(++w);
        if (off > 0) x |= word << (bits - off);
      }
    }
    out(i, static_cast<uint32_t>(x & v.mask));
  }
}

// packed_run over a tight array of indices of kBits bits (8 at most), eight
// at a time: the bits of eight indices lie in at most two words, shifted
// into one, from which each index is taken at a fixed shift.
template <unsigned kBits, class Words, class Out>
void tight_run(const PackedLayout& v, Words words, uint64_t k, uint64_t n, Out&& out) {
  static_assert(kBits >= 1 && kBits <= 8);
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t bit = (k + i) * kBits;
    const unsigned off = static_cast<unsigned>(bit & 63);
    uint64_t window = words(bit >> 6) >> off;
    if (off + 8 * kBits > 64) window |= words((bit >> 6) + 1) << (64 - off);
    [&]<size_t... J>(std::index_sequence<J...>) {
      (out(i + J, static_cast<uint32_t>((window >> (J * kBits)) & kMask)), ...);
    }
    (std::make_index_sequence<8>{});
  }
  if (i < n) packed_run(v, words, k + i, n - i, [&](uint64_t j, uint32_t x) { out(i + j, x); });
}

// packed_run through tight_run where the layout allows it.
template <class Words, class Out>
void packed_run_fast(const PackedLayout& v, Words words, uint64_t k, uint64_t n, Out&& out) {
  if (v.padded) return packed_run(v, words, k, n, out);
  switch (v.bits) {
    case 2:
      return tight_run<2>(v, words, k, n, out);
    case 3:
      return tight_run<3>(v, words, k, n, out);
    case 4:
      return tight_run<4>(v, words, k, n, out);
    case 5:
      return tight_run<5>(v, words, k, n, out);
    case 6:
      return tight_run<6>(v, words, k, n, out);
    case 7:
      return tight_run<7>(v, words, k, n, out);
    case 8:
      return tight_run<8>(v, words, k, n, out);
    default:
      return packed_run(v, words, k, n, out);
  }
}

template <class Words>
uint32_t packed_at(const PackedLayout& v, Words words, uint64_t k) {
  uint32_t index = 0;
  packed_run(v, words, k, 1, [&](uint64_t, uint32_t x) { index = x; });
  return index;
}

// The 64 indices of B bits that fill the B big-endian longs at `in` exactly,
// packed tightly, into out[0..64). One routine per bit count, so every shift
// is known when it is compiled.
template <uint32_t B, class T>
void unpack_group(const uint8_t* in, T* out) {
  uint64_t words[B];
  for (uint32_t k = 0; k < B; ++k) words[k] = BigEndianWords{in}(k);
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
#pragma GCC unroll 64
  for (uint32_t j = 0; j < 64; ++j) {
    const uint32_t bit = j * B, k = bit / 64, off = bit % 64;
    uint64_t x = words[k] >> off;
    if (off + B > 64) x |= words[k + 1] << (64 - off);
    out[j] = static_cast<T>(x & kMask);
  }
}

template <class T>
using UnpackGroup = void (*)(const uint8_t*, T*);

template <class T, uint32_t... B>
UnpackGroup<T> pick_unpack(uint32_t bits, std::integer_sequence<uint32_t, B...>) {
  UnpackGroup<T> fn = nullptr;
  (void)((bits == B + 1 ? (fn = &unpack_group<B + 1, T>, true) : false) || ...);
  return fn;
}

// The group routine for indices of `bits` bits taken into T, or null where
// there is none (past 16 bits, or past what T holds).
template <class T>
UnpackGroup<T> group_unpacker(uint32_t bits) {
  constexpr uint32_t kWidest = sizeof(T) == 1 ? 8 : 16;
  if (bits > kWidest) return nullptr;
  return pick_unpack<T>(bits, std::make_integer_sequence<uint32_t, kWidest>{});
}

// The n indices from index k on, into out[0..n): whole groups of 64 that
// start on a long go through the group routine, the rest one by one.
template <class T>
void unpack_run(const PackedLayout& v, BigEndianWords words, UnpackGroup<T> group, uint64_t k, uint64_t n,
                T* out) {
  auto singly = [&](uint64_t from, uint64_t count, T* o) {
    packed_run_fast(v, words, from, count, [o](uint64_t i, uint32_t x) { o[i] = static_cast<T>(x); });
  };
  if (v.padded || !group) return singly(k, n, out);
  const uint64_t head = std::min(n, (64 - k % 64) % 64);
  singly(k, head, out);
  k += head;
  out += head;
  n -= head;
  for (; n >= 64; n -= 64, k += 64, out += 64) group(words.bytes + k / 64 * v.bits * 8, out);
  singly(k, n, out);
}

Result<Pos> read_xyz(const DocumentView& doc, uint32_t parent, std::string_view key) {
  const std::optional<NbtValue> v = doc.get(parent, key);
  const NbtCompound* c = v ? v->compound() : nullptr;
  if (!c) return CoreError::msg("litematic vector is missing");
  return Pos{get_i32(*c, "x").value_or(0), get_i32(*c, "y").value_or(0), get_i32(*c, "z").value_or(0)};
}

int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t sat_add(int32_t a, int64_t b) {
  int64_t s = int64_t(a) + b;
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(s);
}

// A region's placement, checked before anything of it is read.
struct RegionHead {
  std::string name;
  uint32_t region = 0;  // the region's compound in the document
  Pos position;         // the corner the region is placed by, in file coordinates
  Pos min;              // minimum corner in file coordinates
  Pos size;             // absolute size
  uint64_t cells = 0;
};

Result<RegionHead> read_head(const DocumentView& doc, const std::string& name, uint32_t region) {
  BX_ASSIGN_OR_RETURN(Pos position, read_xyz(doc, region, "Position"));
  BX_ASSIGN_OR_RETURN(Pos size, read_xyz(doc, region, "Size"));
  for (int32_t c : {size.x, size.y, size.z}) {
    int64_t a = std::abs(int64_t(c));
    if (a < 1 || a > kMaxSide)
      return CoreError::msg(fmt::format("size component {} is outside the 1 to 524288 limit", c));
  }
  Pos abs_size{std::abs(size.x), std::abs(size.y), std::abs(size.z)};
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(abs_size));
  auto corner = [](int32_t p, int32_t s) { return s > 0 ? p : wrap_add(wrap_add(p, s), 1); };
  RegionHead head;
  head.name = name;
  head.region = region;
  head.position = position;
  head.min = Pos{corner(position.x, size.x), corner(position.y, size.y), corner(position.z, size.z)};
  head.size = abs_size;
  head.cells = cells;
  return head;
}

// Reads one region's blocks, block entities and entities into `target`, the
// region's cell (0, 0, 0) landing at `offset`. As the mod stores them, block
// entity "x", "y", "z" count from the region's minimum corner and entity
// "Pos" from its Position corner. Files of ours written before held both in
// file coordinates; with `may_be_older`, a region whose block entities all
// miss their cells when read as the mod stores them and all land on blocks
// when read as file coordinates is read that older way.
Result<void> read_region_into(DocumentView& doc, const RegionHead& head, Volume& target, Pos offset,
                              bool may_be_older) {
  const std::optional<NbtValue> pal = doc.get(head.region, "BlockStatePalette");
  const NbtList* pal_list = pal ? pal->list() : nullptr;
  if (!pal_list) return CoreError::msg("litematic region is missing a palette");
  std::vector<BlockState> palette;
  palette.reserve(pal_list->size());
  for (const NbtValue& e : *pal_list) {
    const NbtCompound* entry = e.compound();
    if (!entry) return CoreError::msg("litematic palette entry is not a compound");
    auto name = get_str(*entry, "Name");
    if (!name) return CoreError::msg("litematic palette entry is missing Name");
    BlockState state{std::move(*name), {}};
    auto props_it = entry->find("Properties");
    if (props_it != entry->end()) {
      if (const NbtCompound* props = props_it->second.compound()) {
        for (const auto& [k, v] : *props) {
          if (auto text = as_string(v)) state.properties.emplace(k, std::move(*text));
        }
      }
    }
    palette.push_back(std::move(state));
  }
  if (palette.empty()) palette.push_back(BlockState{"minecraft:air", {}});

  uint32_t bits = bits_for(palette.size());
  // Absent or of another kind, the block states count as an empty array.
  const std::span<const uint8_t> longs =
      DocumentView::long_array(doc.find(head.region, "BlockStates")).value_or(std::span<const uint8_t>());
  BX_ASSIGN_OR_RETURN(PackedLayout layout, packed_layout(longs.size() / 8, head.cells, bits));
  const BigEndianWords words{longs.data()};
  auto index_at = [&](uint64_t k) { return packed_at(layout, words, k); };
  const uint64_t n_states = palette.size();
  auto out_of_range = [](uint32_t index) {
    return CoreError::msg(fmt::format("litematic palette index {} is out of range", index));
  };

  BlockStore& store = target.store;
  const uint64_t sx = uint64_t(head.size.x), sz = uint64_t(head.size.z);
  // States are interned in order of first appearance; a bad index met on
  // the way is the first one in cell order, and is reported before anything
  // is written.
  BX_ASSIGN_OR_RETURN(std::vector<uint32_t> ids,
                      formats_internal::intern_palette(store, palette, head.cells, index_at, out_of_range));
  // Every value an index of `bits` bits can take has an entry (those past
  // the palette write nothing and are reported below), so that rows need no
  // check per cell; the last entry, 0, also stands for the cells of a chunk
  // outside the region. Wider indices are checked as they are taken.
  const bool checked = bits > 16;
  const uint64_t values = checked ? n_states : uint64_t{1} << bits;
  ids.resize(values > n_states ? values : n_states + 1, 0);
  bool bad = false;
  formats_internal::with_index_type(ids.size(), [&](auto type) {
    using T = decltype(type);
    const T outside = static_cast<T>(ids.size() - 1);
    const UnpackGroup<T> group = group_unpacker<T>(bits);
    formats_internal::fill_box_lines<T>(
        store, head.size, offset, ids, [&](Pos start, int n, T* out) {
          const uint64_t k = uint64_t(start.x) + sx * (uint64_t(start.z) + sz * uint64_t(start.y));
          unpack_run(layout, words, group, k, uint64_t(n), out);
          if (!checked) {
            // Every value has an entry: only whether one is past the
            // palette is noted.
            T most = 0;
            for (int i = 0; i < n; ++i) most = std::max(most, out[i]);
            bad |= most >= n_states;
          } else {
            for (int i = 0; i < n; ++i) {
              if (out[i] >= n_states) {
                out[i] = outside;
                bad = true;
              }
            }
          }
        });
  });
  // A bad index after every state had appeared: the first one in cell order
  // is the error, as if it had been found before the writes.
  for (uint64_t k = 0; bad && k < head.cells; ++k) {
    if (index_at(k) >= n_states) return out_of_range(index_at(k));
  }

  auto holds_block = [&](int64_t lx, int64_t ly, int64_t lz) {
    if (lx < 0 || ly < 0 || lz < 0 || lx >= head.size.x || ly >= head.size.y || lz >= head.size.z)
      return false;
    uint64_t k = uint64_t(lx) + sx * (uint64_t(lz) + sz * uint64_t(ly));
    return ids[index_at(k)] != 0;  // air has no store id
  };
  const DocumentView::Entry* tile_entities = doc.find(head.region, "TileEntities");
  auto in_file_coordinates = [&](const NbtList& list) {
    size_t seen = 0;
    for (const NbtValue& e : list) {
      const NbtCompound* te = e.compound();
      if (!te) continue;
      auto x = get_i32(*te, "x"), y = get_i32(*te, "y"), z = get_i32(*te, "z");
      if (!x || !y || !z) continue;
      ++seen;
      if (holds_block(*x, *y, *z)) return false;
      if (!holds_block(int64_t(*x) - head.min.x, int64_t(*y) - head.min.y, int64_t(*z) - head.min.z))
        return false;
    }
    return seen > 0;
  };
  bool older_layout = false;
  auto apply = [&](NbtCompound& te) -> Result<void> {
    auto x = get_i32(te, "x"), y = get_i32(te, "y"), z = get_i32(te, "z");
    if (!x || !y || !z) return {};
    const Pos from = older_layout ? head.min : Pos{0, 0, 0};
    int64_t lx = int64_t(*x) - from.x, ly = int64_t(*y) - from.y, lz = int64_t(*z) - from.z;
    // Only a cell of this region that holds a block takes the data.
    if (!holds_block(lx, ly, lz)) return {};
    NbtCompound data = std::move(te);
    for (const char* key : {"x", "y", "z"}) data.erase(key);
    if (!get_str(data, "id") && !get_str(data, "Id")) data["id"] = NbtValue(std::string("minecraft:unknown"));
    Pos at{int32_t(lx) + offset.x, int32_t(ly) + offset.y, int32_t(lz) + offset.z};
    if (auto held = store.id_at(at)) BX_TRY(check_storable(store.palette()[*held], &data));
    store.set_nbt(at, std::move(data));
    return {};
  };
  if (may_be_older) {
    // The layout is decided by all the block entities, so they are built first.
    std::optional<NbtValue> built =
        tile_entities ? std::optional(DocumentView::value(*tile_entities)) : std::nullopt;
    if (NbtList* list = built ? built->get_if<NbtList>() : nullptr) {
      older_layout = in_file_coordinates(*list);
      for (NbtValue& e : *list) {
        if (NbtCompound* te = e.get_if<NbtCompound>()) BX_TRY(apply(*te));
      }
    }
  } else {
    BX_TRY(DocumentView::for_each_compound(tile_entities, apply));
  }

  // Entity positions count from the Position corner: the minimum corner
  // lies at `from` in their frame.
  const Pos from = older_layout
                       ? head.min
                       : Pos{wrap_sub(head.min.x, head.position.x), wrap_sub(head.min.y, head.position.y),
                             wrap_sub(head.min.z, head.position.z)};
  BX_TRY(DocumentView::for_each_compound(
      doc.find(head.region, "Entities"), [&](NbtCompound& ec) -> Result<void> {
        std::array<double, 3> pos{0, 0, 0};
        auto pos_it = ec.find("Pos");
        if (pos_it != ec.end()) {
          if (const NbtList* pl = pos_it->second.list()) {
            std::vector<double> nums;
            bool all = true;
            for (const NbtValue& n : *pl) {
              auto d = formats_internal::number(n);
              if (!d) {
                all = false;
                break;
              }
              nums.push_back(*d);
            }
            if (all && nums.size() == 3)
              pos = {nums[0], nums[1], nums[2]};
            else if (all)
              pos = {double(from.x), double(from.y), double(from.z)};  // the minimum corner
          }
        }
        Entity ent;
        ent.pos = {pos[0] - from.x, pos[1] - from.y, pos[2] - from.z};
        Pos bp{floor_to_i32(ent.pos[0]), floor_to_i32(ent.pos[1]), floor_to_i32(ent.pos[2])};
        ent.pos = {ent.pos[0] + offset.x, ent.pos[1] + offset.y, ent.pos[2] + offset.z};
        ent.block_pos = Pos{sat_add(bp.x, offset.x), sat_add(bp.y, offset.y), sat_add(bp.z, offset.z)};
        ec.erase("Pos");
        ent.nbt = std::move(ec);
        target.entities.push_back(std::move(ent));
        return {};
      }));
  doc.release(longs);
  return {};
}

// Whether a one-region file may be one we wrote before block entities and
// entities were stored as the mod stores them, in file coordinates: our files
// carry times of 0, which the mod never writes, and sizes that are positive,
// and only a region placed away from 0 tells the two layouts apart. Its block
// entities then decide (see read_region_into).
bool may_be_older_layout(const DocumentView& doc, const RegionHead& head) {
  if (head.min == Pos{0, 0, 0} || head.min != head.position) return false;
  const std::optional<NbtValue> m = doc.get(DocumentView::kRoot, "Metadata");
  const NbtCompound* meta = m ? m->compound() : nullptr;
  if (!meta) return false;
  for (const char* key : {"TimeCreated", "TimeModified"}) {
    auto it = meta->find(key);
    const auto* t = it == meta->end() ? nullptr : it->second.get_if<int64_t>();
    if (!t || *t != 0) return false;
  }
  return true;
}

}  // namespace

uint32_t bits_for(size_t palette_len) {
  uint32_t b = 2;
  while (b < 32 && (uint64_t(1) << b) < palette_len) ++b;
  return b;
}

Result<std::vector<uint32_t>> unpack_bits(std::span<const int64_t> longs, uint64_t count, uint32_t bits) {
  if (count == 0) return std::vector<uint32_t>{};
  BX_ASSIGN_OR_RETURN(PackedLayout layout, packed_layout(longs.size(), count, bits));
  std::vector<uint32_t> out(count);
  packed_run_fast(layout, HostWords{longs.data()}, 0, count, [&](uint64_t i, uint32_t x) { out[i] = x; });
  return out;
}

std::vector<int64_t> pack_bits(std::span<const uint32_t> indices, uint32_t bits) {
  uint64_t n = indices.size();
  std::vector<int64_t> out((n * bits + 63) / 64, 0);
  uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = indices[i] & mask;
    uint64_t bit = i * bits;
    uint64_t word = bit >> 6;
    unsigned off = static_cast<unsigned>(bit & 63);
    out[word] = static_cast<int64_t>(static_cast<uint64_t>(out[word]) | (v << off));
    if (off + bits > 64)
      out[word + 1] = static_cast<int64_t>(static_cast<uint64_t>(out[word + 1]) | (v >> (64 - off)));
  }
  return out;
}

NbtCompound xyz(int32_t x, int32_t y, int32_t z) {
  return NbtCompound{{"x", NbtValue(x)}, {"y", NbtValue(y)}, {"z", NbtValue(z)}};
}

NbtCompound state_value(const BlockState& state) {
  NbtCompound c;
  c["Name"] = NbtValue(state.id);
  if (!state.properties.empty()) c["Properties"] = NbtValue(string_map(state.properties));
  return c;
}

NbtCompound entity_value(const Entity& entity) {
  NbtCompound c = entity.nbt;
  c["Pos"] = NbtValue(NbtList{NbtValue(entity.pos[0]), NbtValue(entity.pos[1]), NbtValue(entity.pos[2])});
  if (!get_str(c, "id") && !get_str(c, "Id")) c["id"] = NbtValue(std::string("minecraft:marker"));
  return c;
}

Result<Volume> read(std::span<const uint8_t> bytes) {
  BX_ASSIGN_OR_RETURN(DocumentView doc, DocumentView::read(bytes));
  const auto regions = doc.compound_of(doc.find(DocumentView::kRoot, "Regions"));
  if (!regions) return CoreError::msg("litematic file is missing Regions");

  std::vector<RegionHead> heads;
  for (const auto& [name, entry] : doc.entries(*regions)) {
    const auto region = doc.compound_of(entry);
    if (!region) continue;
    BX_ASSIGN_OR_RETURN(RegionHead head, read_head(doc, name, *region));
    heads.push_back(std::move(head));
  }
  if (heads.empty()) return CoreError::msg("litematic file has no regions");
  // Each region may hold up to the cell limit; together they are held to it
  // as well, so that a small file of many regions cannot ask for unbounded work.
  uint64_t cells = 0;
  for (const RegionHead& h : heads) cells += h.cells;
  if (cells > kMaxCells) {
    return CoreError::msg(
        fmt::format("this file's regions hold {} cells in all, but a Litematica file is read up to {} cells",
                    cells, kMaxCells));
  }
  std::optional<int32_t> data_version = doc.get_i32(DocumentView::kRoot, "MinecraftDataVersion");

  if (heads.size() == 1) {
    const RegionHead& head = heads.front();
    Volume v(head.size);
    BX_TRY(read_region_into(doc, head, v, Pos{0, 0, 0}, may_be_older_layout(doc, head)));
    if (v.store.limit_hit()) return formats_internal::file_block_limit_error();
    v.metadata.name = head.name;
    v.origin = head.min;
    if (data_version) v.data_version = *data_version;
    if (const std::optional<NbtValue> m = doc.get(DocumentView::kRoot, "Metadata")) {
      if (const NbtCompound* meta = m->compound()) {
        if (auto author = get_str(*meta, "Author")) v.metadata.author = std::move(*author);
        if (auto desc = get_str(*meta, "Description")) v.metadata.description = std::move(*desc);
      }
    }
    return v;
  }

  // Several regions go straight into one build over their union, so at most
  // one build is ever held and a block refused at the limit in any region
  // fails the whole read.
  int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
  int64_t hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
  for (const RegionHead& h : heads) {
    int64_t mins[3] = {h.min.x, h.min.y, h.min.z};
    int64_t sizes[3] = {h.size.x, h.size.y, h.size.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], mins[a]);
      hi[a] = std::max(hi[a], mins[a] + sizes[a]);
    }
  }
  for (int a = 0; a < 3; ++a) {
    if (hi[a] - lo[a] > kMaxSide) {
      return CoreError::msg(fmt::format("size component {} is outside the 1 to 524288 limit", hi[a] - lo[a]));
    }
  }
  Volume merged(Pos{int32_t(hi[0] - lo[0]), int32_t(hi[1] - lo[1]), int32_t(hi[2] - lo[2])});
  for (const RegionHead& h : heads) {
    Pos offset{int32_t(h.min.x - lo[0]), int32_t(h.min.y - lo[1]), int32_t(h.min.z - lo[2])};
    BX_TRY(read_region_into(doc, h, merged, offset, false));
    if (merged.store.limit_hit()) return formats_internal::file_block_limit_error();
  }
  if (data_version) merged.data_version = *data_version;
  return merged;
}

namespace {

// 64 indices of B bits, which fill B longs exactly, packed tightly and
// written big-endian at out. One routine per bit count, so every shift is
// known when it is compiled.
template <uint32_t B, class T>
void pack_group(const T* in, uint8_t* out) {
  uint64_t words[B] = {};
#pragma GCC unroll 64
  for (uint32_t j = 0; j < 64; ++j) {
    const uint64_t v = in[j];
    const uint32_t bit = j * B, k = bit / 64, off = bit % 64;
    words[k] |= v << off;
    if (off + B > 64) words[k + 1] |= v >> (64 - off);
  }
  for (uint32_t k = 0; k < B; ++k) {
    const uint64_t be = __builtin_bswap64(words[k]);
    std::memcpy(out + 8 * k, &be, 8);
  }
}

template <class T>
using PackGroup = void (*)(const T*, uint8_t*);

template <class T, uint32_t Low, uint32_t... I>
PackGroup<T> pick_group(uint32_t bits, std::integer_sequence<uint32_t, I...>) {
  PackGroup<T> fn = nullptr;
  (void)((bits == Low + I ? (fn = &pack_group<Low + I, T>, true) : false) || ...);
  return fn;
}

// The routine for `bits`, for the index type the writer holds indices of
// that many bits in (8 bits and fewer in bytes, and so on).
template <class T>
PackGroup<T> group_packer(uint32_t bits) {
  if constexpr (sizeof(T) == 1) {
    return pick_group<T, 2>(bits, std::make_integer_sequence<uint32_t, 7>{});
  } else if constexpr (sizeof(T) == 2) {
    return pick_group<T, 9>(bits, std::make_integer_sequence<uint32_t, 8>{});
  } else {
    return pick_group<T, 17>(bits, std::make_integer_sequence<uint32_t, 16>{});
  }
}

// Packs indices of `bits` bits each, in the order given, into the tight
// layout, each long written big-endian at `out` as soon as it is full.
class TightPacker {
 public:
  TightPacker(uint32_t bits, uint8_t* out) : bits_(bits), out_(out) {}
  void add(uint64_t v) {
    word_ |= v << filled_;
    filled_ += bits_;
    if (filled_ >= 64) {
      emit();
      filled_ -= 64;
      word_ = filled_ == 0 ? 0 : v >> (bits_ - filled_);
    }
  }
  // Adds every index of the run; from a long's start on, whole groups of 64
  // go through the routine for the bit count.
  template <class T>
  void add_run(std::span<const T> run) {
    size_t i = 0;
    while (i < run.size() && filled_ != 0) add(run[i++]);
    if (const PackGroup<T> group = group_packer<T>(bits_)) {
      for (; run.size() - i >= 64; i += 64) {
        group(run.data() + i, out_);
        out_ += 8 * bits_;
      }
    }
    while (i < run.size()) add(run[i++]);
  }
  // Writes the last, partly filled long.
  void finish() {
    if (filled_ > 0) emit();
  }

 private:
  void emit() {
    const uint64_t be = __builtin_bswap64(word_);
    std::memcpy(out_, &be, 8);
    out_ += 8;
  }

  uint32_t bits_;
  uint8_t* out_;
  uint64_t word_ = 0;
  uint32_t filled_ = 0;
};

// Checks the build and writes its document into `doc`, straight from the
// store, in the entry order of the compound the file's layout describes (the
// codec writes compound entries in ascending name order).
Result<void> serialise(const Volume& volume, formats_internal::NbtDocument& doc) {
  using formats_internal::NbtOverride;
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(volume.size));
  const BlockStore& store = volume.store;
  const std::vector<BlockState>& states = store.palette();
  const formats_internal::DensePalette palette = formats_internal::dense_palette(store, volume.size);
  const std::vector<formats_internal::DataBlock> with_data = formats_internal::data_blocks(store);
  const uint64_t palette_len = palette.size();
  const uint32_t bits = bits_for(palette_len);
  const uint64_t longs = (cells * bits + 63) / 64;
  if (longs > kMaxLongs) {
    return CoreError::msg(fmt::format(
        "this build needs {} longs of packed block states, but a Litematica file holds at most {}", longs,
        kMaxLongs));
  }
  if (palette_len > kMaxList || with_data.size() > kMaxList || volume.entities.size() > kMaxList) {
    return CoreError::msg(
        fmt::format("this build has more than {} block states, block entities or entities, which is what a "
                    "Litematica file "
                    "holds",
                    kMaxList));
  }

  // A block entity is placed as the mod places it: from the region's minimum
  // corner, which is its Position, the size being positive. Data without a
  // usable id gets one; the same holds for entities.
  static const NbtValue kUnknown(std::string("minecraft:unknown"));
  static const NbtValue kMarker(std::string("minecraft:marker"));
  auto has_id = [](const NbtCompound& c) { return get_str(c, "id") || get_str(c, "Id"); };
  // The entries replaced: the position, and the id when it is given one.
  static constexpr std::string_view kPlaced[] = {"x", "y", "z", "id"};
  static constexpr std::string_view kPlacedAt[] = {"Pos", "id"};
  auto replaced = [&](std::span<const std::string_view> keys, bool with_id) {
    return with_id ? keys.first(keys.size() - 1) : keys;
  };
  // The block entities are written while they are checked, each one's data
  // still at hand, into a part placed last in the file.
  formats_internal::NbtDocument tile_entities;
  for (const auto& [p, nbt] : with_data) {
    const bool with_id = has_id(*nbt);
    if (auto why = nbt_problem(*nbt, 3, 4, nullptr, replaced(kPlaced, with_id))) {
      return CoreError::msg(fmt::format(
          "the block entity at {},{},{} cannot be saved in a Litematica file: {}", p.x, p.y, p.z, *why));
    }
    const NbtValue x(p.x), y(p.y), z(p.z);
    if (with_id) {
      const NbtOverride over[] = {{"x", &x}, {"y", &y}, {"z", &z}};
      tile_entities.out.write_compound_body(*nbt, {}, over);
    } else {
      const NbtOverride over[] = {{"id", &kUnknown}, {"x", &x}, {"y", &y}, {"z", &z}};
      tile_entities.out.write_compound_body(*nbt, {}, over);
    }
  }
  std::vector<uint8_t> entity_has_id(volume.entities.size());
  for (size_t i = 0; i < volume.entities.size(); ++i) {
    const NbtCompound& nbt = volume.entities[i].nbt;
    entity_has_id[i] = has_id(nbt);
    if (auto why = nbt_problem(nbt, 3, 4, nullptr, replaced(kPlacedAt, entity_has_id[i]))) {
      return CoreError::msg(fmt::format("entity {} cannot be saved in a Litematica file: {}", i + 1, *why));
    }
  }

  const Metadata& meta = volume.metadata;
  const std::string& region_name = meta.name.empty() ? std::string("main") : meta.name;
  formats_internal::ByteSink& sink = doc.sink;
  sink.reserve(longs * 8 + tile_entities.sink.input_bytes() + 64 * (palette_len + volume.entities.size()) +
               meta.name.size() * 2 + meta.author.size() + meta.description.size() + 1024);
  formats_internal::NbtOut<formats_internal::ByteSink>& out = doc.out;
  auto write_xyz = [&](std::string_view name, Pos p) {
    out.write_tag(NbtTag::Compound, name);
    out.write_named_int("x", p.x);
    out.write_named_int("y", p.y);
    out.write_named_int("z", p.z);
    out.u8(0);
  };
  auto write_long = [&](std::string_view name, int64_t v) {
    out.write_tag(NbtTag::Long, name);
    out.i64(v);
  };
  out.write_root();
  out.write_tag(NbtTag::Compound, "Metadata");
  out.write_named_string("Author", meta.author);
  out.write_named_string("Description", meta.description);
  write_xyz("EnclosingSize", volume.size);
  out.write_named_string("Name", meta.name);
  out.write_named_int("RegionCount", 1);
  write_long("TimeCreated", 0);
  write_long("TimeModified", 0);
  out.write_named_int("TotalBlocks", static_cast<int32_t>(palette.blocks));
  out.write_named_int("TotalVolume", static_cast<int32_t>(cells));
  out.u8(0);
  out.write_named_int("MinecraftDataVersion", volume.data_version);

  out.write_tag(NbtTag::Compound, "Regions");
  out.write_tag(NbtTag::Compound, region_name);
  out.write_tag(NbtTag::List, "BlockStatePalette");
  out.write_list_header(NbtTag::Compound, palette_len);
  auto write_state = [&](const BlockState& s) {
    out.write_named_string("Name", s.id);
    if (!s.properties.empty()) {
      out.write_tag(NbtTag::Compound, "Properties");
      for (const auto& [k, v] : s.properties) out.write_named_string(k, v);
      out.u8(0);
    }
    out.u8(0);
  };
  write_state(BlockState{"minecraft:air", {}});
  for (uint32_t id : palette.order) write_state(states[id]);

  out.write_array_header(NbtTag::LongArray, "BlockStates", longs, longs * 8);
  TightPacker packer(bits, sink.reserve(longs * 8));
  auto pack = [&](auto zero) {
    using T = decltype(zero);
    std::vector<T> buffer(formats_internal::dense_buffer_cells(volume.size));
    formats_internal::dense_cells<T>(store, volume.size, palette, buffer,
                                     [&](std::span<const T> run) { packer.add_run(run); });
  };
  if (palette_len <= 0x100) {
    pack(uint8_t{0});
  } else if (palette_len <= 0x10000) {
    pack(uint16_t{0});
  } else {
    pack(uint32_t{0});
  }
  packer.finish();
  sink.commit(longs * 8);

  out.write_tag(NbtTag::List, "Entities");
  out.write_list_header(NbtTag::Compound, volume.entities.size());
  for (size_t i = 0; i < volume.entities.size(); ++i) {
    const Entity& e = volume.entities[i];
    const NbtValue pos(NbtList{NbtValue(e.pos[0]), NbtValue(e.pos[1]), NbtValue(e.pos[2])});
    if (entity_has_id[i]) {
      const NbtOverride over[] = {{"Pos", &pos}};
      out.write_compound_body(e.nbt, {}, over);
    } else {
      const NbtOverride over[] = {{"Pos", &pos}, {"id", &kMarker}};
      out.write_compound_body(e.nbt, {}, over);
    }
  }
  write_xyz("Position", volume.origin);
  write_xyz("Size", volume.size);
  out.write_tag(NbtTag::List, "TileEntities");
  out.write_list_header(NbtTag::Compound, with_data.size());
  doc.append(tile_entities);
  out.u8(0);  // region
  out.u8(0);  // Regions
  out.write_named_int("SubVersion", 1);
  out.write_named_int("Version", 7);
  out.u8(0);  // root
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> write(const Volume& volume) {
  return formats_internal::write_whole_document(serialise, volume, "Litematica");
}

Result<formats_internal::NbtMeasure> measure(const Volume& volume) {
  return formats_internal::measure_whole_document(serialise, volume);
}

}  // namespace brindlex::litematic
