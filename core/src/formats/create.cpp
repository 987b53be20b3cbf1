#include "formats/create.h"

#include <fmt/format.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "formats/common.h"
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

class NbtOut {
 public:
  explicit NbtOut(GzipSink& sink) : sink_(sink) {}

  void u8(uint8_t v) { sink_.byte(v); }
  void write_i32(int32_t v) {
    uint32_t u = __builtin_bswap32(static_cast<uint32_t>(v));
    sink_.put(&u, 4);
  }
  void i16(int16_t v) {
    uint16_t u = __builtin_bswap16(static_cast<uint16_t>(v));
    sink_.put(&u, 2);
  }
  void i64(int64_t v) {
    uint64_t u = __builtin_bswap64(static_cast<uint64_t>(v));
    sink_.put(&u, 8);
  }

  // Java's modified UTF-8, as the game reads every string: NUL as C0 80 and
  // characters above U+FFFF as surrogate pairs. A text longer than 65535
  // bytes once encoded is cut after the last whole character that fits.
  void write_string(std::string_view s) {
    const StringCut cut = cut_string(s);
    uint8_t* p = sink_.reserve(2 + cut.encoded);
    p[0] = static_cast<uint8_t>(cut.encoded >> 8);
    p[1] = static_cast<uint8_t>(cut.encoded);
    if (cut.plain) {
      std::memcpy(p + 2, s.data(), cut.end);
    } else {
      const std::string m = utf8_to_mutf8(s.substr(0, cut.end));
      std::memcpy(p + 2, m.data(), m.size());  // m.size() == cut.encoded
    }
    sink_.commit(2 + cut.encoded);
  }

  void write_tag(NbtTag tag, std::string_view name) {
    u8(static_cast<uint8_t>(tag));
    write_string(name);
  }
  void write_named_int(std::string_view name, int32_t v) {
    write_tag(NbtTag::Int, name);
    write_i32(v);
  }
  void write_named_int_list(std::string_view name, int32_t x, int32_t y, int32_t z) {
    write_tag(NbtTag::List, name);
    u8(static_cast<uint8_t>(NbtTag::Int));
    write_i32(3);
    write_i32(x);
    write_i32(y);
    write_i32(z);
  }

  void write_payload(const NbtValue& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, int8_t>) {
            u8(static_cast<uint8_t>(x));
          } else if constexpr (std::is_same_v<T, int16_t>) {
            i16(x);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            write_i32(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            i64(x);
          } else if constexpr (std::is_same_v<T, float>) {
            write_i32(std::bit_cast<int32_t>(x));
          } else if constexpr (std::is_same_v<T, double>) {
            i64(std::bit_cast<int64_t>(x));
          } else if constexpr (std::is_same_v<T, std::vector<int8_t>>) {
            write_i32(static_cast<int32_t>(x.size()));
            sink_.put(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, std::string>) {
            write_string(x);
          } else if constexpr (std::is_same_v<T, NbtList>) {
            u8(x.empty() ? 0 : static_cast<uint8_t>(x.front().tag()));
            write_i32(static_cast<int32_t>(x.size()));
            for (const auto& e : x) write_payload(e);
          } else if constexpr (std::is_same_v<T, NbtCompound>) {
            write_compound_body(x);
          } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
            write_i32(static_cast<int32_t>(x.size()));
            for (int32_t e : x) write_i32(e);
          } else {
            write_i32(static_cast<int32_t>(x.size()));
            for (int64_t e : x) i64(e);
          }
        },
        v.v);
  }

  void write_compound_body(const NbtCompound& c) {
    for (const auto& [name, value] : c) {
      write_tag(value.tag(), name);
      write_payload(value);
    }
    u8(0);
  }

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
    u8(static_cast<uint8_t>(NbtTag::Double));
    write_i32(3);
    i64(std::bit_cast<int64_t>(e.pos[0] - shift.x));
    i64(std::bit_cast<int64_t>(e.pos[1] - shift.y));
    i64(std::bit_cast<int64_t>(e.pos[2] - shift.z));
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
    write_tag(NbtTag::String, "Group");
    write_string(s.group);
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

  GzipSink& sink_;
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
  formats_internal::for_each_block(store, box, [&](Pos p, uint32_t id) {
    if (!written(p, id)) return;
    ++plan.blocks;
    if (plan.file_index[id] < 0) {
      plan.file_index[id] = static_cast<int32_t>(plan.file_palette.size());
      plan.file_palette.push_back(id);
    }
  });
  NbtMeasure& total = plan.total;
  std::optional<CoreError> problem;
  formats_internal::for_each_block_entity(store, box, [&](Pos p, uint32_t id, const NbtCompound& nbt) {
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
  formats_internal::for_each_block_with_data(store, box, [&](Pos p, uint32_t id, const NbtCompound* nbt) {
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
