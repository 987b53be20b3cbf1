// Applies arbitrary bytes as an autosave chunk blob. A refused blob must leave
// the store untouched; whatever loads must encode to a blob that loads back to
// the same cells (except what no blob can carry: a state whose palette string
// grew past 65535 bytes when read, or block data that does not serialise
// within the bound, which the encoder leaves out).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "store.h"

namespace {

std::map<brindlex::Pos, brindlex::PlacedBlock> contents(const brindlex::BlockStore& s) {
  std::map<brindlex::Pos, brindlex::PlacedBlock> out;
  s.for_each_cell_fast([&](brindlex::Pos p, uint32_t id, const brindlex::NbtCompound* nbt) {
    out.emplace(p, brindlex::PlacedBlock{s.palette()[id],
                                         nbt ? std::optional<brindlex::NbtCompound>(*nbt) : std::nullopt});
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  BlockStore store;
  auto r = store.apply_saved_chunk(std::span<const uint8_t>(data, size));
  if (!r.ok()) {
    if (store.count() != 0 || !store.chunks().empty() || store.palette().size() != 1) std::abort();
    return 0;
  }
  if (!store.dirty().empty()) std::abort();
  uint64_t cells = 0;
  for (const auto& [key, chunk] : store.chunks()) {
    cells += chunk.count;
    if (chunk.palette.size() > kMaxLocalPalette) std::abort();
  }
  if (cells != store.count()) std::abort();

  std::vector<ChunkKey> keys;
  for (const auto& entry : store.chunks()) keys.push_back(entry.first);
  store.redirty(keys);  // a loaded chunk is clean; save it all again
  SavePlan plan = store.drain_for_save().encode();
  BlockStore back;
  for (const auto& c : plan.chunks) {
    if (!back.apply_saved_chunk(c.bytes).ok()) std::abort();
  }
  auto want = contents(store);
  auto got = contents(back);
  for (auto& [pos, block] : want) {
    if (!check_storable(block.state, nullptr).ok()) continue;
    auto it = got.find(pos);
    if (it == got.end() || !(it->second.state == block.state)) std::abort();
    bool keeps_nbt = block.nbt && check_storable(block.state, &*block.nbt).ok();
    // Block data is compared by its encoding: a NaN inside it equals nothing.
    if (keeps_nbt ? !it->second.nbt || write_nbt(*it->second.nbt).value() != write_nbt(*block.nbt).value()
                  : it->second.nbt.has_value())
      std::abort();
    got.erase(it);
  }
  if (!got.empty()) std::abort();
  return 0;
}
