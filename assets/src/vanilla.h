// The game publisher's version manifest and per-version document, read far
// enough to find the client jar of one version, and the SHA-1 fingerprint the
// downloaded jar is checked against. No input or output of its own: the
// caller fetches the texts and the jar.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace brindlex {

// One entry of the manifest's "versions".
struct ManifestVersion {
  std::string id;
  std::string url;  // the version's own document
};

struct Manifest {
  std::vector<ManifestVersion> versions;  // in document order
};

struct Download {
  std::string sha1;  // as written in the document
  uint64_t size = 0;
  std::string url;
};

struct Downloads {
  Download client;
};

struct VersionMeta {
  Downloads downloads;
};

// What the download needs to fetch and check the client jar.
struct ClientArtifact {
  std::string version;  // the version that was asked for
  std::string sha1;
  uint64_t size = 0;
  std::string url;

  bool operator==(const ClientArtifact&) const = default;
};

namespace vanilla {

// The address of the version's document: the first entry whose id equals
// `version` byte for byte. "version manifest: {reader's text}" for a
// manifest that does not read; "Minecraft {} is not in the version manifest".
Result<std::string> version_url(std::string_view manifest_json, std::string_view version);

// The client jar of `version`: the manifest must list it (same errors as
// version_url); the version document gives the jar ("version json: {}").
Result<ClientArtifact> client_artifact(std::string_view manifest_json, std::string_view version_json,
                                       std::string_view version);

// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::span<const uint8_t> bytes);

}  // namespace vanilla
}  // namespace brindlex
