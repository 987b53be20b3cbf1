// Feeds arbitrary bytes to the editor routes that read a body or a query:
// the camera, the viewport, the texture list, the catalogue and the texture
// download. Every reply must be JSON (or the stored PNG), the camera takes
// only numbers, and a viewport is kept only when it decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app.h"
#include "views.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_json(const brindlex::HttpResponse& r) { return brindlex::read_json_body(r.body).ok(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlex;
  static App* app = [] {
    auto* a = new App("fuzz");
    for (const char* id : {"minecraft:stone", "minecraft:chest", "create:shaft"})
      a->registry.blocks[id] = {id, {}, {}};
    a->pack.textures["minecraft:block/stone"] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    return a;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check(app->store_camera(text).status == 200);
  const std::optional<std::vector<uint8_t>> before = app->viewport;
  const HttpResponse viewport = app->store_viewport(text);
  check(is_json(viewport));
  if (viewport.status == 200) {
    check(app->viewport.has_value() && app->viewport->size() == size);
  } else {
    check(app->viewport == before);
  }

  check(is_json(HttpResponse::json(200, app->textures_for(texture_request_ids(text)))));
  const JsonValue catalog = app->catalog_json(text);
  check(catalog["blocks"].size() <= 3);
  check(is_json(HttpResponse::json(200, catalog)));
  const HttpResponse texture = app->texture_response(text);
  check(texture.status == 200 ? texture.content_type == "image/png" : is_json(texture));
  return 0;
}
