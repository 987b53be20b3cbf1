// Drives the registry dump reader (and through it the JSON record reader),
// the blockstate reader and the value counter with arbitrary bytes: any input
// must give a registry or an error, never a crash, a hang or unbounded
// memory; the count of a text bounds the tree read from it, and stopping at a
// limit agrees with the whole count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/json_record.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registry = brindlex::load_registry_json(text);
  if (registry.ok()) {
    for (const auto& [id, def] : registry->blocks) {
      (void)def;
      auto checked = registry->normalize_new(brindlex::BlockState{id, {}});
      (void)checked;
      break;
    }
  }
  auto def = brindlex::registry_from_blockstate("fuzz:block", text);
  (void)def;

  brindlex::JsonLimits limits{512};
  brindlex::JsonCount whole = brindlex::count_json_values(text, SIZE_MAX, limits);
  if (whole.over_limit) std::abort();
  size_t limit = size % 16;
  brindlex::JsonCount capped = brindlex::count_json_values(text, limit, limits);
  if (capped.over_limit != (whole.values > limit)) std::abort();
  if (!capped.over_limit && capped.values != whole.values) std::abort();
  if (auto tree = brindlex::read_json_value(text, limits); tree.ok()) {
    size_t nodes = 0;
    std::vector<const nlohmann::json*> pending = {&*tree};
    while (!pending.empty()) {
      const nlohmann::json* v = pending.back();
      pending.pop_back();
      ++nodes;
      if (v->is_structured()) {
        for (const auto& e : *v) pending.push_back(&e);
      }
    }
    if (nodes > whole.values) std::abort();
  }
  return 0;
}
