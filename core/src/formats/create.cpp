#include "formats/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "formats/common.h"
#include "formats/nbt_out.h"
#include "nbtfile.h"
#include "platform/gzip.h"
#include "store.h"

namespace brindlex {

namespace {

using formats_internal::cut_string;
using formats_internal::find;
using formats_internal::nbt_problem;
using formats_internal::NbtMeasure;
using formats_internal::number;
using formats_internal::StringCut;

// ---------------------------------------------------------------------------
// The writer: NBT bytes by hand into the gzip sink.
//
// The sizes below are what NbtOut writes for each fixed part of the file; the
// measure of a write adds them up before anything is written, and the write
// checks at its end that it wrote exactly that many bytes.

// A named entry's tag and name.
constexpr uint64_t named(std::string_view name) { return 1 + 2 + name.size(); }
// A block entry without data: "state", "pos" and End.
constexpr uint64_t kBlockBytes = named("state") + 4 + named("pos") + 5 + 12 + 1;
// A named List of three Ints or Doubles.
constexpr uint64_t int_list(std::string_view name) { return named(name) + 5 + 12; }

// The shared NBT writer, with the entries only this format writes.
class NbtOut : public formats_internal::NbtOut<GzipSink> {
 public:
  using formats_internal::NbtOut<GzipSink>::NbtOut;

  // One "blocks" entry: "state", "pos", optional "nbt", End. The fixed part
  // is written in one piece; this runs once per block.
  void write_block_body(int32_t state, Pos p, const NbtCompound* nbt) {
    static constexpr uint8_t kState[] = {3, 0, 5, 's', 't', 'a', 't', 'e'};
    static constexpr uint8_t kPos[] = {9, 0, 3, 'p', 'o', 's', 3, 0, 0, 0, 3};
    uint8_t* o = sink_.reserve(sizeof kState + 4 + sizeof kPos + 12 + 1);
    std::memcpy(o, kState, sizeof kState);
    o += sizeof kState;
    store_be(o, state);
    std::memcpy(o + 4, kPos, sizeof kPos);
    o += 4 + sizeof kPos;
    store_be(o, p.x);
    store_be(o + 4, p.y);
    store_be(o + 8, p.z);
    sink_.commit(sizeof kState + 4 + sizeof kPos + 12);
    if (nbt) {
      write_tag(NbtTag::Compound, "nbt");
      write_compound_body(*nbt);
    }
    u8(0);
  }

  // One "entities" entry, its position and block position moved by -shift.
  void write_entity_body(const Entity& e, Pos shift) {
    write_tag(NbtTag::List, "pos");
    write_list_header(NbtTag::Double, 3);
    f64(e.pos[0] - shift.x);
    f64(e.pos[1] - shift.y);
    f64(e.pos[2] - shift.z);
    if (e.block_pos) {
      write_named_int_list("blockPos", e.block_pos->x - shift.x, e.block_pos->y - shift.y,
                           e.block_pos->z - shift.z);
    }
    write_tag(NbtTag::Compound, "nbt");
    write_compound_body(e.nbt);
    u8(0);
  }

  void write_split(const SplitPart& s) {
    write_tag(NbtTag::Compound, "BrindlexSplit");
    write_named_int("Version", s.version);
    write_named_string("Group", s.group);
    write_named_int("PartIndex", s.part_index);
    write_named_int("PartCount", s.part_count);
    write_named_int_list("PartOffset", s.part_offset[0], s.part_offset[1], s.part_offset[2]);
    write_named_int_list("TotalSize", s.total_size[0], s.total_size[1], s.total_size[2]);
    u8(0);
  }

 private:
  static void store_be(uint8_t* o, int32_t v) {
    uint32_t u = __builtin_bswap32(static_cast<uint32_t>(v));
    std::memcpy(o, &u, 4);
  }
};

// Bytes and build estimate of a named string entry of a compound.
NbtMeasure string_entry(std::string_view name, std::string_view value) {
  const StringCut n = cut_string(name), v = cut_string(value);
  return NbtMeasure{1 + 2 + n.encoded + 2 + v.encoded, kNbtEntryCost + n.decoded + v.decoded};
}

// The same of a named entry whose value builds nothing of its own (a number),
// or whose value is measured apart (`value_built` of lists of numbers).
NbtMeasure plain_entry(std::string_view name, uint64_t value_bytes, uint64_t value_built = 0) {
  return NbtMeasure{named(name) + value_bytes, kNbtEntryCost + name.size() + value_built};
}

NbtMeasure split_measure(const SplitPart& s) {
  NbtMeasure m{named("BrindlexSplit") + 1, 0};
  m += plain_entry("Version", 4);
  m += string_entry("Group", s.group);
  m += plain_entry("PartIndex", 4);
  m += plain_entry("PartCount", 4);
  m += plain_entry("PartOffset", 5 + 12, 3 * kNbtValueCost);
  m += plain_entry("TotalSize", 5 + 12, 3 * kNbtValueCost);
  return m;
}

NbtMeasure palette_entry_measure(const BlockState& s) {
  // Each entry is a compound of a list, read as one.
  NbtMeasure m{1, sizeof(NbtCompound)};
  m += string_entry("Name", s.id);
  if (!s.properties.empty()) {
    NbtMeasure props = plain_entry("Properties", 1);
    for (const auto& [k, v] : s.properties) props += string_entry(k, v);
    m += props;
  }
  return m;
}

// What a Create file of `content` comes to, found before anything is written.
struct Plan {
  Pos size;
  Pos shift;
  uint64_t blocks = 0;
  std::vector<int32_t> file_index;     // file palette index per global id, -1 when not written
  std::vector<uint32_t> file_palette;  // global ids in order of first appearance
  std::vector<const Entity*> entities;
  NbtMeasure total;
};

}  // namespace

namespace create {

namespace {

// Calls f(Pos, global id, const NbtCompound* or null) for every occupied cell
// of the store inside a box whose minimum corner is not on a chunk boundary,
// in the order the box's content taken out as a build of its own
// (Volume::extract) lists them: by that build's chunks, which start at the
// box's corner, in key order, and by ascending cell inside each. Only the
// chunks of that build that hold a block of the store are visited.
template <class F>
void for_each_unaligned_part_block(const BlockStore& store, const Aabb& box, F&& f) {
  struct LocalKey {
    int32_t x, y, z;
    auto operator<=>(const LocalKey&) const = default;
  };
  std::vector<LocalKey> keys;
  formats_internal::for_each_chunk(store, &box, [&](ChunkKey key, const Chunk&) {
    const Pos lo = cell_pos(key, 0);
    const int32_t from[3] = {std::max(lo.x, box.min.x) - box.min.x, std::max(lo.y, box.min.y) - box.min.y,
                             std::max(lo.z, box.min.z) - box.min.z};
    const int32_t to[3] = {std::min(lo.x + 15, box.max.x) - box.min.x,
                           std::min(lo.y + 15, box.max.y) - box.min.y,
                           std::min(lo.z + 15, box.max.z) - box.min.z};
    for (int32_t x = from[0] >> 4; x <= to[0] >> 4; ++x)
      for (int32_t y = from[1] >> 4; y <= to[1] >> 4; ++y)
        for (int32_t z = from[2] >> 4; z <= to[2] >> 4; ++z) keys.push_back(LocalKey{x, y, z});
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::array<uint32_t, 4096> ids;
  std::vector<std::pair<uint16_t, const NbtCompound*>> data;
  for (const LocalKey& k : keys) {
    const Pos origin{box.min.x + 16 * k.x, box.min.y + 16 * k.y, box.min.z + 16 * k.z};
    const Aabb region{origin, Pos{std::min(origin.x + 15, box.max.x), std::min(origin.y + 15, box.max.y),
                                  std::min(origin.z + 15, box.max.z)}};
    auto local = [&](Pos p) {
      return uint16_t((p.x - origin.x) | (p.y - origin.y) << 4 | (p.z - origin.z) << 8);
    };
    ids.fill(0);
    data.clear();
    formats_internal::for_each_chunk(store, &region, [&](ChunkKey key, const Chunk& chunk) {
      auto global_of = [&](uint32_t local_index) -> uint32_t {
        return local_index < chunk.palette.size() ? chunk.palette[local_index] : 0;
      };
      if (chunk.is_dense()) {
        // Only the part of the chunk inside the region.
        const Pos lo = cell_pos(key, 0);
        const Pos from{std::max(lo.x, region.min.x), std::max(lo.y, region.min.y),
                       std::max(lo.z, region.min.z)};
        const Pos to{std::min(lo.x + 15, region.max.x), std::min(lo.y + 15, region.max.y),
                     std::min(lo.z + 15, region.max.z)};
        for (int32_t z = from.z; z <= to.z; ++z)
          for (int32_t y = from.y; y <= to.y; ++y)
            for (int32_t x = from.x; x <= to.x; ++x) {
              const uint16_t slot = chunk.dense[cell_index(Pos{x, y, z})];
              if (slot != 0) ids[local(Pos{x, y, z})] = global_of(slot - 1u);
            }
      } else {
        for (auto [cell, slot] : chunk.sparse) {
          const Pos p = cell_pos(key, cell);
          if (region.contains(p)) ids[local(p)] = global_of(slot);
        }
      }
      for (const auto& [cell, nbt] : chunk.nbt) {
        const Pos p = cell_pos(key, cell);
        if (region.contains(p)) data.emplace_back(local(p), nbt.get());
      }
    });
    std::sort(data.begin(), data.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t next = 0;
    for (uint32_t cell = 0; cell < 4096; ++cell) {
      if (ids[cell] == 0) continue;
      while (next < data.size() && data[next].first < cell) ++next;
      const NbtCompound* nbt = next < data.size() && data[next].first == cell ? data[next].second : nullptr;
      f(Pos{origin.x + int32_t(cell & 15), origin.y + int32_t((cell >> 4) & 15),
            origin.z + int32_t(cell >> 8)},
        ids[cell], nbt);
    }
  }
}

bool chunk_aligned(const Aabb* box) { return !box || ((box->min.x | box->min.y | box->min.z) & 15) == 0; }

// The blocks of the whole build (box null) or of the part inside box, in the
// order its file lists them, which is the order of a build of that content
// alone: f(Pos, global id). Cells of the chunks the box touches that lie
// outside it may be passed too; the caller filters them.
template <class F>
void for_each_file_block(const BlockStore& store, const Aabb* box, F&& f) {
  if (chunk_aligned(box)) {
    formats_internal::for_each_block(store, box, f);
  } else {
    for_each_unaligned_part_block(store, *box, [&](Pos p, uint32_t id, const NbtCompound*) { f(p, id); });
  }
}

// The same with each block's data: f(Pos, global id, const NbtCompound* or null).
template <class F>
void for_each_file_block_with_data(const BlockStore& store, const Aabb* box, F&& f) {
  if (chunk_aligned(box)) {
    formats_internal::for_each_block_with_data(store, box, f);
  } else {
    for_each_unaligned_part_block(store, *box, f);
  }
}

// The same for the blocks with data only: f(Pos, global id, const NbtCompound&).
template <class F>
void for_each_file_block_entity(const BlockStore& store, const Aabb* box, F&& f) {
  if (chunk_aligned(box)) {
    formats_internal::for_each_block_entity(store, box, f);
  } else {
    for_each_unaligned_part_block(store, *box, [&](Pos p, uint32_t id, const NbtCompound* nbt) {
      if (nbt) f(p, id, *nbt);
    });
  }
}

// Which blocks and entities the file of the whole build (box null) or of the
// part inside box holds, with its measure. Fails on what its reader would
// refuse. A part holds the blocks inside its box, and the entities whose cell,
// clamped into the build, lies inside it: an entity standing outside the
// build (on its roof, beside a face) belongs to the part holding the nearest
// cell, so the parts of a split keep every entity the whole file keeps.
Result<Plan> plan_file(const Volume& volume, const Aabb* box, const std::optional<SplitPart>& split) {
  Plan plan;
  plan.size = box ? Pos{box->max.x - box->min.x + 1, box->max.y - box->min.y + 1, box->max.z - box->min.z + 1}
                  : volume.size;
  plan.shift = box ? box->min : Pos{0, 0, 0};
  // The reader refuses a size outside the size rule, so the writer does too.
  BX_TRY(check_size(plan.size));
  const BlockStore& store = volume.store;
  const std::vector<BlockState>& states = store.palette();
  // Global ids are interned, so one id is one whole state (id and properties).
  plan.file_index.assign(states.size(), -1);
  std::vector<uint8_t> stored(states.size());  // non-air palette entries
  for (size_t i = 0; i < states.size(); ++i) stored[i] = !states[i].air();
  auto written = [&](Pos p, uint32_t id) {
    return id < states.size() && stored[id] && (box ? box->contains(p) : volume.in_bounds(p));
  };
  for_each_file_block(store, box, [&](Pos p, uint32_t id) {
    if (!written(p, id)) return;
    ++plan.blocks;
    if (plan.file_index[id] < 0) {
      plan.file_index[id] = static_cast<int32_t>(plan.file_palette.size());
      plan.file_palette.push_back(id);
    }
  });
  NbtMeasure& total = plan.total;
  std::optional<CoreError> problem;
  for_each_file_block_entity(store, box, [&](Pos p, uint32_t id, const NbtCompound& nbt) {
    if (problem || !written(p, id)) return;
    NbtMeasure body;
    if (auto why = nbt_problem(nbt, 2, 3, &body)) {
      problem = CoreError::msg(fmt::format(
          "the block entity at {},{},{} cannot be saved in a Create .nbt file: {}", p.x, p.y, p.z, *why));
      return;
    }
    total.bytes += named("nbt") + body.bytes;
    total.built += body.built;
  });
  if (problem) return *problem;

  auto clamp = [](int32_t v, int32_t hi) { return std::clamp(v, 0, hi - 1); };
  for (const Entity& e : volume.entities) {
    if (box) {
      const Pos c = e.cell();
      const Pos at{clamp(c.x, volume.size.x), clamp(c.y, volume.size.y), clamp(c.z, volume.size.z)};
      if (!box->contains(at)) continue;
    }
    plan.entities.push_back(&e);
  }

  if (plan.blocks > kMaxListLength) {
    return CoreError::msg(fmt::format("this build has {} blocks, but a Create .nbt file holds at most {}",
                                      plan.blocks, kMaxListLength));
  }
  if (plan.entities.size() > kMaxListLength) {
    return CoreError::msg(fmt::format("this build has {} entities, but a Create .nbt file holds at most {}",
                                      plan.entities.size(), kMaxListLength));
  }
  for (size_t i = 0; i < plan.entities.size(); ++i) {
    const Entity& e = *plan.entities[i];
    NbtMeasure body;
    if (auto why = nbt_problem(e.nbt, 2, 3, &body)) {
      return CoreError::msg(fmt::format("entity {} cannot be saved in a Create .nbt file: {}", i + 1, *why));
    }
    // Each entry is a compound of a list: "pos", "blockPos", "nbt", End.
    total += NbtMeasure{1, sizeof(NbtCompound)};
    total += plain_entry("pos", 5 + 24, 3 * kNbtValueCost);
    if (e.block_pos) total += plain_entry("blockPos", 5 + 12, 3 * kNbtValueCost);
    total += plain_entry("nbt", body.bytes, body.built);
  }

  // The rest of the file: root, "DataVersion", "size", the three list
  // headers, the palette and the block entries.
  total.bytes += 3 + (named("DataVersion") + 4) + int_list("size") + (named("palette") + 5) +
                 (named("blocks") + 5) + (named("entities") + 5) + 1;
  total.bytes += plan.blocks * kBlockBytes;
  total.built += plan.blocks * sizeof(BlockRec);
  static const BlockState kAir{"minecraft:air", {}};
  if (plan.file_palette.empty()) {
    total += palette_entry_measure(kAir);
  } else {
    for (uint32_t id : plan.file_palette) total += palette_entry_measure(states[id]);
  }
  if (split) total += split_measure(*split);
  if (auto why = formats_internal::reader_total_problem("Create .nbt", total)) return *why;
  return plan;
}

// Writes the planned file; with an output limit, stops once the file passes it.
Result<std::vector<uint8_t>> write_plan(const Volume& volume, const Aabb* box, const Plan& plan,
                                        const std::optional<SplitPart>& split, uint64_t limit, bool* over) {
  const BlockStore& store = volume.store;
  const std::vector<BlockState>& states = store.palette();
  GzipSink sink(limit);
  NbtOut out(sink);
  out.write_tag(NbtTag::Compound, "");
  out.write_named_int("DataVersion", volume.data_version);
  out.write_named_int_list("size", plan.size.x, plan.size.y, plan.size.z);

  out.write_tag(NbtTag::List, "palette");
  out.u8(static_cast<uint8_t>(NbtTag::Compound));
  static const BlockState kAir{"minecraft:air", {}};
  auto write_state = [&](const BlockState& s) {
    out.write_tag(NbtTag::String, "Name");
    out.write_string(s.id);
    if (!s.properties.empty()) {
      out.write_tag(NbtTag::Compound, "Properties");
      for (const auto& [k, v] : s.properties) {
        out.write_tag(NbtTag::String, k);
        out.write_string(v);
      }
      out.u8(0);
    }
    out.u8(0);
  };
  if (plan.file_palette.empty()) {
    out.write_i32(1);
    write_state(kAir);
  } else {
    out.write_i32(static_cast<int32_t>(plan.file_palette.size()));
    for (uint32_t id : plan.file_palette) write_state(states[id]);
  }

  out.write_tag(NbtTag::List, "blocks");
  out.u8(static_cast<uint8_t>(NbtTag::Compound));
  out.write_i32(static_cast<int32_t>(plan.blocks));
  const Pos shift = plan.shift;
  for_each_file_block_with_data(store, box, [&](Pos p, uint32_t id, const NbtCompound* nbt) {
    // A file past its limit has been decided: the rest is not written.
    if (sink.over_limit() || id >= plan.file_index.size() || plan.file_index[id] < 0) return;
    if (box ? !box->contains(p) : !volume.in_bounds(p)) return;
    out.write_block_body(plan.file_index[id], Pos{p.x - shift.x, p.y - shift.y, p.z - shift.z}, nbt);
  });

  out.write_tag(NbtTag::List, "entities");
  out.u8(static_cast<uint8_t>(NbtTag::Compound));
  out.write_i32(static_cast<int32_t>(plan.entities.size()));
  for (const Entity* e : plan.entities) out.write_entity_body(*e, shift);

  if (split) out.write_split(*split);
  out.u8(0);

  if (!sink.over_limit() && sink.input_bytes() != plan.total.bytes) {
    return CoreError::msg(fmt::format("the Create writer measured {} bytes but wrote {}", plan.total.bytes,
                                      sink.input_bytes()));
  }
  auto bytes = sink.finish();
  if (sink.over_limit()) {
    *over = true;
    return std::vector<uint8_t>{};
  }
  if (!bytes) return CoreError::io(bytes.error());
  return std::move(bytes).value();
}

}  // namespace

Result<std::vector<uint8_t>> write(const Volume& volume, const std::optional<SplitPart>& split) {
  BX_ASSIGN_OR_RETURN(Plan plan, plan_file(volume, nullptr, split));
  bool over = false;
  return write_plan(volume, nullptr, plan, split, UINT64_MAX, &over);
}

Result<BoxFile> write_box(const Volume& volume, const Aabb& box, const std::optional<SplitPart>& split,
                          uint64_t limit) {
  BX_ASSIGN_OR_RETURN(Plan plan, plan_file(volume, &box, split));
  BoxFile file;
  if (plan.blocks == 0 && plan.entities.empty()) {
    file.empty = true;
    return file;
  }
  BX_ASSIGN_OR_RETURN(file.bytes, write_plan(volume, &box, plan, split, limit, &file.over_limit));
  return file;
}

Result<FileMeasure> measure(const Volume& volume, const std::optional<SplitPart>& split) {
  BX_ASSIGN_OR_RETURN(Plan plan, plan_file(volume, nullptr, split));
  return FileMeasure{plan.total.bytes, plan.total.built};
}

}  // namespace create
}  // namespace brindlex

// ---------------------------------------------------------------------------
// The reader.

namespace brindlex {

namespace {

// The root entries of a Create file as the reader keeps them: the blocks
// packed, block-entity data beside them, the rest as CreateParts has it
// (whose own blocks stay empty).
struct PackedParts {
  CreateParts rest;
  std::vector<PackedBlock> blocks;
  std::vector<NbtCompound> block_data;
};

CreateParts& common(CreateParts& parts) { return parts; }
CreateParts& common(PackedParts& parts) { return parts.rest; }

// The one pass of read_create_parts over the root's entries, for either form
// of the blocks.
template <class Parts>
Result<Parts> read_root(Parser& p) {
  BX_ASSIGN_OR_RETURN(uint8_t root_tag, p.u8());
  if (root_tag != static_cast<uint8_t>(NbtTag::Compound))
    return CoreError::msg("schematic root is not a compound");
  BX_TRY(p.string());
  Parts parts;
  CreateParts& kept = common(parts);
  for (;;) {
    BX_ASSIGN_OR_RETURN(uint8_t tag, p.u8());
    if (tag == 0) return parts;
    BX_ASSIGN_OR_RETURN(std::string name, p.string());
    if (name == "size") {
      std::vector<int32_t> values;
      if (tag == static_cast<uint8_t>(NbtTag::List)) {
        BX_ASSIGN_OR_RETURN(uint8_t elem, p.u8());
        BX_ASSIGN_OR_RETURN(int32_t count, p.i32());
        if (static_cast<uint32_t>(count) > kNbtMaxListLen) {
          return CoreError::msg(fmt::format("nbt list length {} is outside the supported range", count));
        }
        for (int32_t i = 0; i < count; ++i) {
          BX_ASSIGN_OR_RETURN(int32_t v, p.expect_i32(elem));
          // A hostile count cannot grow this past a few values: more than
          // three is an error anyway, so stop keeping them.
          if (values.size() < 4) values.push_back(v);
        }
      } else if (tag == static_cast<uint8_t>(NbtTag::IntArray)) {
        BX_ASSIGN_OR_RETURN(values, p.int_array());
      } else {
        BX_TRY(p.skip(tag));
        return CoreError::msg("structure size has an unexpected type");
      }
      if (values.size() != 3) return CoreError::msg("structure size must have 3 values");
      kept.size = std::array<int32_t, 3>{values[0], values[1], values[2]};
    } else if (name == "palette") {
      BX_ASSIGN_OR_RETURN(kept.palette, p.read_compound_list(tag));
    } else if (name == "palettes") {
      if (!kept.palette.empty()) {
        BX_TRY(p.skip(tag));
      } else {
        BX_ASSIGN_OR_RETURN(kept.palette, p.read_first_palette(tag));
      }
    } else if (name == "blocks") {
      if constexpr (std::is_same_v<Parts, PackedParts>) {
        BX_TRY(p.read_blocks(tag, parts.blocks, parts.block_data));
      } else {
        BX_ASSIGN_OR_RETURN(kept.blocks, p.read_blocks(tag));
      }
    } else if (name == "entities") {
      BX_ASSIGN_OR_RETURN(kept.entities, p.read_compound_list(tag));
    } else if (name == "DataVersion") {
      BX_ASSIGN_OR_RETURN(int32_t dv, p.expect_i32(tag));
      kept.data_version = dv;
    } else if (name == "BrindlexSplit") {
      if (tag != static_cast<uint8_t>(NbtTag::Compound)) {
        BX_TRY(p.skip(tag));
        return CoreError::msg("expected a compound");
      }
      BX_ASSIGN_OR_RETURN(NbtCompound split, p.compound());
      kept.split = std::move(split);
    } else {
      BX_TRY(p.skip(tag));
    }
  }
}

// The reader's pass. A gzipped file is inflated with ISA-L first, and its
// pass stands when it succeeds and the member then ends cleanly, trailer
// checked, soon after the document (as it does in every file written for a
// document); a damaged member whose damage ISA-L lets through fails that
// check. Otherwise the file is read again with zlib, whose outcome (the
// bytes before any damage, then zlib's own text) is the result.
constexpr uint64_t kCheckedTail = uint64_t{1} << 20;

Result<PackedParts> read_packed_parts(std::span<const uint8_t> bytes) {
  {
    Parser fast = Parser::over_file(bytes, GzipEngine::Fast);
    auto parts = read_root<PackedParts>(fast);
    if (!fast.fast_gzip() || (parts.ok() && fast.gzip_ends_within(kCheckedTail))) return parts;
  }
  Parser exact = Parser::over_file(bytes, GzipEngine::Zlib);
  return read_root<PackedParts>(exact);
}

}  // namespace

Result<CreateParts> read_create_parts(std::span<const uint8_t> bytes, uint64_t build_limit) {
  Parser p = Parser::over_file(bytes);
  p.set_build_limit(build_limit);
  return read_root<CreateParts>(p);
}

namespace create {

namespace {

constexpr int32_t kMaxSide = 524288;

// A list by the element rule (all or nothing) or an int array.
std::optional<std::vector<int32_t>> int_vector(const NbtValue* v) {
  if (!v) return std::nullopt;
  if (!v->list() && !v->get_if<std::vector<int32_t>>()) return std::nullopt;
  return as_i32s(*v);
}

}  // namespace

Result<BlockState> read_state_map(const NbtCompound& entry) {
  auto id = get_str(entry, "Name");
  if (!id) return CoreError::msg("palette entry is missing Name");
  BlockState state{std::move(*id), {}};
  if (const NbtValue* props = find(entry, "Properties"); props && props->compound()) {
    for (const auto& [k, v] : *props->compound()) {
      if (auto text = as_string(v)) state.properties.emplace(k, std::move(*text));
    }
  }
  return state;
}

Result<Entity> read_entity(const NbtCompound& entry) {
  const NbtValue* pv = find(entry, "pos");
  const NbtList* list = pv ? pv->list() : nullptr;
  if (!list) return CoreError::msg("structure entity is missing pos");
  std::vector<double> pos;
  for (const NbtValue& e : *list) {
    auto d = number(e);
    if (!d) return CoreError::msg("structure entity is missing pos");
    pos.push_back(*d);
  }
  if (pos.size() != 3) return CoreError::msg("structure entity pos must have 3 values");
  Entity out;
  out.pos = {pos[0], pos[1], pos[2]};
  if (auto bp = int_vector(find(entry, "blockPos")); bp && bp->size() == 3) {
    out.block_pos = Pos{(*bp)[0], (*bp)[1], (*bp)[2]};
  }
  if (const NbtValue* nbt = find(entry, "nbt"); nbt && nbt->compound()) out.nbt = *nbt->compound();
  return out;
}

Result<SplitPart> read_split(const NbtCompound& record) {
  auto offset = int_vector(find(record, "PartOffset"));
  if (!offset) return CoreError::msg("split metadata is missing PartOffset");
  auto total = int_vector(find(record, "TotalSize"));
  if (!total) return CoreError::msg("split metadata is missing TotalSize");
  if (offset->size() != 3 || total->size() != 3) return CoreError::msg("split vectors must have 3 values");
  SplitPart s;
  s.version = get_i32(record, "Version").value_or(1);
  s.group = get_str(record, "Group").value_or("");
  s.part_index = get_i32(record, "PartIndex").value_or(1);
  s.part_count = get_i32(record, "PartCount").value_or(1);
  s.part_offset = {(*offset)[0], (*offset)[1], (*offset)[2]};
  s.total_size = {(*total)[0], (*total)[1], (*total)[2]};
  return s;
}

Result<Volume> read(std::span<const uint8_t> bytes) {
  BX_ASSIGN_OR_RETURN(PackedParts packed, read_packed_parts(bytes));
  CreateParts& parts = packed.rest;
  if (!parts.size) return CoreError::msg("structure NBT is missing size");
  const auto& sz = *parts.size;
  for (int32_t c : sz) {
    if (c < 1) {
      return CoreError::msg(
          fmt::format("size {},{},{} must use whole numbers of at least 1", sz[0], sz[1], sz[2]));
    }
    if (c > kMaxSide) {
      return CoreError::msg(
          fmt::format("size {} is past the save format limit of {}. Chunk coordinates are 16-bit, and a "
                      "chunk is 16 blocks.",
                      c, kMaxSide));
    }
  }
  Volume v(Pos{sz[0], sz[1], sz[2]});
  if (parts.data_version) v.data_version = *parts.data_version;

  std::vector<BlockState> palette;
  palette.reserve(parts.palette.size());
  for (const NbtCompound& entry : parts.palette) {
    BX_ASSIGN_OR_RETURN(BlockState s, read_state_map(entry));
    palette.push_back(std::move(s));
  }
  parts.palette.clear();
  if (palette.empty()) return CoreError::msg("structure NBT is missing a palette");

  // Store ids per palette index, interned (and checked storable) on first use.
  constexpr uint32_t kUnset = 0xFFFFFFFF, kAirId = 0;
  std::vector<uint32_t> ids(palette.size(), kUnset);
  for (size_t i = 0; i < palette.size(); ++i) {
    if (palette[i].air()) ids[i] = kAirId;
  }
  // Blocks go into the store in file order, the consecutive ones of one
  // chunk together: the same as writing them one by one.
  std::vector<BlockStore::CellWrite> run;
  ChunkKey run_key{};
  auto flush = [&] {
    if (!run.empty()) v.store.write_chunk(run_key, run);
    run.clear();
  };
  for (const PackedBlock& b : packed.blocks) {
    if (b.state < 0 || static_cast<size_t>(b.state) >= palette.size()) {
      return CoreError::msg(fmt::format("palette index {} is out of range", b.state));
    }
    uint32_t& id = ids[size_t(b.state)];
    if (id == kAirId) continue;
    Pos p{b.pos[0], b.pos[1], b.pos[2]};
    if (!v.in_bounds(p)) continue;
    if (id == kUnset) {
      BX_TRY(check_storable(palette[size_t(b.state)], nullptr));
      id = v.store.intern(palette[size_t(b.state)]);
    }
    BlockData nbt;
    if (b.data != 0) {
      NbtCompound& data = packed.block_data[b.data - 1];
      BX_TRY(check_storable(palette[size_t(b.state)], &data));
      nbt = BlockData(std::move(data));
    }
    const ChunkKey key = ChunkKey::of(p);
    if (key != run_key) {
      flush();
      run_key = key;
    }
    run.push_back(BlockStore::CellWrite{cell_index(p), id, std::move(nbt)});
  }
  flush();
  std::vector<PackedBlock>().swap(packed.blocks);
  std::vector<NbtCompound>().swap(packed.block_data);

  v.entities.reserve(parts.entities.size());
  for (const NbtCompound& entry : parts.entities) {
    BX_ASSIGN_OR_RETURN(Entity e, read_entity(entry));
    v.entities.push_back(std::move(e));
  }
  if (parts.split) {
    BX_ASSIGN_OR_RETURN(SplitPart s, read_split(*parts.split));
    v.split = std::move(s);
  }
  return v;
}

}  // namespace create
}  // namespace brindlex
