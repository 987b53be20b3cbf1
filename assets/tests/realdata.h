// Where the real-data files are: the client jar built by
// scripts/realdata_jar.sh and the registry dump written by
// scripts/realdata_registry.sh, passed by scripts/test.sh in
// BRINDLEX_REALDATA_JAR and BRINDLEX_REALDATA_REGISTRY. Tests skip, saying
// so, only when a file is absent.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace brindlex::testing {

inline std::filesystem::path realdata_jar() {
  if (const char* env = std::getenv("BRINDLEX_REALDATA_JAR"); env && *env) return env;
  return std::filesystem::path(BRINDLEX_SOURCE_DIR) / "build/realdata/client.jar";
}

inline std::filesystem::path realdata_registry() {
  if (const char* env = std::getenv("BRINDLEX_REALDATA_REGISTRY"); env && *env) return env;
  return std::filesystem::path(BRINDLEX_SOURCE_DIR) / "build/realdata/registry.json";
}

}  // namespace brindlex::testing
