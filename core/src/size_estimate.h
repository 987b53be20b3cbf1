// What a proposed build size means before it is created: cells, how many
// blocks fit under the store limit, index and view costs, and warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.h"

namespace brindlex {

struct SizeReport {
  uint64_t cells = 0;
  uint64_t empty_bytes = 256;
  uint64_t block_cap = 16777216;
  uint64_t blocks_that_fit = 0;
  uint64_t blocks_that_do_not_fit = 0;
  uint64_t solid_index_bytes = 0;
  uint64_t view_blocks = 0;
  uint64_t mesh_bytes = 0;
  bool warns = false;
  std::optional<std::string> hard_error;  // the size rule's text for an invalid size
  std::vector<std::string> notes;

  bool operator==(const SizeReport&) const = default;
  // The service's object: every field under its JSON key, plus "ok" (true
  // exactly when there is no hard error); "hardError" is null when absent.
  nlohmann::json to_json() const;
};

// Never fails: an invalid size gives a report carrying the size rule's text.
// axis_warn <= 0 means 512; cell_warn 0 means 134217728.
SizeReport estimate(Pos size, int32_t axis_warn, uint64_t cell_warn, std::optional<uint64_t> total_memory,
                    std::optional<uint64_t> free_memory);

// The one-sentence explanation of the side limit.
std::string axis_limit_note();

}  // namespace brindlex
