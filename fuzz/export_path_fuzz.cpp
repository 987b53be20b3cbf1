// The export tool's path rules with arbitrary paths: every input is refused
// with a message or gives a target, and a relative path that is accepted
// never leaves the documents folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "export.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const brindlex::Path docs = "/nonexistent-brindlex-docs/Documents";
  brindlex::JsonValue path = brindlex::utf8_lossy(text);
  for (std::string_view ext : {"nbt", "schem"}) {
    auto target = brindlex::resolve_export_path(&path, ext, docs);
    if (!target.ok()) continue;
    std::string t = target->target.string();
    if (t.find('\0') != std::string::npos) std::abort();
    if (t.starts_with(docs.string() + "/")) {
      for (const auto& part : target->target.lexically_relative(docs))
        if (part == "..") std::abort();
    } else if (!t.starts_with("/")) {
      std::abort();
    }
  }
  (void)brindlex::reject_reserved_export(text);
  (void)brindlex::device_name_reserved(text);
  return 0;
}
