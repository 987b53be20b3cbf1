// The real-data client jar (scripts/realdata_jar.sh; BRINDLEX_REALDATA_JAR or
// build/realdata/client.jar) loaded by path, as the application loads the
// client jar, once per benchmark program.
#pragma once

#include "../assets/tests/realdata.h"
#include "assets.h"

namespace brindlex::bench {

// The merged pack, or null when the jar is absent or unreadable.
inline const AssetPack* real_pack() {
  static AssetPack* pack = []() -> AssetPack* {
    auto loaded = assets::load_jar_path(testing::realdata_jar());
    if (!loaded.ok()) return nullptr;
    auto* p = new AssetPack;
    p->merge(std::move(loaded).value());
    return p;
  }();
  return pack;
}

inline constexpr const char* kNoRealData =
    "the real-data jar is absent; build it with scripts/realdata_jar.sh";

}  // namespace brindlex::bench
