/*
 * Keeps library.json, the record of what the user added to the block catalogue, and runs the App
 * operations that add to it. Each route loads its jar or dump, merges it into pack, rebuilds the
 * registry and builds the reply, and only then, when persistence is on, records the change.
 * change_library reads the file, lets a lambda change it, saves it, and swallows std::bad_alloc.
 * read_library sorts the file into missing, unreadable, malformed or good: load treats malformed
 * as empty, while load_for_change first sets it aside. download_vanilla does its network and disk
 * work outside the App lock, guarded by the downloading flag that DownloadMark lowers.
 */
#include "library.h"

#include <fmt/format.h>

#include <atomic>
#include <new>

#include "app.h"
#include "branding.h"
#include "lifecycle.h"
#include "platform/http_client.h"
#include "platform/private_file.h"
#include "platform/staged_file.h"
#include "platform/text.h"
#include "vanilla.h"

namespace brindlex {
namespace {

JsonStatus read_optional_text(JsonCursor& c, std::optional<std::string>& out) {
  return read_nullable(c, out, read_text);
}

const RecordSchema<StoredJar>& stored_jar_schema() {
  // Built once, on first use, as a function-local static; both keys are required, so a jar record
  // lacking either fails to read.
  static const RecordSchema<StoredJar> schema = [] {
    RecordSchema<StoredJar> s("StoredJar");
    s.field("name", FieldPresence::Required,
            [](JsonCursor& c, StoredJar& j) { return read_text(c, j.name); });
    s.field("file", FieldPresence::Required,
            [](JsonCursor& c, StoredJar& j) { return read_text(c, j.file); });
    return s;
  }();
  return schema;
}

const RecordSchema<LibraryFile>& library_schema() {
  static const RecordSchema<LibraryFile> schema = [] {
    RecordSchema<LibraryFile> s("LibraryFile");
    // A Defaulted key may be absent from the file; each element of "jars" is read through the jar
    // schema.
    s.field("jars", FieldPresence::Defaulted, [](JsonCursor& c, LibraryFile& l) {
      return read_sequence(c, l.jars,
                           [](JsonCursor& c2, StoredJar& j) { return stored_jar_schema().read(c2, j); });
    });
    s.field("paths", FieldPresence::Defaulted,
            [](JsonCursor& c, LibraryFile& l) { return read_sequence(c, l.paths, read_text); });
    s.field("registry", FieldPresence::Defaulted,
            [](JsonCursor& c, LibraryFile& l) { return read_optional_text(c, l.registry); });
    s.field("vanilla", FieldPresence::Defaulted,
            [](JsonCursor& c, LibraryFile& l) { return read_optional_text(c, l.vanilla); });
    return s;
  }();
  return schema;
}

// What reading library.json found.
struct LibraryRead {
  // The default kind is Missing, so an empty brace initialiser stands for a file that is not
  // there.
  enum Kind { Missing, Unreadable, Malformed, Good } kind = Missing;
  LibraryFile library;
  CoreError error;
};

LibraryRead read_library(FileSystem& fs, const Path& data_dir) {
  Path file = LibraryFile::path(data_dir);
  auto bytes = fs.read_file(file, kLibraryMaxBytes);
  if (!bytes) {
    if (bytes.error().not_found()) return {};
    // A file over kLibraryMaxBytes (16 MiB) counts as malformed, not as a disk failure: load gives
    // the empty library and load_for_change sets the file aside instead of refusing to save.
    if (bytes.error().code() == FsCode::TooLarge) return {LibraryRead::Malformed, {}, {}};
    // Any other read failure keeps its error, so that callers can pass it up and nothing is saved
    // over the file.
    return {LibraryRead::Unreadable, {}, bytes.error()};
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = LibraryFile::parse(text);
  if (!parsed) return {LibraryRead::Malformed, {}, {}};
  return {LibraryRead::Good, std::move(parsed).value(), {}};
}

// The last component of a path text (not "." or ".."), ignoring trailing
// separators and "." components.
std::optional<std::string_view> last_component(std::string_view text) {
  // Splits on '/' only and keeps the last part that is neither empty nor ".": "dir/mod.jar/" gives
  // "mod.jar" and "a/./" gives "a", while "x/.." and "" give nothing.
  std::optional<std::string_view> last;
  for (;;) {
    size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool name_clashes(std::string_view name, const LibraryFile& library) {
  // Matching is by suffix of the stored path, so a stored "jars/mod.jar" clashes with the name
  // "mod.jar".
  for (const StoredJar& jar : library.jars)
    if (jar.file.ends_with(name)) return true;
  return false;
}

// 200 {"blockList": catalogue size, "ok": true}, and the "path" when given.
HttpResponse block_count_reply(const App& app, const std::string* path = nullptr) {
  JsonValue reply = JsonValue::object();
  TakeApartAtExit freed(reply);
  // The count is read from the registry as it stands, so callers rebuild it before asking for this
  // reply.
  reply["blockList"] = app.registry.blocks.size();
  reply["ok"] = true;
  if (path) reply["path"] = *path;
  return HttpResponse::json(200, std::move(reply));
}

// Runs one best-effort step of storing in the library: memory running out
// fails it as a full disk would, and as silently.
template <class Store>
void best_effort(Store&& store) {
  try {
    // Only std::bad_alloc is swallowed; any other exception still reaches the caller.
    store();
  } catch (const std::bad_alloc&) {
  }
}

// Reads the library for a change, lets `change` make it (false: nothing to
// save) and saves it, all best effort.
template <class Change>
void change_library(FileSystem& fs, const Path& data_dir, Change&& change) {
  best_effort([&] {
    auto library = LibraryFile::load_for_change(fs, data_dir);
    // A library that could not be loaded, or was malformed and could not be set aside, is left
    // untouched. A change returning false skips the save. The save's result is dropped, because
    // the reply has already been made.
    if (!library || !change(*library)) return;
    (void)library->save(fs, data_dir);
  });
}

// The download holds this while it runs; the flag goes down under the App
// lock whatever way the download ends.
class DownloadMark {
 public:
  explicit DownloadMark(SharedApp& shared) : shared_(shared) {}
  ~DownloadMark() {
    // The destructor takes the App lock, so the mark must not be destroyed while its owner still
    // holds that lock.
    std::lock_guard<std::mutex> lock(shared_.lock);
    shared_.app.downloading = false;
  }

 private:
  SharedApp& shared_;
};

// Only the client's error text is kept, as a message error.
CoreError http_error(const HttpError& e) { return CoreError::msg(e.text); }

}  // namespace

// ---- library.json -------------------------------------------------------------

Path LibraryFile::path(const Path& data_dir) { return data_dir / "library.json"; }

JsonResult<LibraryFile> LibraryFile::parse(std::string_view text) {
  return read_json_record(text, library_schema());
}

Result<LibraryFile> LibraryFile::load(FileSystem& fs, const Path& data_dir) {
  LibraryRead read = read_library(fs, data_dir);
  // Missing and malformed files both yield the empty library here; only an unreadable file is an
  // error.
  if (read.kind == LibraryRead::Unreadable) return read.error;
  return std::move(read.library);
}

Result<LibraryFile> LibraryFile::load_for_change(FileSystem& fs, const Path& data_dir) {
  LibraryRead read = read_library(fs, data_dir);
  switch (read.kind) {
    case LibraryRead::Unreadable:
      return read.error;
    case LibraryRead::Malformed:
      // Its records cannot be kept, but its bytes are: the user may mend it.
      // Until they are set aside, nothing is saved over them.
      if (!quarantine_path(fs, path(data_dir)))
        return CoreError::io(fmt::format("cannot set aside the unreadable {}", path(data_dir).string()));
      // Once the bad file is in its quarantine slot, the change starts from an empty library, so
      // its old records survive only in that slot.
      return LibraryFile{};
    default:
      return std::move(read.library);
  }
}

std::string LibraryFile::text() const {
  // Written out here rather than through a JSON tree: freeing a tree
  // allocates, and memory running out there would end the process.
  auto list = [](const auto& items, auto&& item_text) {
    // An empty list is "[]"; otherwise each item goes on its own line. One path "a" gives "[\n
    // \"a\"\n  ]".
    if (items.empty()) return std::string("[]");
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += item_text(items[i]);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    return out + "  ]";
  };
  // json_string_text quotes and escapes the text; an absent value is written as the literal null.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json_string_text(*v) : "null"; };
  std::string out = "{\n  \"jars\": ";
  out += list(jars, [](const StoredJar& jar) {
    // The doubled braces are literal braces in fmt's format syntax.
    return fmt::format("    {{\n      \"name\": {},\n      \"file\": {}\n    }}", json_string_text(jar.name),
                       json_string_text(jar.file));
  });
  out += ",\n  \"paths\": ";
  out += list(paths, [](const std::string& p) { return "    " + json_string_text(p); });
  out += ",\n  \"registry\": " + text_or_null(registry);
  out += ",\n  \"vanilla\": " + text_or_null(vanilla) + "\n}";
  return out;
}

Result<void> LibraryFile::save(FileSystem& fs, const Path& data_dir) const {
  return write_private_file(fs, path(data_dir), byte_span(text()));
}

std::string stored_jar_name(std::string_view upload_name, const LibraryFile& library) {
  std::string base = "mod.jar";
  // Invalid UTF-8, or a name with no usable component, falls back to "mod.jar". Valid UTF-8
  // matters because the loop below steps by scalar length.
  if (auto last = last_component(upload_name); last && is_valid_utf8(*last)) base = std::string(*last);
  std::string name;
  for (size_t i = 0; i < base.size();) {
    // Each scalar yields exactly one character, so a multi-byte scalar becomes a single '_':
    // "été.jar" gives "_t_.jar".
    Utf8Scalar s = next_utf8_scalar(base, i);
    char c = base[i];
    bool keep = s.len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '.' || c == '_');
    name += keep ? c : '_';
    i += s.len;
  }
  // A dot-led name such as ".hidden" becomes "mod-.hidden", and then "mod-.hidden.jar" on the next
  // line.
  if (name.empty() || name.starts_with('.')) name = "mod-" + name;
  if (!name.ends_with(".jar")) name += ".jar";
  if (!name_clashes(name, library)) return name;
  std::string_view stem = name;
  while (stem.ends_with(".jar")) stem.remove_suffix(4);
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = fmt::format("{}-{}.jar", stem, n);
    if (!name_clashes(candidate, library)) return candidate;
  }
  // After 998 clashing candidates, this name is returned without checking it for a clash.
  return fmt::format("{}-extra.jar", stem);
}

// ---- The App's operations ----------------------------------------------------------

void App::rebuild_registry() {
  // Starts from a fresh copy of the pack's registry and merges any held dump into it; the App's
  // registry is assigned only once both steps are done.
  Registry fresh = pack.registry();
  if (registry_dump) merge_registry(fresh, Registry(*registry_dump));
  registry = std::move(fresh);
}

void App::remember_jar_bytes(std::string_view upload_name, std::string_view bytes) {
  change_library(*data_fs, data_dir, [&](LibraryFile& library) {
    // The name is chosen while the old record under the same upload name is still listed, so
    // uploading "mod.jar" a second time stores "jars/mod-2.jar".
    std::string stored = stored_jar_name(upload_name, library);
    // The jar is written before its record; if that write fails, the library is not saved at all.
    if (!write_private_file(*data_fs, data_dir / "jars" / stored, byte_span(bytes))) return false;
    // An older record under the same upload name is dropped, so each name maps to one record; its
    // stored file stays on disk.
    std::erase_if(library.jars, [&](const StoredJar& j) { return j.name == upload_name; });
    library.jars.push_back(StoredJar{std::string(upload_name), "jars/" + stored});
    return true;
  });
}

void App::remember_path(const std::string& path) {
  change_library(*data_fs, data_dir, [&](LibraryFile& library) {
    // Returning false for a path already listed skips the save entirely.
    if (std::find(library.paths.begin(), library.paths.end(), path) != library.paths.end()) return false;
    library.paths.push_back(path);
    return true;
  });
}

void App::remember_vanilla(const std::string& path) {
  change_library(*data_fs, data_dir, [&](LibraryFile& library) {
    library.vanilla = path;
    return true;
  });
}

void App::remember_registry(std::string_view bytes) {
  best_effort([&] {
    // registry.json is written before library.json names it, so the library never points to a dump
    // whose write failed.
    if (!write_private_file(*data_fs, data_dir / "registry.json", byte_span(bytes))) return;
    change_library(*data_fs, data_dir, [](LibraryFile& library) {
      library.registry = "registry.json";
      return true;
    });
  });
}

HttpResponse App::add_jar(std::string_view query, std::string_view body) {
  auto q = query_map(query);
  auto it = q.find("name");
  std::string upload_name = it != q.end() ? it->second : "mod.jar";
  // The name query defaults to "mod.jar". A jar that fails to load returns before the App changes.
  auto loaded = assets::load_jar_bytes(upload_name, byte_span(body));
  if (!loaded) return error_response(loaded.error());
  jars.push_back(upload_name);
  pack.merge(std::move(loaded).value());
  rebuild_registry();
  HttpResponse reply = block_count_reply(*this);
  // Storing comes after the reply is built, so a failing disk never alters what the client is
  // told.
  if (persistence) remember_jar_bytes(upload_name, body);
  return reply;
}

HttpResponse App::add_jar_paths(const JsonBody& body) {
  const JsonValue* paths = json_member(body.value_or_empty(), "paths");
  // A body that is not JSON reads as an empty object, so it gets the same 400 as a missing or
  // non-array "paths".
  if (paths == nullptr || !paths->is_array()) return error_reply(400, "expected paths");
  std::vector<std::string> loaded_paths;  // to record once the answer is made
  std::optional<HttpResponse> reply;
  for (const JsonValue& element : *paths) {
    // Elements that are not strings are skipped silently.
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    auto loaded = assets::load_jar_path(Path(text));
    if (!loaded) {
      // The paths before this one are loaded and recorded: the catalogue
      // must show them too.
      reply = error_response(loaded.error());
      break;
    }
    // Reserving before jars and pack change means the push_back below cannot throw after they are
    // updated, which keeps loaded_paths in step with them.
    loaded_paths.reserve(loaded_paths.size() + 1);
    jars.push_back(text);
    pack.merge(std::move(loaded).value());
    loaded_paths.push_back(text);
  }
  // Runs whether or not the loop stopped early.
  rebuild_registry();
  if (!reply) reply = block_count_reply(*this);
  if (persistence) {
    // Each path is its own load, change and save round of library.json.
    for (const std::string& path : loaded_paths) remember_path(path);
  }
  return std::move(*reply);
}

HttpResponse App::load_registry(std::string_view body) {
  // The dump is parsed from the text with invalid UTF-8 replaced, while the raw body is what
  // remember_registry stores.
  return load_registry(body, load_registry_json(utf8_lossy(body)));
}

HttpResponse App::load_registry(std::string_view body, Result<Registry> dump) {
  if (!dump) return error_response(dump.error());
  // A good dump replaces any dump held before it.
  registry_dump = std::move(dump).value();
  rebuild_registry();
  HttpResponse reply = block_count_reply(*this);
  if (persistence) remember_registry(body);
  return reply;
}

HttpResponse App::download_vanilla(SharedApp& shared, const VanillaSource& source) {
  Path dir;
  FileSystem* fs;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    // A second download is refused with 409. The flag is raised under the lock, and the mark made
    // just after lowers it on every return from here on.
    if (shared.app.downloading) return error_reply(409, "the game download is already running");
    shared.app.downloading = true;
    // The directory and file system are copied out so that the unlocked work below never reads the
    // App.
    dir = shared.app.data_dir;
    fs = shared.app.data_fs;
  }
  DownloadMark mark(shared);
  std::string version = brand().minecraft;

  // Network and disk without the App lock: other requests go on meanwhile.
  HttpClientOptions options;
  options.https_only = true;
  options.ca_file = source.ca_file;
  auto made = HttpClient::make(options);
  if (!made) return error_response(http_error(made.error()));
  HttpClient& client = *made;

  auto manifest = client.get(source.manifest_url, kDownloadMaxDocument);
  if (!manifest) return error_response(http_error(manifest.error()));
  auto version_address = vanilla::version_url(manifest->body, version);
  if (!version_address) return error_response(version_address.error());
  auto version_doc = client.get(*version_address, kDownloadMaxDocument);
  if (!version_doc) return error_response(http_error(version_doc.error()));
  auto artifact = vanilla::client_artifact(manifest->body, version_doc->body, version);
  if (!artifact) return error_response(artifact.error());

  // The comparison subtracts the margin instead of adding it, so a huge declared size cannot
  // overflow. A declared 20 MiB gives a cap of 21 MiB; anything over 255 MiB gives the 256 MiB
  // ceiling.
  uint64_t cap = artifact->size > kDownloadMaxJar - kDownloadJarMargin ? kDownloadMaxJar
                                                                       : artifact->size + kDownloadJarMargin;
  auto jar = client.get(artifact->url, cap);
  if (!jar) return error_response(http_error(jar.error()));
  if (vanilla::sha1_hex(byte_span(jar->body)) != artifact->sha1)
    return error_reply(400, "vanilla client sha1 did not match Mojang's manifest");

  // The new jar replaces an older download only once it has loaded.
  std::string file_name = fmt::format("minecraft-{}-client.jar", version);
  Path target = dir / file_name;
  auto staged = StagedFile::write(*fs, target, byte_span(jar->body), kPrivateFileMode);
  if (!staged) return error_response(staged.error());
  // The downloaded bytes are released before the jar is loaded, so two copies of it are not held
  // at once.
  jar->body = std::string();
  {
    // The staged file is loaded once as a check, in its own scope so that the result is freed
    // before the commit. A jar that does not load is never committed.
    auto checked = assets::load_jar_path(staged->path());
    if (!checked) return error_response(checked.error());
  }
  auto committed = staged->commit();
  if (!committed) return error_response(committed.error());
  // After the commit, the jar is loaded again from its final path, and this result is the one
  // merged.
  auto loaded = assets::load_jar_path(target);
  if (!loaded) return error_response(loaded.error());

  // This guard is declared after mark, so it is released before mark's destructor takes the same
  // mutex; the reverse order would deadlock.
  std::lock_guard<std::mutex> lock(shared.lock);
  App& app = shared.app;
  std::string path_text = target.string();
  app.vanilla = path_text;
  // jars gets the bare file name, while vanilla and the reply carry the full path.
  app.jars.push_back(file_name);
  app.pack.merge(std::move(loaded).value());
  app.rebuild_registry();
  HttpResponse reply = block_count_reply(app, &path_text);
  if (app.persistence) app.remember_vanilla(path_text);
  return reply;
}

}  // namespace brindlex
