#include "formats/litematic.h"

#include <fmt/format.h>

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

using formats_internal::fill_box;
using formats_internal::kMaxList;
using formats_internal::nbt_problem;

constexpr uint64_t kMaxCells = 134217728;
constexpr int64_t kMaxSide = 524288;

// Where each index of a packed array lies; the array outlives the view.
struct PackedView {
  const int64_t* longs = nullptr;
  uint32_t bits = 2;
  uint64_t mask = 3;
  uint32_t per_long = 32;
  bool padded = false;
};

Result<PackedView> packed_view(std::span<const int64_t> longs, uint64_t count, uint32_t bits) {
  if (count > kMaxCells || bits < 1 || bits > 32) {
    return CoreError::msg("litematic size is outside the supported range");
  }
  PackedView v;
  v.longs = longs.data();
  v.bits = bits;
  v.mask = (uint64_t(1) << bits) - 1;
  v.per_long = 64 / bits;
  uint64_t padded_len = (count + v.per_long - 1) / v.per_long;
  uint64_t tight_len = (count * bits + 63) / 64;
  if (longs.size() < tight_len) return CoreError::msg("litematic block states ended early");
  v.padded = padded_len != tight_len && longs.size() == padded_len;
  return v;
}

// Every index of the view in order, as T (wide enough for the palette), and
// the largest index met. Sequential, so each long is loaded once.
template <class T>
uint32_t decode_all(const PackedView& v, uint64_t count, std::vector<T>& out) {
  out.resize(count);
  uint32_t most = 0;
  if (v.padded) {
    uint64_t i = 0;
    for (uint64_t w = 0; i < count; ++w) {
      uint64_t word = static_cast<uint64_t>(v.longs[w]);
      for (uint32_t k = 0; k < v.per_long && i < count; ++k, ++i, word >>= v.bits) {
        uint32_t idx = static_cast<uint32_t>(word & v.mask);
        most = std::max(most, idx);
        out[i] = static_cast<T>(idx);
      }
    }
    return most;
  }
  uint64_t bit = 0;
  for (uint64_t i = 0; i < count; ++i, bit += v.bits) {
    uint64_t word = bit >> 6;
    unsigned off = static_cast<unsigned>(bit & 63);
    uint64_t x = static_cast<uint64_t>(v.longs[word]) >> off;
    if (off + v.bits > 64) x |= static_cast<uint64_t>(v.longs[word + 1]) << (64 - off);
    uint32_t idx = static_cast<uint32_t>(x & v.mask);
    most = std::max(most, idx);
    out[i] = static_cast<T>(idx);
  }
  return most;
}

Result<Pos> read_xyz(const NbtCompound& parent, std::string_view key) {
  auto it = parent.find(key);
  const NbtCompound* c = it == parent.end() ? nullptr : it->second.compound();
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
  const NbtCompound* region = nullptr;
  Pos position;  // the corner the region is placed by, in file coordinates
  Pos min;       // minimum corner in file coordinates
  Pos size;      // absolute size
  uint64_t cells = 0;
};

Result<RegionHead> read_head(const std::string& name, const NbtCompound& region) {
  BX_ASSIGN_OR_RETURN(Pos position, read_xyz(region, "Position"));
  BX_ASSIGN_OR_RETURN(Pos size, read_xyz(region, "Size"));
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
  head.region = &region;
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
Result<void> read_region_into(const RegionHead& head, Volume& target, Pos offset, bool may_be_older) {
  const NbtCompound& region = *head.region;
  auto pal_it = region.find("BlockStatePalette");
  const NbtList* pal_list = pal_it == region.end() ? nullptr : pal_it->second.list();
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
  static const std::vector<int64_t> kNoLongs;
  auto states_it = region.find("BlockStates");
  const std::vector<int64_t>* longs =
      states_it == region.end() ? nullptr : states_it->second.get_if<std::vector<int64_t>>();
  if (!longs) longs = &kNoLongs;
  BX_ASSIGN_OR_RETURN(PackedView view, packed_view(*longs, head.cells, bits));

  BlockStore& store = target.store;
  const uint64_t sx = uint64_t(head.size.x), sz = uint64_t(head.size.z);
  // The indices are decoded once, in file order, into the narrowest array
  // that holds them; a bad index is reported before anything is written.
  std::vector<uint8_t> idx8;
  std::vector<uint16_t> idx16;
  std::vector<uint32_t> idx32;
  uint32_t most = palette.size() <= 256     ? decode_all(view, head.cells, idx8)
                  : palette.size() <= 65536 ? decode_all(view, head.cells, idx16)
                                            : decode_all(view, head.cells, idx32);
  auto index_at = [&](uint64_t k) -> uint32_t {
    return !idx8.empty() ? idx8[k] : !idx16.empty() ? idx16[k] : idx32[k];
  };
  if (most >= palette.size()) {
    for (uint64_t k = 0; k < head.cells; ++k) {
      if (index_at(k) >= palette.size()) {
        return CoreError::msg(fmt::format("litematic palette index {} is out of range", index_at(k)));
      }
    }
  }
  BX_ASSIGN_OR_RETURN(std::vector<uint32_t> ids,
                      formats_internal::intern_palette(store, palette, head.cells, index_at));
  auto fill = [&](const auto& indices) {
    fill_box(store, head.size, offset, [&](Pos start, int n, uint32_t* out) {
      uint64_t base = uint64_t(start.x) + sx * (uint64_t(start.z) + sz * uint64_t(start.y));
      for (int i = 0; i < n; ++i) out[i] = ids[indices[base + uint64_t(i)]];
    });
  };
  if (!idx8.empty()) {
    fill(idx8);
  } else if (!idx16.empty()) {
    fill(idx16);
  } else {
    fill(idx32);
  }

  auto holds_block = [&](int64_t lx, int64_t ly, int64_t lz) {
    if (lx < 0 || ly < 0 || lz < 0 || lx >= head.size.x || ly >= head.size.y || lz >= head.size.z)
      return false;
    uint64_t k = uint64_t(lx) + sx * (uint64_t(lz) + sz * uint64_t(ly));
    return ids[index_at(k)] != 0;  // air has no store id
  };
  auto te_it = region.find("TileEntities");
  const NbtList* te_list = te_it == region.end() ? nullptr : te_it->second.list();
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
  const bool older_layout = may_be_older && te_list && in_file_coordinates(*te_list);
  if (te_list) {
    for (const NbtValue& e : *te_list) {
      const NbtCompound* te = e.compound();
      if (!te) continue;
      auto x = get_i32(*te, "x"), y = get_i32(*te, "y"), z = get_i32(*te, "z");
      if (!x || !y || !z) continue;
      const Pos from = older_layout ? head.min : Pos{0, 0, 0};
      int64_t lx = int64_t(*x) - from.x, ly = int64_t(*y) - from.y, lz = int64_t(*z) - from.z;
      // Only a cell of this region that holds a block takes the data.
      if (!holds_block(lx, ly, lz)) continue;
      NbtCompound data = compound_without(*te, {"x", "y", "z"});
      if (!get_str(data, "id") && !get_str(data, "Id"))
        data["id"] = NbtValue(std::string("minecraft:unknown"));
      Pos at{int32_t(lx) + offset.x, int32_t(ly) + offset.y, int32_t(lz) + offset.z};
      if (auto held = store.id_at(at)) BX_TRY(check_storable(store.palette()[*held], &data));
      store.set_nbt(Pos{int32_t(lx) + offset.x, int32_t(ly) + offset.y, int32_t(lz) + offset.z},
                    std::move(data));
    }
  }

  // Entity positions count from the Position corner: the minimum corner
  // lies at `from` in their frame.
  const Pos from = older_layout
                       ? head.min
                       : Pos{wrap_sub(head.min.x, head.position.x), wrap_sub(head.min.y, head.position.y),
                             wrap_sub(head.min.z, head.position.z)};
  auto ent_it = region.find("Entities");
  if (ent_it != region.end()) {
    if (const NbtList* list = ent_it->second.list()) {
      for (const NbtValue& e : *list) {
        const NbtCompound* ec = e.compound();
        if (!ec) continue;
        std::array<double, 3> pos{0, 0, 0};
        auto pos_it = ec->find("Pos");
        if (pos_it != ec->end()) {
          if (const NbtList* pl = pos_it->second.list()) {
            std::vector<double> nums;
            bool all = true;
            for (const NbtValue& n : *pl) {
              double d;
              if (const auto* b = n.get_if<int8_t>())
                d = *b;
              else if (const auto* s = n.get_if<int16_t>())
                d = *s;
              else if (const auto* i = n.get_if<int32_t>())
                d = *i;
              else if (const auto* l = n.get_if<int64_t>())
                d = double(*l);
              else if (const auto* f = n.get_if<float>())
                d = *f;
              else if (const auto* dd = n.get_if<double>())
                d = *dd;
              else {
                all = false;
                break;
              }
              nums.push_back(d);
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
        ent.nbt = compound_without(*ec, {"Pos"});
        target.entities.push_back(std::move(ent));
      }
    }
  }
  return {};
}

// Whether a one-region file may be one we wrote before block entities and
// entities were stored as the mod stores them, in file coordinates: our files
// carry times of 0, which the mod never writes, and sizes that are positive,
// and only a region placed away from 0 tells the two layouts apart. Its block
// entities then decide (see read_region_into).
bool may_be_older_layout(const NbtCompound& root, const RegionHead& head) {
  if (head.min == Pos{0, 0, 0} || head.min != head.position) return false;
  auto meta_it = root.find("Metadata");
  const NbtCompound* meta = meta_it == root.end() ? nullptr : meta_it->second.compound();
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
  BX_ASSIGN_OR_RETURN(PackedView view, packed_view(longs, count, bits));
  std::vector<uint32_t> out;
  decode_all(view, count, out);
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
  BX_ASSIGN_OR_RETURN(NbtCompound root, formats_internal::read_document(bytes));
  auto regions_it = root.find("Regions");
  const NbtCompound* regions = regions_it == root.end() ? nullptr : regions_it->second.compound();
  if (!regions) return CoreError::msg("litematic file is missing Regions");

  std::vector<RegionHead> heads;
  for (const auto& [name, value] : *regions) {
    const NbtCompound* region = value.compound();
    if (!region) continue;
    BX_ASSIGN_OR_RETURN(RegionHead head, read_head(name, *region));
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
  std::optional<int32_t> data_version = get_i32(root, "MinecraftDataVersion");

  if (heads.size() == 1) {
    const RegionHead& head = heads.front();
    Volume v(head.size);
    BX_TRY(read_region_into(head, v, Pos{0, 0, 0}, may_be_older_layout(root, head)));
    if (v.store.limit_hit()) return formats_internal::file_block_limit_error();
    v.metadata.name = head.name;
    v.origin = head.min;
    if (data_version) v.data_version = *data_version;
    auto meta_it = root.find("Metadata");
    if (meta_it != root.end()) {
      if (const NbtCompound* meta = meta_it->second.compound()) {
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
    BX_TRY(read_region_into(h, merged, offset, false));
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
