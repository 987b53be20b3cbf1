/*
 * Reads and writes Sponge schematics in versions 1 to 3. Reading parses the file into a
 * DocumentView and works inside a nested "Schematic" compound when there is one. It checks the
 * size, maps the "Palette" compound's index-to-text entries onto block states, and fills the store
 * from the varint cell bytes before attaching block entities and entities. Writing runs
 * `serialise`, which refuses an unsavable build before any byte of the main document is written.
 * It then writes the version 3 layout by hand, in ascending entry-name order, with the
 * block-entity records prepared in a separate document and appended in place. `write` and
 * `measure` both pass `serialise` to the shared whole-document helpers.
 */
#include "formats/sponge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "formats/common.h"
#include "formats/dense_cells.h"
#include "formats/nbt_out.h"
#include "nbtfile.h"
#include "store.h"

namespace brindlex::sponge {

namespace {

using formats_internal::DocumentView;
using formats_internal::fill_box;
using formats_internal::find;
using formats_internal::kMaxList;
using formats_internal::nbt_problem;
using formats_internal::number;

// 32768 chunks of 16 blocks, as the refusal below words it.
constexpr int64_t kMaxSide = 524288;

// Each side may be stored as a Byte, a Short or an Int. A negative Byte or Int, or any other tag,
// counts as missing.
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
        // A Short is read as unsigned, so the bits of -1 give 65535, matching how `serialise`
        // writes sides of 32768 and up.
        d = static_cast<uint16_t>(*s);
      } else if (const auto* i = v->get_if<int32_t>()) {
        if (*i >= 0) d = *i;
      }
    }
    if (!d) return CoreError::msg(fmt::format("schematic is missing {}", keys[a]));
    dims[a] = *d;
  }
  // All three sides are read before any is judged, so the message can show the whole size.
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

// Only Name and Author are taken; with no Metadata compound, the volume's metadata is left as it
// was.
void read_metadata(const DocumentView& doc, uint32_t work, Volume& v) {
  const std::optional<NbtValue> m = doc.get(work, "Metadata");
  const NbtCompound* meta = m ? m->compound() : nullptr;
  if (!meta) return;
  if (auto name = get_str(*meta, "Name")) v.metadata.name = std::move(*name);
  if (auto author = get_str(*meta, "Author")) v.metadata.author = std::move(*author);
}

// Keys are state texts and values are their indices. An entry whose value as_i32 does not give is
// skipped, and a compound with none of these gives a palette of air alone.
Result<std::vector<BlockState>> read_palette_compound(const NbtValue* entry) {
  const NbtCompound* c = entry ? entry->compound() : nullptr;
  if (!c) return CoreError::msg("schematic palette is missing");
  std::vector<std::pair<int32_t, BlockState>> pairs;
  for (const auto& [key, value] : *c) {
    if (auto idx = as_i32(value)) pairs.emplace_back(*idx, BlockState::parse_palette(key));
  }
  if (pairs.empty()) return std::vector<BlockState>{BlockState{"minecraft:air", {}}};
  // The stable sort keeps compound order among equal indices, so the later of two entries with one
  // index wins at the assignment below.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t m = pairs.back().first;
  if (m < 0) return CoreError::msg("schematic palette index is negative");
  // At most 1024 unnamed gaps are allowed: 3 entries whose top index is 2000 ask for 2001 slots,
  // more than 3 + 1024, and are refused.
  if (m > kMaxPaletteIndex || m + 1 > int64_t(pairs.size()) + 1024) {
    return CoreError::msg(fmt::format("schematic palette index {} is outside the supported range", m));
  }
  std::vector<BlockState> palette(size_t(m + 1), BlockState{"minecraft:air", {}});
  for (auto& [idx, state] : pairs) {
    // Negative indices are dropped here, and gaps keep the air they were filled with.
    if (idx >= 0) palette[size_t(idx)] = std::move(state);
  }
  return palette;
}

Result<void> fill_blocks(Volume& v, const std::vector<BlockState>& palette, std::span<const uint8_t> data) {
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(v.size));
  // Every varint takes at least one byte, so fewer bytes than cells cannot hold the volume.
  if (data.size() < cells) return CoreError::msg("schematic block data is shorter than the volume");
  const uint8_t* bytes = data.data();
  // Nearly every file has fewer than 128 states: then each value is one byte
  // and the data is read in place. Otherwise the varints are decoded first.
  uint8_t most_byte = 0;
  for (uint64_t i = 0; i < cells; ++i) most_byte = std::max(most_byte, bytes[i]);
  // If the first `cells` bytes are all below 0x80, each is a whole one-byte varint, so they are
  // exactly the cells. Any bytes after them are then not looked at.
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
  // The slow scan runs only when the largest value is out of range, so valid files skip it.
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
  // Cell k sits at x + w*(z + l*y), so x runs fastest, then z, then y. For example, with w=4 and
  // l=3, the cell x=1, y=2, z=0 is at 1 + 4*(0 + 3*2) = 25.
  const uint64_t w = uint64_t(v.size.x), l = uint64_t(v.size.z);
  formats_internal::with_index_type(ids.size(), [&](auto type) {
    using T = decltype(type);
    // The callback fills `out` with each cell's raw palette index, not a store id; `ids` is handed
    // to fill_box beside them.
    fill_box<T>(store, v.size, Pos{0, 0, 0}, ids, [&](Pos start, int n, T* out) {
      const uint64_t base = uint64_t(start.x) + w * (uint64_t(start.z) + l * uint64_t(start.y));
      if constexpr (std::is_same_v<T, uint8_t>) {
        // Only when the index type is one byte wide can the file bytes be copied as they are.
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
  // Version 3 keeps a record's own data under "Data", and version 2 keeps it flat beside Pos and
  // Id. In version 3, a "Data" that is not a compound leaves the data empty.
  if (v3) {
    auto d = record.find("Data");
    if (d != record.end() && d->second.compound()) data = std::move(*d->second.get_if<NbtCompound>());
  } else {
    record.erase("Pos");
    record.erase("Id");
    data = std::move(record);
  }
  // The record's Id replaces any "id" the data held.
  data["id"] = NbtValue(id);
  return data;
}

Result<void> apply_block_entity(Volume& v, NbtCompound& record, bool v3) {
  const NbtValue* pv = find(record, "Pos");
  std::optional<std::vector<int32_t>> pos = pv ? as_i32s(*pv) : std::nullopt;
  if (!pos) return CoreError::msg("block entity is missing Pos");
  if (pos->size() != 3) return CoreError::msg("block entity Pos must have 3 values");
  // A record without an Id is kept as minecraft:unknown.
  std::string id = get_str(record, "Id").value_or("minecraft:unknown");
  Pos p{(*pos)[0], (*pos)[1], (*pos)[2]};
  // A record is attached only where the store holds a block. One at an empty or outside cell is
  // dropped without error, and the block's state may still refuse the data in check_storable.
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
    // A non-numeric element is reported the same way as an absent list.
    if (!d) return CoreError::msg("schematic entity is missing Pos");
    pos.push_back(*d);
  }
  if (pos.size() != 3) return CoreError::msg("schematic entity Pos must have 3 values");
  std::string id = get_str(record, "Id").value_or("minecraft:marker");
  Entity e;
  e.pos = {pos[0], pos[1], pos[2]};
  // Flooring puts an entity at x = -0.5 in block -1, not 0.
  e.block_pos = Pos{floor_to_i32(pos[0]), floor_to_i32(pos[1]), floor_to_i32(pos[2])};
  e.nbt = record_data(record, v3, id);
  return e;
}

// A lowercase "id" wins over "Id", and the fallback is used only when neither is a string.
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
  // A file is read as version 3 unless its Version is below 3, and only if it has a Blocks entry.
  // A version 3 file without Blocks is therefore read by the version 2 layout and fails there for
  // a missing palette or BlockData.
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
  // The cell bytes are released only after fill_blocks has finished reading them.
  doc.release(*data);

  // Version 1 files, as older world editors write them, name the list "TileEntities".
  const DocumentView::Entry* block_entities = doc.find(holder, "BlockEntities");
  // The "TileEntities" name is tried only for a file that states Version 1.
  if (!block_entities && !v3 && version == 1) block_entities = doc.find(holder, "TileEntities");
  BX_TRY(DocumentView::for_each_compound(block_entities,
                                         [&](NbtCompound& r) { return apply_block_entity(v, r, v3); }));
  // Entities always live in the work compound, even in version 3, where block entities live under
  // Blocks.
  BX_TRY(DocumentView::for_each_compound(doc.find(work, "Entities"), [&](NbtCompound& r) -> Result<void> {
    BX_ASSIGN_OR_RETURN(Entity e, read_entity(r, v3));
    v.entities.push_back(std::move(e));
    return {};
  }));
  return v;
}

namespace {

// Checks the build and writes its document into `doc`, straight from the
// store, in the entry order of the compound the file's layout describes (the
// codec writes compound entries in ascending name order).
Result<void> serialise(const Volume& volume, formats_internal::NbtDocument& doc) {
  BX_ASSIGN_OR_RETURN(uint64_t cells, dense_count(volume.size));
  const BlockStore& store = volume.store;
  const std::vector<BlockState>& states = store.palette();
  // Every cell takes at least one byte: refuse before the cell array is made.
  if (cells > kMaxDataBytes) {
    return CoreError::msg(fmt::format(
        "this build's cell data takes at least {} bytes, but a Sponge file's byte array holds at most {}",
        cells, kMaxDataBytes));
  }
  const formats_internal::DensePalette palette = formats_internal::dense_palette(store, volume.size);
  const std::vector<formats_internal::DataBlock> with_data = formats_internal::data_blocks(store);
  // Refused rather than aliased onto another cell.
  if (palette.outside) return CoreError::msg("block is outside the schematic size");
  // State order[i] is written as index i + 1, with air at 0, so the highest index is order.size().
  if (int64_t(palette.order.size()) > kMaxPaletteIndex) {
    return CoreError::msg(fmt::format("this build has {} block states, but a Sponge file holds at most {}",
                                      palette.size(), kMaxPaletteIndex + 1));
  }
  if (with_data.size() > kMaxList || volume.entities.size() > kMaxList) {
    return CoreError::msg(fmt::format(
        "this build has more than {} block entities or entities, which is what a Sponge file holds",
        kMaxList));
  }

  // With fewer than 128 states every varint is one byte and the cell data is
  // the indices themselves; otherwise the varints are sized in a first walk
  // over the cells, so an oversized array is refused before it is written.
  const bool one_byte = palette.size() <= 0x80;
  uint64_t data_len = cells;
  std::vector<uint32_t> wide;  // a reused buffer of cells, for the varints
  if (!one_byte) {
    wide.resize(formats_internal::dense_buffer_cells(volume.size));
    data_len = 0;
    formats_internal::dense_cells<uint32_t>(
        store, volume.size, palette, wide, [&](std::span<const uint32_t> run) {
          // 7 bits per byte: 200 takes 2 bytes, and 16384 (0x4000) takes 3.
          for (uint32_t val : run) data_len += val < 0x80 ? 1 : val < 0x4000 ? 2 : val < 0x200000 ? 3 : 4;
        });
    if (data_len > kMaxDataBytes) {
      return CoreError::msg(fmt::format(
          "this build's cell data takes {} bytes, but a Sponge file's byte array holds at most {}", data_len,
          kMaxDataBytes));
    }
  }

  // A std::map iterates in ascending text order, which is the order the entries must have in the
  // file.
  std::map<std::string, int32_t> texts;  // the "Palette" compound
  texts.emplace("minecraft:air", 0);
  uint64_t texts_bytes = 0;
  for (size_t i = 0; i < palette.order.size(); ++i) {
    const BlockState& state = states[palette.order[i]];
    std::string text = state.palette_string();
    // The palette text is the state's only record: a name or value holding
    // one of its separators reads back as another state, here or in other
    // tools, and so does one our reader trims.
    auto separated = [](const std::string& t) { return t.find_first_of("[],=") != std::string::npos; };
    bool ambiguous = state.id.find('[') != std::string::npos;
    for (const auto& [k, v] : state.properties) ambiguous |= separated(k) || separated(v);
    // The text must also parse back to the same properties, or the state would be reloaded as a
    // different one.
    if (ambiguous ||
        (!state.properties.empty() && BlockState::parse_palette(text).properties != state.properties)) {
      return CoreError::msg(fmt::format(
          "the block state {} cannot be saved in a Sponge file: its id or a property holds [, ], a comma, "
          "= or spaces at an end, which the palette text cannot tell apart",
          shorten_id(text)));
    }
    // Each entry adds 7 bytes around its text: a tag byte, a 2-byte name length and a 4-byte Int.
    texts_bytes += text.size() + 7;
    // Two states with one text would leave an index unnamed and its cells air.
    if (!texts.emplace(std::move(text), int32_t(i + 1)).second) {
      return CoreError::msg(
          fmt::format("two block states share the palette text {}", shorten_id(state.palette_string())));
    }
  }

  // Block-entity "Data" is the block's data less what the record carries
  // itself; entity "Data" likewise.
  static constexpr std::string_view kBlockEntityOwn[] = {"id", "Id", "x", "y", "z", "Pos"};
  static constexpr std::string_view kEntityOwn[] = {"id", "Id", "Pos"};
  // The records are written while they are checked, each one's data still
  // at hand, into a part placed in the file below.
  formats_internal::NbtDocument records;
  for (const auto& [p, nbt] : with_data) {
    // The names a record writes itself are skipped from the check, since they are not taken from
    // the data.
    if (auto why = nbt_problem(*nbt, 4, 5, nullptr, kBlockEntityOwn)) {
      return CoreError::msg(fmt::format("the block entity at {},{},{} cannot be saved in a Sponge file: {}",
                                        p.x, p.y, p.z, *why));
    }
    // Each record holds Data, Id and Pos, which are in ascending name order, and its closing End
    // comes after them.
    records.out.write_tag(NbtTag::Compound, "Data");
    records.out.write_compound_body(*nbt, kBlockEntityOwn, {});
    records.out.write_named_string("Id", id_of(*nbt, "minecraft:unknown"));
    const int32_t pos[3] = {p.x, p.y, p.z};
    records.out.write_named_int_array("Pos", pos);
    records.out.u8(0);
  }
  // Entities are only checked here; they are written later, after the Blocks compound, straight
  // into `doc`.
  for (size_t i = 0; i < volume.entities.size(); ++i) {
    if (auto why = nbt_problem(volume.entities[i].nbt, 3, 4, nullptr, kEntityOwn)) {
      return CoreError::msg(fmt::format("entity {} cannot be saved in a Sponge file: {}", i + 1, *why));
    }
  }
  const int32_t dims[3] = {volume.size.x, volume.size.y, volume.size.z};
  // Sides are stored as Shorts read back as unsigned, so 65535 is the largest that round-trips,
  // well below kMaxSide.
  for (int32_t d : dims) {
    if (d >= 65536) return CoreError::msg(fmt::format("axis size {} does not fit in an unsigned short", d));
  }

  formats_internal::ByteSink& sink = doc.sink;
  // This only sizes the buffer and commits nothing. It allows 64 bytes per entity and 512 bytes
  // for the fixed entries as a guess, and the sink grows if that is short.
  sink.reserve(data_len + records.sink.input_bytes() + texts_bytes + 64 * volume.entities.size() +
               volume.metadata.name.size() + volume.metadata.author.size() + 512);
  formats_internal::NbtOut<formats_internal::ByteSink>& out = doc.out;
  // The root and Schematic hold Blocks, DataVersion, Entities, Height, Length, Metadata, Offset,
  // Version and Width, in that ascending order.
  out.write_root();
  out.write_tag(NbtTag::Compound, "Schematic");
  out.write_tag(NbtTag::Compound, "Blocks");
  out.write_tag(NbtTag::List, "BlockEntities");
  // The list header already counts every record, so the appended bytes must supply exactly that
  // many compounds.
  out.write_list_header(NbtTag::Compound, with_data.size());
  // The record bytes are copied in, and their build estimate and first cut string are carried over
  // as if written here.
  doc.append(records);
  // The length and the content size are both data_len, since each element is one byte.
  out.write_array_header(NbtTag::ByteArray, "Data", data_len, data_len);
  // The array is written in place and committed only once it is full.
  uint8_t* data = sink.reserve(data_len);
  if (one_byte) {
    // In the one-byte case dense_cells writes the indices straight into the array, so the callback
    // has nothing to do.
    formats_internal::dense_cells<uint8_t>(store, volume.size, palette, std::span(data, cells),
                                           [](std::span<const uint8_t>) {});
  } else {
    // Varints, shortest form.
    formats_internal::dense_cells<uint32_t>(store, volume.size, palette, wide,
                                            [&](std::span<const uint32_t> run) {
                                              for (uint32_t val : run) {
                                                // Low 7 bits come first, with the top bit marking
                                                // that more follow: 300 is written as 0xAC 0x02.
                                                while (val >= 0x80) {
                                                  *data++ = static_cast<uint8_t>(val | 0x80);
                                                  val >>= 7;
                                                }
                                                *data++ = static_cast<uint8_t>(val);
                                              }
                                            });
  }
  // The first walk counted exactly the bytes the second one wrote, so this commit covers them all.
  sink.commit(data_len);
  out.write_tag(NbtTag::Compound, "Palette");
  for (const auto& [text, index] : texts) out.write_named_int(text, index);
  out.u8(0);
  out.u8(0);  // Blocks

  // DataVersion is written whether or not the source file had one.
  out.write_named_int("DataVersion", volume.data_version);
  out.write_tag(NbtTag::List, "Entities");
  out.write_list_header(NbtTag::Compound, volume.entities.size());
  for (const Entity& e : volume.entities) {
    out.write_tag(NbtTag::Compound, "Data");
    out.write_compound_body(e.nbt, kEntityOwn, {});
    out.write_named_string("Id", id_of(e.nbt, "minecraft:marker"));
    out.write_tag(NbtTag::List, "Pos");
    out.write_list_header(NbtTag::Double, 3);
    for (double c : e.pos) out.f64(c);
    out.u8(0);
  }
  auto write_short = [&](std::string_view name, int32_t d) {
    out.write_tag(NbtTag::Short, name);
    // Through uint16_t, a side of 40000 is stored with the bits of -25536, which read_size reads
    // back as 40000.
    out.i16(static_cast<int16_t>(static_cast<uint16_t>(d)));
  };
  write_short("Height", volume.size.y);
  write_short("Length", volume.size.z);
  out.write_tag(NbtTag::Compound, "Metadata");
  // Empty fields are left out, so reading the file back leaves them unset.
  if (!volume.metadata.author.empty()) out.write_named_string("Author", volume.metadata.author);
  if (!volume.metadata.name.empty()) out.write_named_string("Name", volume.metadata.name);
  out.u8(0);
  // Offset is always written as zero.
  const int32_t offset[3] = {0, 0, 0};
  out.write_named_int_array("Offset", offset);
  // Version is always 3, since the whole layout written here is version 3's.
  out.write_named_int("Version", 3);
  write_short("Width", volume.size.x);
  out.u8(0);  // Schematic
  out.u8(0);  // root
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> write(const Volume& volume) {
  // "Sponge" names the file kind in a refusal for size.
  return formats_internal::write_whole_document(serialise, volume, "Sponge");
}

Result<formats_internal::NbtMeasure> measure(const Volume& volume) {
  // This checks and writes the same document as `write`, but leaves it uncompressed and returns
  // only its measure.
  return formats_internal::measure_whole_document(serialise, volume);
}

}  // namespace brindlex::sponge
