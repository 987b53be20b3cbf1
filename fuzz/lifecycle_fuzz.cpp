// The bodies of the new-build, resize and size-estimate routes with
// arbitrary bytes, on a small build without persistence: every reply is
// JSON, and a refused request leaves the build as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app.h"
#include "lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brindlex::App app("fuzz");
  app.document.volume.store.insert(
      brindlex::Pos{15, 15, 15},
      brindlex::PlacedBlock{brindlex::BlockState("minecraft:stone"), std::nullopt});
  auto json_reply = [](const brindlex::HttpResponse& r) {
    if (!brindlex::read_json_body(r.body).ok()) std::abort();
  };
  json_reply(app.size_estimate(text));
  brindlex::Pos before = app.document.volume.size;
  brindlex::HttpResponse resized = app.resize_document(text);
  json_reply(resized);
  if (resized.status != 200 && !(app.document.volume.size == before)) std::abort();
  auto started = app.begin_new(text);
  json_reply(std::get<brindlex::HttpResponse>(started));
  if (app.document.volume.metadata.name.size() > brindlex::kLabelMaxBytes) std::abort();
  return 0;
}
