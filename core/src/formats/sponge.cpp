#include "formats/sponge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/common.h"
#include "nbtfile.h"
#include "store.h"

namespace brindlex::sponge {

namespace {

using formats_internal::DocumentView;
using formats_internal::fill_box;
using formats_internal::kMaxList;
using formats_internal::find;
using formats_internal::nbt_problem;
using formats_internal::number;

constexpr int64_t kMaxSide = 524288;

Result<Pos> read_size(const DocumentView& doc, uint32_t work) {
  int64_t dims[3];
  const char* keys[3] = {"Width", "Height", "Length"};
  for (int a = 0; a < 3; ++a) {
    const std::optional<NbtValue> v = doc.get(work, keys[a]);
    std::optional<int64_t> d;
    if (v) {
      if (const auto* b = v->get_if<int8_t>()) {
        if (*b >= 0) d = *b;
      } else if (const auto* s = v->get_if<int16_t>()) {
        d = static_cast<uint16_t>(*s);
      } else if (const auto* i = v->get_if<int32_t>()) {
        if (*i >= 0) d = *i;
      }
    }
    if (!d) return CoreError::msg(fmt::format("schematic is missing {}", keys[a]));
    dims[a] = *d;
  }
  for (int a = 0; a < 3; ++a) {
    if (dims[a] == 0) {
      return CoreError::msg(
          fmt::format("size {},{},{} must use whole numbers of at least 1", dims[0], dims[1], dims[2]));
    }
    if (dims[a] > kMaxSide) {
      return CoreError::msg(
          fmt::format("size {} is past the save format limit of {}. Chunk coordinates are 16-bit, and a "
                      "chunk is 16 blocks.",
                      dims[a], kMaxSide));
    }
  }
  return Pos{int32_t(dims[0]), int32_t(dims[1]), int32_t(dims[2])};
}

void read_metadata(const DocumentView& doc, uint32_t work, Volume& v) {
  const std::optional<NbtValue> m = doc.get(work, "Metadata");
  const NbtCompound* meta = m ? m->compound() : nullptr;
  if (!meta) return;
  if (auto name = get_str(*meta, "Name")) v.metadata.name = std::move(*name);
  if (auto author = get_str(*meta, "Author")) v.metadata.author = std::move(*author);
}

Result<std::vector<BlockState>> read_palette_compound(const NbtValue* entry) {
  const NbtCompound* c = entry ? entry->compound() : nullptr;
  if (!c) return CoreError::msg("schematic palette is missing");
  std::vector<std::pair<int32_t, BlockState>> pairs;
  for (const auto& [key, value] : *c) {
    if (auto idx = as_i32(value)) pairs.emplace_back(*idx, BlockState::parse_palette(key));
  }
  if (pairs.empty()) return std::vector<BlockState>{BlockState{"minecraft:air", {}}};
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t m = pairs.back().first;
  if (m < 0) return CoreError::msg("schematic palette index is negative");
  if (m > kMaxPaletteIndex || m + 1 > int64_t(pairs.size()) + 1024) {
    return CoreError::msg(fmt::format("schematic palette index {} is outside the supported range", m));
  }
  std::vector<BlockState> palette(size_t(m + 1), BlockState{"minecraft:air", {}});
  for (auto& [idx, state] : pairs) {
    if (idx >= 0) palette[size_t(idx)] = std::move(state);
  }
  return palette;
}

Result<void> fill_blocks(Volume& v, const std::vector<BlockState>& palette, std::span<const uint8_t> data) {
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(v.size));
  if (data.size() < cells) return CoreError::msg("schematic block data is shorter than the volume");
  const uint8_t* bytes = data.data();
  // Nearly every file has fewer than 128 states: then each value is one byte
  // and the data is read in place. Otherwise the varints are decoded first.
  uint8_t most_byte = 0;
  for (uint64_t i = 0; i < cells; ++i) most_byte = std::max(most_byte, bytes[i]);
  const bool one_byte = most_byte < 0x80;
  std::vector<uint32_t> decoded;
  uint32_t most = most_byte;
  if (!one_byte) {
    BX_ASSIGN_OR_RETURN(decoded, read_varints(data, cells));
    most = 0;
    for (uint32_t val : decoded) most = std::max(most, val);
  }
  auto value_at = [&](uint64_t k) -> uint32_t { return one_byte ? bytes[k] : decoded[k]; };
  auto out_of_range = [](uint32_t val) {
    return CoreError::msg(fmt::format("palette index {} is out of range", val));
  };
  if (most >= palette.size()) {
    // Report the first bad value in cell order.
    for (uint64_t k = 0; k < cells; ++k) {
      if (value_at(k) >= palette.size()) return out_of_range(value_at(k));
    }
  }
  BlockStore& store = v.store;
  BX_ASSIGN_OR_RETURN(std::vector<uint32_t> ids,
                      formats_internal::intern_palette(store, palette, cells, value_at, out_of_range));
  ids.push_back(0);  // cells of a chunk outside the build
  const uint64_t w = uint64_t(v.size.x), l = uint64_t(v.size.z);
  formats_internal::with_index_type(ids.size(), [&](auto type) {
    using T = decltype(type);
    fill_box<T>(store, v.size, Pos{0, 0, 0}, ids, [&](Pos start, int n, T* out) {
      const uint64_t base = uint64_t(start.x) + w * (uint64_t(start.z) + l * uint64_t(start.y));
      if constexpr (std::is_same_v<T, uint8_t>) {
        if (one_byte) {
          std::memcpy(out, bytes + base, size_t(n));
          return;
        }
      }
      if (one_byte) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<T>(bytes[base + uint64_t(i)]);
      } else {
        for (int i = 0; i < n; ++i) out[i] = static_cast<T>(decoded[base + uint64_t(i)]);
      }
    });
  });
  return {};
}

// The record's data with its "id" set, as the layout keeps it. The record is
// taken apart.
NbtCompound record_data(NbtCompound& record, bool v3, const std::string& id) {
  NbtCompound data;
  if (v3) {
    auto d = record.find("Data");
    if (d != record.end() && d->second.compound()) data = std::move(*d->second.get_if<NbtCompound>());
  } else {
    record.erase("Pos");
    record.erase("Id");
    data = std::move(record);
  }
  data["id"] = NbtValue(id);
  return data;
}

Result<void> apply_block_entity(Volume& v, NbtCompound& record, bool v3) {
  const NbtValue* pv = find(record, "Pos");
  std::optional<std::vector<int32_t>> pos = pv ? as_i32s(*pv) : std::nullopt;
  if (!pos) return CoreError::msg("block entity is missing Pos");
  if (pos->size() != 3) return CoreError::msg("block entity Pos must have 3 values");
  std::string id = get_str(record, "Id").value_or("minecraft:unknown");
  Pos p{(*pos)[0], (*pos)[1], (*pos)[2]};
  if (auto held = v.store.id_at(p)) {
    NbtCompound data = record_data(record, v3, id);
    BX_TRY(check_storable(v.store.palette()[*held], &data));
    v.store.set_nbt(p, std::move(data));
  }
  return {};
}

Result<Entity> read_entity(NbtCompound& record, bool v3) {
  const NbtValue* pv = find(record, "Pos");
  const NbtList* list = pv ? pv->list() : nullptr;
  if (!list) return CoreError::msg("schematic entity is missing Pos");
  std::vector<double> pos;
  for (const NbtValue& e : *list) {
    auto d = number(e);
    if (!d) return CoreError::msg("schematic entity is missing Pos");
    pos.push_back(*d);
  }
  if (pos.size() != 3) return CoreError::msg("schematic entity Pos must have 3 values");
  std::string id = get_str(record, "Id").value_or("minecraft:marker");
  Entity e;
  e.pos = {pos[0], pos[1], pos[2]};
  e.block_pos = Pos{floor_to_i32(pos[0]), floor_to_i32(pos[1]), floor_to_i32(pos[2])};
  e.nbt = record_data(record, v3, id);
  return e;
}

std::string id_of(const NbtCompound& data, const char* fallback) {
  if (auto id = get_str(data, "id")) return *id;
  if (auto id = get_str(data, "Id")) return *id;
  return fallback;
}

}  // namespace

Result<Volume> read(std::span<const uint8_t> bytes) {
  BX_ASSIGN_OR_RETURN(DocumentView doc, DocumentView::read(bytes));
  uint32_t work = DocumentView::kRoot;
  if (auto s = doc.compound_of(doc.find(DocumentView::kRoot, "Schematic"))) work = *s;

  std::optional<int32_t> version = doc.get_i32(work, "Version");
  bool v3 = !(version && *version < 3) && doc.find(work, "Blocks") != nullptr;

  BX_ASSIGN_OR_RETURN(Pos size, read_size(doc, work));
  Volume v(size);
  if (auto dv = doc.get_i32(work, "DataVersion")) v.data_version = *dv;
  read_metadata(doc, work, v);

  uint32_t holder = work;  // where the palette, cell data and block entities live
  std::optional<std::span<const uint8_t>> data;
  std::vector<BlockState> palette;
  if (v3) {
    auto b = doc.compound_of(doc.find(work, "Blocks"));
    if (!b) return CoreError::msg("schematic v3 is missing Blocks");
    holder = *b;
    auto p = doc.get(holder, "Palette");
    BX_ASSIGN_OR_RETURN(palette, read_palette_compound(p ? &*p : nullptr));
    data = DocumentView::byte_array(doc.find(holder, "Data"));
    if (!data) return CoreError::msg("schematic v3 is missing block data");
  } else {
    auto p = doc.get(work, "Palette");
    BX_ASSIGN_OR_RETURN(palette, read_palette_compound(p ? &*p : nullptr));
    data = DocumentView::byte_array(doc.find(work, "BlockData"));
    if (!data) return CoreError::msg("schematic v2 is missing BlockData");
  }
  BX_TRY(fill_blocks(v, palette, *data));
  doc.release(*data);

  // Version 1 files, as older world editors write them, name the list "TileEntities".
  const DocumentView::Entry* block_entities = doc.find(holder, "BlockEntities");
  if (!block_entities && !v3 && version == 1) block_entities = doc.find(holder, "TileEntities");
  BX_TRY(DocumentView::for_each_compound(block_entities,
                                         [&](NbtCompound& r) { return apply_block_entity(v, r, v3); }));
  BX_TRY(DocumentView::for_each_compound(doc.find(work, "Entities"), [&](NbtCompound& r) -> Result<void> {
    BX_ASSIGN_OR_RETURN(Entity e, read_entity(r, v3));
    v.entities.push_back(std::move(e));
    return {};
  }));
  return v;
}

Result<std::vector<uint8_t>> write(const Volume& volume) {
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(volume.size));
  const BlockStore& store = volume.store;
  const std::vector<BlockState>& states = store.palette();
  // File index per global id (0: not yet met; air is index 0 of the file).
  std::vector<uint32_t> file_index(states.size(), 0);
  std::vector<uint32_t> order;  // global ids of indices 1, 2, ...
  // Every cell takes at least one byte: refuse before the cell array is made.
  if (cells > kMaxDataBytes) {
    return CoreError::msg(fmt::format(
        "this build's cell data takes at least {} bytes, but a Sponge file's byte array holds at most {}",
        cells, kMaxDataBytes));
  }
  bool outside = false;
  std::vector<uint8_t> stored(states.size());  // non-air palette entries
  for (size_t i = 0; i < states.size(); ++i) stored[i] = !states[i].air();
  // When fewer than 128 states can occur (the chunks' own palettes bound
  // them), every varint is one byte and the cells are written as the data
  // itself; otherwise through an array of indices.
  size_t possible = 0;
  {
    std::vector<uint8_t> seen(states.size());
    for (const auto& [key, chunk] : store.chunks()) {
      for (uint32_t id : chunk.palette) {
        if (id < states.size() && stored[id] && !seen[id]) {
          seen[id] = 1;
          ++possible;
        }
      }
    }
  }
  const bool one_byte = possible < 0x80;
  std::vector<int8_t> data;
  std::vector<uint32_t> cell_values;
  if (one_byte) {
    data.assign(cells, 0);
  } else {
    cell_values.assign(cells, 0);
  }
  const int64_t w = volume.size.x, l = volume.size.z;
  formats_internal::for_each_block(store, nullptr, [&](Pos p, uint32_t id) {
    if (id >= states.size() || !stored[id]) return;
    if (!volume.in_bounds(p)) {
      // Refused rather than aliased onto another cell.
      outside = true;
      return;
    }
    if (file_index[id] == 0) {
      order.push_back(id);
      file_index[id] = static_cast<uint32_t>(order.size());
    }
    size_t cell = size_t((int64_t(p.y) * l + p.z) * w + p.x);
    if (one_byte) {
      data[cell] = static_cast<int8_t>(file_index[id]);
    } else {
      cell_values[cell] = file_index[id];
    }
  });
  uint64_t with_data = 0;
  formats_internal::for_each_block_entity(store, nullptr, [&](Pos, uint32_t id, const NbtCompound&) {
    if (id < states.size() && stored[id]) ++with_data;
  });
  if (outside) return CoreError::msg("block is outside the schematic size");
  if (int64_t(order.size()) > kMaxPaletteIndex) {
    return CoreError::msg(fmt::format("this build has {} block states, but a Sponge file holds at most {}",
                                      order.size() + 1, kMaxPaletteIndex + 1));
  }
  if (with_data > kMaxList || volume.entities.size() > kMaxList) {
    return CoreError::msg(fmt::format(
        "this build has more than {} block entities or entities, which is what a Sponge file holds",
        kMaxList));
  }

  if (!one_byte) {
    // Varints, shortest form. Sized first so an oversized array is refused
    // before it is built.
    uint64_t data_len = 0;
    for (uint32_t val : cell_values) data_len += val < 0x80 ? 1 : val < 0x4000 ? 2 : val < 0x200000 ? 3 : 4;
    if (data_len > kMaxDataBytes) {
      return CoreError::msg(fmt::format(
          "this build's cell data takes {} bytes, but a Sponge file's byte array holds at most {}", data_len,
          kMaxDataBytes));
    }
    data.resize(data_len);
    uint8_t* o = reinterpret_cast<uint8_t*>(data.data());
    for (uint32_t val : cell_values) {
      while (val >= 0x80) {
        *o++ = static_cast<uint8_t>(val | 0x80);
        val >>= 7;
      }
      *o++ = static_cast<uint8_t>(val);
    }
    cell_values.clear();
    cell_values.shrink_to_fit();
  }

  NbtCompound palette;
  palette["minecraft:air"] = NbtValue(int32_t(0));
  for (size_t i = 0; i < order.size(); ++i) {
    const BlockState& state = states[order[i]];
    std::string text = state.palette_string();
    // The palette text is the state's only record: a name or value holding
    // one of its separators reads back as another state, here or in other
    // tools, and so does one our reader trims.
    auto separated = [](const std::string& t) { return t.find_first_of("[],=") != std::string::npos; };
    bool ambiguous = state.id.find('[') != std::string::npos;
    for (const auto& [k, v] : state.properties) ambiguous |= separated(k) || separated(v);
    if (ambiguous ||
        (!state.properties.empty() && BlockState::parse_palette(text).properties != state.properties)) {
      return CoreError::msg(fmt::format(
          "the block state {} cannot be saved in a Sponge file: its id or a property holds [, ], a comma, "
          "= or spaces at an end, which the palette text cannot tell apart",
          shorten_id(text)));
    }
    // Two states with one text would leave an index unnamed and its cells air.
    if (!palette.emplace(text, NbtValue(int32_t(i + 1))).second) {
      return CoreError::msg(fmt::format("two block states share the palette text {}", shorten_id(text)));
    }
  }

  NbtList block_entities;
  std::optional<CoreError> problem;
  formats_internal::for_each_block_entity(
      store, nullptr, [&](Pos p, uint32_t id, const NbtCompound& block_data) {
        if (problem || id >= states.size() || !stored[id]) return;
        const NbtCompound* nbt = &block_data;
        NbtCompound data = compound_without(*nbt, {"id", "Id", "x", "y", "z", "Pos"});
        if (auto why = nbt_problem(data, 4, 5)) {
          problem = CoreError::msg(fmt::format(
              "the block entity at {},{},{} cannot be saved in a Sponge file: {}", p.x, p.y, p.z, *why));
          return;
        }
        NbtCompound record;
        record["Pos"] = NbtValue(std::vector<int32_t>{p.x, p.y, p.z});
        record["Id"] = NbtValue(id_of(*nbt, "minecraft:unknown"));
        record["Data"] = NbtValue(std::move(data));
        block_entities.push_back(NbtValue(std::move(record)));
      });
  if (problem) return *problem;

  NbtList entities;
  entities.reserve(volume.entities.size());
  for (size_t i = 0; i < volume.entities.size(); ++i) {
    const Entity& e = volume.entities[i];
    NbtCompound data = compound_without(e.nbt, {"id", "Id", "Pos"});
    if (auto why = nbt_problem(data, 3, 4)) {
      return CoreError::msg(fmt::format("entity {} cannot be saved in a Sponge file: {}", i + 1, *why));
    }
    NbtCompound record;
    record["Pos"] = NbtValue(NbtList{NbtValue(e.pos[0]), NbtValue(e.pos[1]), NbtValue(e.pos[2])});
    record["Id"] = NbtValue(id_of(e.nbt, "minecraft:marker"));
    record["Data"] = NbtValue(std::move(data));
    entities.push_back(NbtValue(std::move(record)));
  }

  NbtCompound blocks;
  blocks["Palette"] = NbtValue(std::move(palette));
  blocks["Data"] = NbtValue(std::move(data));
  blocks["BlockEntities"] = NbtValue(std::move(block_entities));

  NbtCompound schematic;
  schematic["Version"] = NbtValue(int32_t(3));
  schematic["DataVersion"] = NbtValue(volume.data_version);
  const int32_t dims[3] = {volume.size.x, volume.size.y, volume.size.z};
  const char* keys[3] = {"Width", "Height", "Length"};
  for (int a = 0; a < 3; ++a) {
    if (dims[a] >= 65536)
      return CoreError::msg(fmt::format("axis size {} does not fit in an unsigned short", dims[a]));
    schematic[keys[a]] = NbtValue(static_cast<int16_t>(static_cast<uint16_t>(dims[a])));
  }
  schematic["Offset"] = NbtValue(std::vector<int32_t>{0, 0, 0});
  NbtCompound meta;
  if (!volume.metadata.name.empty()) meta["Name"] = NbtValue(volume.metadata.name);
  if (!volume.metadata.author.empty()) meta["Author"] = NbtValue(volume.metadata.author);
  schematic["Metadata"] = NbtValue(std::move(meta));
  schematic["Blocks"] = NbtValue(std::move(blocks));
  schematic["Entities"] = NbtValue(std::move(entities));

  NbtCompound root;
  root["Schematic"] = NbtValue(std::move(schematic));
  return formats_internal::write_document(root, "Sponge");
}

}  // namespace brindlex::sponge
