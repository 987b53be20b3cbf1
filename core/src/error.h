// The one error type of the core library and the id-suggestion row.
// Display texts reach the editor and the assistants unchanged, so they are part
// of the interface.
#pragma once

#include <array>
#include <ostream>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brindlex {

// One close catalogue id for an unknown id; smaller distance is closer.
struct IdSuggestion {
  std::string id;
  uint64_t distance = 0;

  bool operator==(const IdSuggestion&) const = default;
  // {"distance": N, "id": "..."}
  nlohmann::json to_json() const;
};

nlohmann::json suggestions_to_json(const std::vector<IdSuggestion>& suggestions);

class CoreError {
 public:
  // Declaration order is part of the contract.
  enum class Kind {
    Message,
    NoBlockList,
    UnknownBlock,
    InvalidProperty,
    PositionOutside,
    PartLimit,
    Nbt,
    Io,
    NothingToUndo,
    NothingToRedo,
  };

  CoreError() = default;

  static CoreError msg(std::string text);
  static CoreError no_block_list();
  static CoreError unknown_block(std::string id, std::vector<IdSuggestion> suggestions);
  static CoreError invalid_property(std::string id, std::string key, std::string value,
                                    std::vector<std::string> allowed);
  static CoreError position_outside(int32_t x, int32_t y, int32_t z);
  static CoreError part_limit(std::array<int32_t, 3> pos, uint64_t limit);
  static CoreError nbt(std::string text);
  static CoreError io(std::string text);
  static CoreError nothing_to_undo();
  static CoreError nothing_to_redo();

  Kind kind() const { return kind_; }
  // The user-facing text of the error.
  std::string display() const;

  // Payloads; only those of the error's kind are meaningful.
  const std::string& text() const { return text_; }  // Message, Nbt, Io
  const std::string& id() const { return id_; }      // UnknownBlock, InvalidProperty
  const std::vector<IdSuggestion>& suggestions() const { return suggestions_; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::array<int32_t, 3>& pos() const { return pos_; }  // PositionOutside, PartLimit
  uint64_t limit() const { return limit_; }                    // PartLimit

  bool operator==(const CoreError&) const = default;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::string id_;
  std::vector<IdSuggestion> suggestions_;
  std::string key_;
  std::string value_;
  std::vector<std::string> allowed_;
  std::array<int32_t, 3> pos_{0, 0, 0};
  uint64_t limit_ = 0;
};

// Gtest and diagnostics print the display text.
inline std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

template <class T = void>
using Result = Expected<T, CoreError>;

// An id of at most 80 characters unchanged, else its first 80 characters and "...".
std::string shorten_id(std::string_view id);

}  // namespace brindlex
