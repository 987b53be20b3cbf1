// Where the real-data client jar is: built by scripts/realdata_jar.sh, and
// passed by scripts/test.sh in BRINDLEX_REALDATA_JAR. Tests skip, saying
// so, only when the file is absent.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace brindlex::testing {

inline std::filesystem::path realdata_jar() {
  if (const char* env = std::getenv("BRINDLEX_REALDATA_JAR"); env && *env) return env;
  return std::filesystem::path(BRINDLEX_SOURCE_DIR) / "build/realdata/client.jar";
}

}  // namespace brindlex::testing
