/*
 * Builds CoreError values through one named constructor per kind, each setting the kind and only
 * that kind's payload fields. display() then chooses the user-facing text by kind. Id suggestions
 * are rendered as JSON rows, and long ids are shortened for messages.
 */
#include "error.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace brindlex {

nlohmann::json IdSuggestion::to_json() const { return nlohmann::json{{"distance", distance}, {"id", id}}; }

nlohmann::json suggestions_to_json(const std::vector<IdSuggestion>& suggestions) {
  // Starting from an explicit array means an empty suggestion list yields [] rather than null.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& s : suggestions) rows.push_back(s.to_json());
  return rows;
}

CoreError CoreError::msg(std::string text) {
  // Each factory starts from a default error, so payloads of other kinds stay empty or zero. The
  // defaulted operator== therefore compares two errors of one kind by their own payload alone.
  CoreError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::no_block_list() {
  CoreError e;
  e.kind_ = Kind::NoBlockList;
  return e;
}

CoreError CoreError::unknown_block(std::string id, std::vector<IdSuggestion> suggestions) {
  CoreError e;
  e.kind_ = Kind::UnknownBlock;
  e.id_ = std::move(id);
  e.suggestions_ = std::move(suggestions);
  return e;
}

CoreError CoreError::invalid_property(std::string id, std::string key, std::string value,
                                      std::vector<std::string> allowed) {
  CoreError e;
  e.kind_ = Kind::InvalidProperty;
  e.id_ = std::move(id);
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  e.allowed_ = std::move(allowed);
  return e;
}

CoreError CoreError::position_outside(int32_t x, int32_t y, int32_t z) {
  CoreError e;
  e.kind_ = Kind::PositionOutside;
  e.pos_ = {x, y, z};
  return e;
}

CoreError CoreError::part_limit(std::array<int32_t, 3> pos, uint64_t limit) {
  CoreError e;
  e.kind_ = Kind::PartLimit;
  // Unlike position_outside, the position arrives already packed as an array and is stored as
  // given.
  e.pos_ = pos;
  e.limit_ = limit;
  return e;
}

CoreError CoreError::nbt(std::string text) {
  CoreError e;
  e.kind_ = Kind::Nbt;
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::io(std::string text) {
  CoreError e;
  e.kind_ = Kind::Io;
  e.text_ = std::move(text);
  return e;
}

CoreError CoreError::nothing_to_undo() {
  CoreError e;
  e.kind_ = Kind::NothingToUndo;
  return e;
}

CoreError CoreError::nothing_to_redo() {
  CoreError e;
  e.kind_ = Kind::NothingToRedo;
  return e;
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Message:
      return text_;
    case Kind::NoBlockList:
      return "no block list is loaded. Download the vanilla client or add a mod jar first";
    case Kind::UnknownBlock:
      return fmt::format("unknown block `{}`", id_);
    case Kind::InvalidProperty:
      // The key comes before the value and the block id last, e.g. "invalid property facing=up on
      // `stone`".
      return fmt::format("invalid property {}={} on `{}`", key_, value_, id_);
    case Kind::PositionOutside:
      return fmt::format("position {},{},{} is outside the build", pos_[0], pos_[1], pos_[2]);
    case Kind::PartLimit:
      return fmt::format("block at {},{},{} is larger than the schematic part limit ({} bytes)", pos_[0], pos_[1],
                         pos_[2], limit_);
    case Kind::Nbt:
      return fmt::format("nbt error: {}", text_);
    case Kind::Io:
      return fmt::format("io error: {}", text_);
    case Kind::NothingToUndo:
      return "nothing to undo";
    case Kind::NothingToRedo:
      return "nothing to redo";
  }
  // Reached only when kind_ matches no case; the error then shows whatever text it holds.
  return text_;
}

std::string shorten_id(std::string_view id) {
  constexpr size_t kMax = 80;
  // An id of exactly 80 characters comes back whole. An 85-character id keeps its first 80
  // characters plus "...", 83 characters in all.
  if (char_count(id) <= kMax) return std::string(id);
  std::string out(first_chars(id, kMax));
  out += "...";
  return out;
}

}  // namespace brindlex
