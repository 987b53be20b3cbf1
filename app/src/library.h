// The jar library: what the user added to the block catalogue (uploaded mod
// jars kept under "jars", jar paths, an uploaded registry dump, the
// downloaded client jar), remembered in "library.json" so that start-up can
// load it all again.
//
// Crash safety: library.json, registry.json, stored jars and the client jar
// are each replaced whole (a fresh file flushed and renamed over the old),
// so a crash or a full disk leaves the old file or the new one, never a
// part. A library file that exists but cannot be read is never overwritten;
// one that reads but does not parse is set aside (quarantine_path) before a
// new one takes its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/fs.h"
#include "platform/json_record.h"

namespace brindlex {

// One uploaded jar kept in the data directory.
struct StoredJar {
  std::string name;  // the name it was uploaded under
  std::string file;  // "jars/{stored file name}", relative to the data directory
  bool operator==(const StoredJar&) const = default;
};

// The contents of library.json.
struct LibraryFile {
  std::vector<StoredJar> jars;          // oldest first
  std::vector<std::string> paths;       // each once, oldest first
  std::optional<std::string> registry;  // always "registry.json" when set
  std::optional<std::string> vanilla;   // full path of the client jar

  bool operator==(const LibraryFile&) const = default;

  // data_dir / "library.json".
  static Path path(const Path& data_dir);
  // The library on `fs`; the empty library when the file is missing or
  // malformed; an error when the disk failed to read it.
  static Result<LibraryFile> load(FileSystem& fs, const Path& data_dir);
  // The library to change and save again: the empty library when the file is
  // missing; an error (and nothing may be saved) when the file is there but
  // could not be read; the empty library after setting aside a file that
  // does not parse, or an error when it could not be set aside.
  static Result<LibraryFile> load_for_change(FileSystem& fs, const Path& data_dir);
  // Strict reading: one JSON value, records as objects or arrays, missing
  // library keys defaulted, repeated keys and wrong types refused.
  static JsonResult<LibraryFile> parse(std::string_view text);

  // The file's text: keys in the order jars, paths, registry, vanilla (and
  // name, file), two-space indentation, no final line break.
  std::string text() const;
  // Creates the data directory and replaces library.json crash-safely.
  Result<void> save(FileSystem& fs, const Path& data_dir) const;
};

// The largest library.json that is read.
inline constexpr uint64_t kLibraryMaxBytes = uint64_t(16) << 20;

// The file name an upload is stored under in "jars": the upload name's last
// path component, characters other than ASCII letters, digits, "-", "." and
// "_" made "_", "mod-" in front of an empty or dot-led name, ".jar" appended
// when missing; a name that a listed file ends with becomes "{stem}-2.jar",
// "-3", ... "-999", else "{stem}-extra.jar".
std::string stored_jar_name(std::string_view upload_name, const LibraryFile& library);

// Where the game download starts. The address may be replaced for tests,
// together with the roots its certificate is checked against.
struct VanillaSource {
  std::string manifest_url = "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
  std::string ca_file;  // empty: the system's roots
};

// The limits of the download's three bodies: the two documents, and the jar,
// which may be at most its declared size plus a margin, and never more than
// kDownloadMaxJar.
inline constexpr uint64_t kDownloadMaxDocument = uint64_t(32) << 20;
inline constexpr uint64_t kDownloadJarMargin = uint64_t(1) << 20;
inline constexpr uint64_t kDownloadMaxJar = uint64_t(256) << 20;

}  // namespace brindlex
