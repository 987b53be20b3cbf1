/*
 * Tests for the vanilla helpers. version_url picks a version's url from the version manifest.
 * client_artifact does the same lookup, then reads the client download from the version document.
 * sha1_hex hashes bytes to lowercase hex. Both documents are accepted either as objects with any
 * extra keys or as arrays holding their fields in order, and every parse failure names the
 * document, the reason, and a line and column.
 */
#include "vanilla.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

using vanilla::client_artifact;
using vanilla::sha1_hex;
using vanilla::version_url;

// Two entries share the id 1.21.1, and the first also carries keys the reader must skip, including
// a nested array holding an object and a null.
constexpr const char* kManifest = R"({
  "latest": {"release": "1.21.4", "snapshot": "25w02a"},
  "versions": [
    {"id": "1.21.4", "type": "release", "url": "https://meta.example/v/1.21.4.json", "time": "x"},
    {"id": "1.21.1", "type": "release", "url": "https://meta.example/v/first.json",
     "releaseTime": "2024-08-08T12:24:45+00:00", "extra": [1, {"deep": [null]}]},
    {"id": "1.21.1", "url": "https://meta.example/v/second.json"}
  ]
})";

// Besides the client download, this carries an asset index and a server download, which
// client_artifact must pass over.
constexpr const char* kVersion = R"({
  "assetIndex": {"id": "17"},
  "downloads": {
    "client": {"sha1": "30c73b1c5da787909b2f73340419fdf13b9def88", "size": 26836906,
               "url": "https://files.example/client.jar"},
    "server": {"sha1": "x", "size": 1, "url": "y"}
  }
})";

TEST(Vanilla, FindsTheFirstListedVersionAndSkipsOtherKeys) {
  auto url = version_url(kManifest, "1.21.1");
  ASSERT_TRUE(url.ok()) << url.error();
  // The first of the two 1.21.1 entries wins, so the second entry's url is not returned.
  EXPECT_EQ(*url, "https://meta.example/v/first.json");

  auto artifact = client_artifact(kManifest, kVersion, "1.21.1");
  ASSERT_TRUE(artifact.ok()) << artifact.error();
  // The artifact's id is the requested version, while sha1, size and url come from
  // downloads.client alone.
  EXPECT_EQ(*artifact, (ClientArtifact{"1.21.1", "30c73b1c5da787909b2f73340419fdf13b9def88", 26836906,
                                       "https://files.example/client.jar"}));
}

TEST(Vanilla, RecordsMayBeArraysOfTheirFields) {
  // In array form the manifest is a one-element array holding the versions list, and each version
  // is an [id, url] pair.
  auto url = version_url(R"([[["1.21.1", "u"]]])", "1.21.1");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "u");
  // Object and array forms may be mixed: here the manifest is an object, while the version
  // document is the nested array [[[sha1, size, url]]], one level per struct.
  auto artifact = client_artifact(R"({"versions": [["1.21.1", "u"]]})",
                                  R"([[["ab", 18446744073709551615, "j"]]])", "1.21.1");
  ASSERT_TRUE(artifact.ok()) << artifact.error();
  // The largest 64-bit value is accepted as a size; one more is rejected in the version document
  // cases.
  EXPECT_EQ(artifact->size, UINT64_MAX);
  EXPECT_EQ(artifact->sha1, "ab");
}

TEST(Vanilla, ManifestErrors) {
  struct Case {
    const char* manifest;
    const char* version;
    const char* error;
  };
  // The version is matched exactly, so a leading or trailing space makes it unknown. The column is
  // where parsing stopped. For {"versions": [{"id": "1.21.1"}]} it is 30, the closing brace of the
  // entry that lacks url. For trailing text it is 18, the x.
  const Case cases[] = {
      {kManifest, " 1.21.1", "Minecraft  1.21.1 is not in the version manifest"},
      {kManifest, "1.21.1 ", "Minecraft 1.21.1  is not in the version manifest"},
      {R"({"versions": []})", "1.21.1", "Minecraft 1.21.1 is not in the version manifest"},
      {R"({})", "1.21.1", "version manifest: missing field `versions` at line 1 column 2"},
      {R"({"versions": [], "versions": []})", "1.21.1",
       "version manifest: duplicate field `versions` at line 1 column 18"},
      {R"({"versions": [{"id": "1.21.1"}]})", "1.21.1",
       "version manifest: missing field `url` at line 1 column 30"},
      {R"({"versions": [{"id": 1, "url": "u"}]})", "1.21.1",
       "version manifest: invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"([])", "1.21.1",
       "version manifest: invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
      {R"([[], 1])", "1.21.1",
       "version manifest: invalid length 2, expected struct Manifest with 1 element at line 1 column 6"},
      {R"({"versions": [["1.21.1"]]})", "1.21.1",
       "version manifest: invalid length 1, expected struct ManifestVersion with 2 elements at line 1 column "
       "24"},
      {R"("text")", "1.21.1",
       "version manifest: invalid type: string \"text\", expected struct Manifest at line 1 column 1"},
      {R"({"versions": [7]})", "1.21.1",
       "version manifest: invalid type: integer `7`, expected struct ManifestVersion at line 1 column 15"},
      {R"({"versions": []} x)", "1.21.1",
       "version manifest: unexpected text after the JSON value at line 1 column 18"},
      {"", "1.21.1", "version manifest: unexpected end of input at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto url = version_url(c.manifest, c.version);
    ASSERT_FALSE(url.ok()) << c.manifest;
    // The error is compared through display(), the full message with its position.
    EXPECT_EQ(url.error().display(), c.error) << c.manifest;
    // The artifact looks the version up the same way before it reads the version document.
    auto artifact = client_artifact(c.manifest, kVersion, c.version);
    ASSERT_FALSE(artifact.ok());
    EXPECT_EQ(artifact.error().display(), c.error);
  }
}

// The size must be a JSON integer from 0 to 2^64-1, so a string, a negative number, 2^64 and the
// float 1.0 each fail. An explicit null client is a type error rather than a missing field.
TEST(Vanilla, VersionDocumentErrors) {
  struct Case {
    const char* version_json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"downloads": {"client": {"sha1": "a", "url": "u"}}})",
       "version json: missing field `size` at line 1 column 50"},
      {R"({"downloads": {"client": {"sha1": "a", "size": "7", "url": "u"}}})",
       "version json: invalid type: string \"7\", expected u64 at line 1 column 48"},
      {R"({"downloads": {"client": {"sha1": "a", "size": -7, "url": "u"}}})",
       "version json: invalid value: integer `-7`, expected u64 at line 1 column 48"},
      {R"({"downloads": {"client": {"sha1": "a", "size": 18446744073709551616, "url": "u"}}})",
       "version json: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 48"},
      {R"({"downloads": {"client": {"sha1": "a", "size": 1.0, "url": "u"}}})",
       "version json: invalid type: floating point `1.0`, expected u64 at line 1 column 48"},
      {R"({"downloads": {}})", "version json: missing field `client` at line 1 column 16"},
      {R"({})", "version json: missing field `downloads` at line 1 column 2"},
      {R"([])",
       "version json: invalid length 0, expected struct VersionMeta with 1 element at line 1 column 2"},
      {R"([[]])",
       "version json: invalid length 0, expected struct Downloads with 1 element at line 1 column 3"},
      {R"([[["a", 1]]])",
       "version json: invalid length 2, expected struct Download with 3 elements at line 1 column 10"},
      {R"({"downloads": {"client": null}})",
       "version json: invalid type: null, expected struct Download at line 1 column 26"},
  };
  for (const Case& c : cases) {
    // Each case uses a manifest that resolves 1.21.1, so the failure comes from the version
    // document.
    auto artifact = client_artifact(kManifest, c.version_json, "1.21.1");
    ASSERT_FALSE(artifact.ok()) << c.version_json;
    EXPECT_EQ(artifact.error().display(), c.error) << c.version_json;
  }
}

TEST(Vanilla, Sha1) {
  // The inputs are an empty message, a short single-block one and a million bytes spanning many
  // 64-byte blocks.
  EXPECT_EQ(sha1_hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  std::string abc = "abc";
  EXPECT_EQ(sha1_hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string million(1000000, 'a');
  EXPECT_EQ(sha1_hex({reinterpret_cast<const uint8_t*>(million.data()), million.size()}),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

}  // namespace
}  // namespace brindlex
