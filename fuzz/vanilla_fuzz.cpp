// The version manifest and version document readers with arbitrary texts:
// the input is split at its first NUL byte into the manifest and the version
// document. Any input gives a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vanilla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  std::string_view manifest = text.substr(0, nul);
  std::string_view version = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  auto url = brindlex::vanilla::version_url(manifest, "1.21.1");
  auto artifact = brindlex::vanilla::client_artifact(manifest, version, "1.21.1");
  // The artifact needs what version_url needs.
  if (artifact.ok() && !url.ok()) std::abort();
  if (brindlex::vanilla::sha1_hex({data, size}).size() != 40) std::abort();
  return 0;
}
