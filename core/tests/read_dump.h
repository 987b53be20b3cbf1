// The canonical form of a read result: sizes, metadata, split record,
// entities, the store's palette in order, every chunk with its local palette,
// form and block-entity data, and the dirty and removed sets; or the error's
// kind and text. Two reads gave the same build exactly when their dumps are
// equal.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error.h"
#include "platform/nbt.h"
#include "volume.h"

namespace brindlex::testing_formats {

// Appends a fixed binary form of each value to out. Every variable-length part is preceded by its
// count, so different values cannot give the same bytes by running into each other.
class Dump {
 public:
  std::string out;

  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  // Always eight bytes, lowest first, whatever the host's byte order.
  void u64(uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    out.append(bytes, 8);
  }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  // The length comes before the text, so "ab","c" and "a","bc" give different dumps.
  void text(std::string_view s) {
    u64(s.size());
    out.append(s);
  }
  void pos(Pos p) {
    i64(p.x);
    i64(p.y);
    i64(p.z);
  }
  void nbt(const NbtValue& v) {
    // The tag byte comes first, which keeps equal numbers under different tags apart.
    u8(static_cast<uint8_t>(v.tag()));
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, float>) {
            // Exact bits of floats and doubles, so -0.0 and 0.0 differ and NaNs compare by their
            // bits.
            u64(std::bit_cast<uint32_t>(x));
          } else if constexpr (std::is_same_v<T, double>) {
            u64(std::bit_cast<uint64_t>(x));
          } else if constexpr (std::is_integral_v<T>) {
            i64(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(x);
          } else if constexpr (std::is_same_v<T, NbtCompound>) {
            compound(x);
          } else if constexpr (std::is_same_v<T, NbtList>) {
            u64(x.size());
            for (const auto& e : x) nbt(e);
          } else {
            // Every other alternative is dumped as a count followed by each entry widened to 64
            // bits.
            u64(x.size());
            for (auto e : x) i64(e);
          }
        },
        v.v);
  }
  void compound(const NbtCompound& c) {
    u64(c.size());
    for (const auto& [k, v] : c) {
      text(k);
      nbt(v);
    }
  }
  void keys(const ChunkKeySet& set) {
    // Sorted so the dump does not depend on the set's iteration order.
    std::vector<ChunkKey> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    u64(sorted.size());
    for (ChunkKey k : sorted) pos(Pos{k.x, k.y, k.z});
  }

  void volume(const Volume& v) {
    pos(v.size);
    i64(v.data_version);
    pos(v.origin);
    text(v.metadata.name);
    text(v.metadata.author);
    text(v.metadata.description);
    // A presence byte comes before each optional, so a missing split differs from a split of
    // zeros.
    u8(v.split.has_value());
    if (v.split) {
      i64(v.split->version);
      text(v.split->group);
      i64(v.split->part_index);
      i64(v.split->part_count);
      for (int32_t x : v.split->part_offset) i64(x);
      for (int32_t x : v.split->total_size) i64(x);
    }
    u64(v.entities.size());
    for (const Entity& e : v.entities) {
      for (double d : e.pos) u64(std::bit_cast<uint64_t>(d));
      u8(e.block_pos.has_value());
      if (e.block_pos) pos(*e.block_pos);
      compound(e.nbt);
    }
    const BlockStore& s = v.store;
    u64(s.palette().size());
    for (const BlockState& st : s.palette()) text(st.palette_string());
    u64(s.count());
    u8(s.limit_hit());
    for (const auto& [id, n] : s.materials()) {
      text(id);
      u64(n);
    }
    u64(s.chunks().size());
    for (const auto& [key, chunk] : s.chunks()) {
      pos(Pos{key.x, key.y, key.z});
      u64(chunk.count);
      u64(chunk.palette.size());
      for (uint32_t id : chunk.palette) u64(id);
      u8(chunk.is_dense());
      u64(chunk.dense.size());
      for (uint16_t slot : chunk.dense) u64(slot);
      u64(chunk.sparse.size());
      for (auto [cell, local] : chunk.sparse) {
        u64(cell);
        u64(local);
      }
      std::vector<uint16_t> cells;
      // Block-entity cells are sorted before writing, for the same reason as the key sets.
      for (const auto& entry : chunk.nbt) cells.push_back(entry.first);
      std::sort(cells.begin(), cells.end());
      u64(cells.size());
      for (uint16_t cell : cells) {
        u64(cell);
        compound(*chunk.nbt.at(cell));
      }
    }
    keys(s.dirty());
    keys(s.removed());
  }
};

inline std::string dump(const Result<Volume>& r) {
  Dump d;
  // A leading 1 marks a build and a 0 an error. An error dumps its kind as well as its text, so
  // equal texts of different kinds still differ.
  if (r.ok()) {
    d.u8(1);
    d.volume(*r);
  } else {
    d.u8(0);
    d.u64(static_cast<uint64_t>(r.error().kind()));
    d.text(r.error().display());
  }
  return d.out;
}

}  // namespace brindlex::testing_formats
