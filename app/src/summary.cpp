// The document summary: the one JSON view of the open document sent back
// after every change, and the product name.
#include "app.h"
#include "branding.h"

namespace brindlex {

// Builds a new object on each call from the document, the volume and the registry, with its keys
// set in alphabetical order; "blockList" counts the registry's definitions, not cells.
JsonValue App::document_json() const {
  const Volume& volume = document.volume;
  JsonValue v = JsonValue::object();
  v["author"] = volume.metadata.author;
  v["blockCount"] = volume.store.count();
  v["blockList"] = static_cast<uint64_t>(registry.blocks.size());
  v["canRedo"] = document.can_redo();
  v["canUndo"] = document.can_undo();
  v["historyBytes"] = document.history_bytes();
  v["historyTrimmed"] = document.history_trimmed();
  v["lastChanged"] = document.last_changed();
  v["materials"] = materials_to_json(volume.materials());
  v["name"] = volume.metadata.name;
  v["revision"] = document.revision();
  // Every key is always present: no selection writes null, and a box from (1,2,3) to (4,5,6)
  // becomes [1,2,3,4,5,6], min before max.
  if (document.selection) {
    const Aabb& s = *document.selection;
    v["selection"] = JsonValue::array({s.min.x, s.min.y, s.min.z, s.max.x, s.max.y, s.max.z});
  } else {
    v["selection"] = nullptr;
  }
  v["size"] = JsonValue::array({volume.size.x, volume.size.y, volume.size.z});
  v["undoBudget"] = document.undo_budget;
  // The key stays present as null when there is no warning.
  v["warning"] = warning ? JsonValue(*warning) : JsonValue(nullptr);
  return v;
}

std::string App::brand_name() { return brand().name; }

}  // namespace brindlex
