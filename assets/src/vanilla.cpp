/*
 * Finds the client jar of one game version from two JSON texts, and fingerprints bytes with SHA-1.
 * Each record type has a schema built once, on first use, inside a function-local static. Nested
 * types read through the schema of the type below them: Manifest through ManifestVersion, and
 * VersionMeta through Downloads to Download. client_artifact first requires the version to be
 * listed in the manifest and only then reads the version document.
 */
#include "vanilla.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/json_record.h"
#include "platform/text.h"

namespace brindlex {
namespace {

const RecordSchema<ManifestVersion>& manifest_version_schema() {
  // The lambda runs once in the static's initialiser, which C++ makes thread-safe, and every later
  // call returns the same schema.
  static const RecordSchema<ManifestVersion> schema = [] {
    RecordSchema<ManifestVersion> s("ManifestVersion");
    s.field("id", FieldPresence::Required,
            [](JsonCursor& c, ManifestVersion& v) { return read_text(c, v.id); });
    s.field("url", FieldPresence::Required,
            [](JsonCursor& c, ManifestVersion& v) { return read_text(c, v.url); });
    return s;
  }();
  return schema;
}

const RecordSchema<Manifest>& manifest_schema() {
  static const RecordSchema<Manifest> schema = [] {
    RecordSchema<Manifest> s("Manifest");
    s.field("versions", FieldPresence::Required, [](JsonCursor& c, Manifest& m) {
      // Each element of "versions" is read with the entry schema, in document order.
      return read_sequence(c, m.versions, [](JsonCursor& c2, ManifestVersion& v) {
        return manifest_version_schema().read(c2, v);
      });
    });
    return s;
  }();
  return schema;
}

const RecordSchema<Download>& download_schema() {
  static const RecordSchema<Download> schema = [] {
    RecordSchema<Download> s("Download");
    s.field("sha1", FieldPresence::Required, [](JsonCursor& c, Download& d) { return read_text(c, d.sha1); });
    s.field("size", FieldPresence::Required, [](JsonCursor& c, Download& d) { return read_u64(c, d.size); });
    s.field("url", FieldPresence::Required, [](JsonCursor& c, Download& d) { return read_text(c, d.url); });
    return s;
  }();
  return schema;
}

const RecordSchema<Downloads>& downloads_schema() {
  static const RecordSchema<Downloads> schema = [] {
    RecordSchema<Downloads> s("Downloads");
    // Only "downloads.client" is declared, mirroring the path to the jar in the version document.
    s.field("client", FieldPresence::Required,
            [](JsonCursor& c, Downloads& d) { return download_schema().read(c, d.client); });
    return s;
  }();
  return schema;
}

const RecordSchema<VersionMeta>& version_meta_schema() {
  static const RecordSchema<VersionMeta> schema = [] {
    RecordSchema<VersionMeta> s("VersionMeta");
    s.field("downloads", FieldPresence::Required,
            [](JsonCursor& c, VersionMeta& m) { return downloads_schema().read(c, m.downloads); });
    return s;
  }();
  return schema;
}

}  // namespace

namespace vanilla {

Result<std::string> version_url(std::string_view manifest_json, std::string_view version) {
  auto manifest = read_json_record(manifest_json, manifest_schema());
  if (!manifest) return CoreError::msg(fmt::format("version manifest: {}", manifest.error().text()));
  // The first equal id wins; its url is moved out of the local manifest, which is discarded on
  // return.
  for (ManifestVersion& v : manifest->versions) {
    if (v.id == version) return std::move(v.url);
  }
  return CoreError::msg(fmt::format("Minecraft {} is not in the version manifest", version));
}

Result<ClientArtifact> client_artifact(std::string_view manifest_json, std::string_view version_json,
                                       std::string_view version) {
  // Only the error is used: the url is dropped, and a version missing from the manifest fails
  // before the version document is read.
  BX_TRY(version_url(manifest_json, version));
  auto meta = read_json_record(version_json, version_meta_schema());
  if (!meta) return CoreError::msg(fmt::format("version json: {}", meta.error().text()));
  Download& client = meta->downloads.client;
  // The version recorded is the one asked for, not a value read from the document.
  return ClientArtifact{std::string(version), std::move(client.sha1), client.size, std::move(client.url)};
}

std::string sha1_hex(std::span<const uint8_t> bytes) {
  // EVP_MAX_MD_SIZE fits any digest; for SHA-1 length comes back as 20, giving 40 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest; it fails only when the library cannot allocate, which
  // is no digest of these bytes: the empty text never equals an expected one.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return hex_lower(std::span<const uint8_t>(digest, length));
}

}  // namespace vanilla
}  // namespace brindlex
