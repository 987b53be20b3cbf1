// Small jars for the library and restore tests.
#pragma once

#include <string>
#include <vector>

#include "../../assets/tests/zip_builder.h"

namespace brindlex::test {

// A jar whose blockstate files define `ids` (names in the namespace ns), each
// with one property "v" whose only value is `tag`, so a test can tell which
// jar's definition won.
inline std::string jar_with(const std::string& ns, const std::vector<std::string>& names,
                            const std::string& tag = "a") {
  testing::ZipBuilder zip;
  for (const std::string& name : names) {
    zip.add("assets/" + ns + "/blockstates/" + name + ".json",
            R"({"variants": {"v=)" + tag + R"(": {"model": ")" + ns + ":block/" + name + R"("}}})");
  }
  zip.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  return zip.bytes();
}

}  // namespace brindlex::test
