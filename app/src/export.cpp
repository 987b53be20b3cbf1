/*
 * Exports the open volume as schematic files, either as Base64 inside an HTTP JSON reply or
 * written to disk by the export tool. Both routes encode through encode_export, which splits
 * Create-format builds into parts when asked and refuses any file above kImportLimit. The tool
 * first runs resolve_export_path, which trims, normalises and checks the path and then settles the
 * extension and stem. export_destinations maps each encoded file to a path; when overwrite is off
 * every destination is checked for an existing entry, and write_destination then writes them in
 * order.
 */
#include "export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "app.h"
#include "dirs.h"
#include "platform/base64.h"
#include "platform/staged_file.h"
#include "platform/text.h"

namespace brindlex {
namespace {

// Also returned for an empty or blank path.
constexpr std::string_view kNeedsPath =
    "export requires a path. Set overwrite to true to replace an existing file.";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:/" or "C:\" at the start.
bool drive_prefixed(std::string_view p) {
  // Three characters are needed, so "C:" alone or "C:foo" is not drive-prefixed.
  return p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool has_control_character(std::string_view text) {
  // Bytes that are not valid UTF-8 are judged by their own value, so a lone 0x85 byte counts as a
  // C1 control.
  for (size_t i = 0; i < text.size();) {
    Utf8Scalar s = next_utf8_scalar(text, i);
    uint32_t cp = s.ok ? s.cp : uint8_t(text[i]);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    i += s.len;
  }
  return false;
}

// Every slash yields a part, empty ones included: "a//b/" gives "a", "", "b", "", and an empty
// text gives one empty part.
std::vector<std::string_view> split_on_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// A text made only of the given characters gives empty: " . " trimmed of " ." is "".
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Normalises the path: backslashes become slashes, "." and empty components
// go, ".." takes back the component before it.
Result<std::string> normalize_export_path(std::string_view p) {
  std::string q(p);
  for (char& c : q)
    if (c == '\\') c = '/';
  // After conversion both "\\server" and "//server" start with two slashes and are refused.
  if (q.starts_with("//")) return CoreError::msg("export path is a network or device path");
  bool absolute = q.starts_with("/");
  // Checked on the original text; only backslashes were changed, so "C:\" and "C:/" count alike.
  bool drive = drive_prefixed(p);
  std::vector<std::string_view> kept;
  for (std::string_view part : split_on_slash(q)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      kept.push_back(part);
      continue;
    }
    // A leading ".." in a relative path would climb above the documents folder; in an absolute or
    // drive path it is dropped, so "/../x" becomes "/x".
    if (kept.empty()) {
      if (absolute || drive) continue;
      return CoreError::msg("export path leaves the Documents folder");
    }
    // The drive component is never popped: "C:/a/../../b" drops a, ignores the second "..", and
    // gives "C:/b".
    if (drive && kept.size() == 1 && kept[0].ends_with(':')) continue;
    kept.pop_back();
  }
  // The result has no trailing slash; "/" stays "/", and "./" gives empty text.
  std::string n = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) n += '/';
    n += kept[i];
  }
  return n;
}

std::string path_text(const Path& p) { return utf8_lossy(p.string()); }

CoreError io_error(std::string_view op, const Path& p, const std::error_code& ec) {
  return CoreError::io(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

// Anything at the path, a dangling link included.
bool something_at(const Path& p) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts.
  return ::lstat(p.c_str(), &st) == 0;
}

std::string exists_message(const Path& p) {
  return fmt::format("{} already exists. Pass overwrite true to replace it.", path_text(p));
}

Result<void> write_destination(const Path& dest, std::span<const uint8_t> bytes, bool overwrite) {
  // Parent directories are created before the write, and stay even if the write then fails.
  Path parent = dest.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io_error("cannot create", parent, ec);
  }
  // Exports go to the user's own folders on the real disk, not the data
  // folder's.
  FileSystem& fs = posix_fs();
  // With overwrite the bytes go through replace_file; otherwise write_new_file creates the file
  // only when nothing is there.
  if (overwrite) return replace_file(fs, dest, bytes);
  auto written = fs.write_new_file(dest, bytes, /*flush=*/true, 0666);
  if (written) return {};
  // Something appeared since the check: it is not ours to replace.
  if (something_at(dest)) return CoreError::msg(exists_message(dest));
  // With nothing at the path, the file system's own error is passed on.
  return CoreError(written.error());
}

JsonValue offset_json(const std::array<int32_t, 3>& o) { return JsonValue::array({o[0], o[1], o[2]}); }

Result<std::vector<SplitFile>> encode_export(const Volume& volume, ExportFormat format, bool split,
                                             std::string_view stem, std::string file_name) {
  std::vector<SplitFile> files;
  // Only the Create format splits; asking to split a litematic or schem export gives one whole
  // file named file_name at offset 0.
  if (split && format.format == SchematicFormat::Create) {
    BX_ASSIGN_OR_RETURN(files, split_create(volume, stem, kExportPartLimit));
  } else {
    BX_ASSIGN_OR_RETURN(auto bytes, write_as(volume, format.format));
    files.push_back(SplitFile{std::move(file_name), std::move(bytes), {0, 0, 0}});
  }
  for (const SplitFile& f : files) {
    // The check runs after all files are encoded, and one oversized file refuses the whole export.
    if (f.bytes.size() > kImportLimit) {
      return CoreError::msg(
          fmt::format("this export is {} bytes, which is past the {} byte import limit. Split the build and "
                      "export the parts.",
                      f.bytes.size(), kImportLimit));
    }
  }
  return files;
}

}  // namespace

ExportFormat export_format(const std::string* word) {
  // Matching is exact and case-sensitive, so "Litematic" falls back to Create.
  if (word != nullptr && *word == "litematic") return {SchematicFormat::Litematic, "litematic"};
  if (word != nullptr && (*word == "sponge" || *word == "schem")) return {SchematicFormat::Sponge, "schem"};
  return {SchematicFormat::Create, "nbt"};
}

std::vector<Path> export_destinations(const Path& target, bool split, const std::vector<SplitFile>& files) {
  // A single unsplit file goes exactly at the target; a split export, even of one part, uses each
  // part's own name in the target's directory, or "." when the target has none.
  if (!split && files.size() == 1) return {target};
  Path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<Path> out;
  out.reserve(files.size());
  for (const SplitFile& f : files) out.push_back(dir / f.name);
  return out;
}

std::string normalize_device(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Scalar s = next_utf8_scalar(text, i);
    std::optional<char> digit;
    if (s.ok) {
      uint32_t cp = s.cp;
      // Superscript and fullwidth digits become ASCII, so "COM¹" becomes "COM1"; invalid bytes are
      // copied unchanged.
      if (cp == 0x00B9)
        digit = '1';
      else if (cp == 0x00B2)
        digit = '2';
      else if (cp == 0x00B3)
        digit = '3';
      else if (cp == 0x2070)
        digit = '0';
      else if (cp >= 0x2074 && cp <= 0x2079)
        digit = char('4' + (cp - 0x2074));
      else if (cp >= 0xFF10 && cp <= 0xFF19)
        digit = char('0' + (cp - 0xFF10));
    }
    if (digit) {
      out += *digit;
    } else {
      out.append(text.substr(i, s.len));
    }
    i += s.len;
  }
  return out;
}

bool device_name_reserved(std::string_view text) {
  // Empty text names no device.
  if (text.empty()) return false;
  std::string t = ascii_lower(normalize_device(text));
  if (t == "con" || t == "prn" || t == "aux" || t == "nul" || t == "conin$" || t == "conout$") return true;
  // com or lpt plus one ASCII digit, 0 included: "lpt0" and "com9" are reserved, "com10" is not.
  return t.size() == 4 && (t.starts_with("com") || t.starts_with("lpt")) && t[3] >= '0' && t[3] <= '9';
}

bool component_reserved(std::string_view component) {
  // Both forms are tried: "nul.txt" is reserved through its part before the dot, and "aux ."
  // through the whole component trimmed to "aux".
  std::string_view before_dot = component.substr(0, component.find('.'));
  return device_name_reserved(trim_chars(before_dot, " .")) ||
         device_name_reserved(trim_chars(component, " ."));
}

Result<void> reject_reserved_export(std::string_view path) {
  // Only the drive letter and its colon are skipped; any later ':' is refused.
  std::string_view rest = drive_prefixed(path) ? path.substr(2) : path;
  if (rest.find(':') != std::string_view::npos)
    return CoreError::msg("export path contains ':' and that would create an alternate data stream");
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  for (std::string_view c : split_on_slash(slashed)) {
    // Empty, "." and ".." components name no file and are skipped.
    if (c.empty() || c == "." || c == "..") continue;
    // A trailing space or dot is refused even without a device name, as in "house.".
    if (c.ends_with(' ') || c.ends_with('.') || component_reserved(c))
      return CoreError::msg(
          fmt::format("{} is a reserved file name and cannot be used in an export path", c));
  }
  return {};
}

Result<ExportTarget> resolve_export_path(const JsonValue* path_arg, std::string_view extension,
                                         const Path& documents) {
  if (path_arg == nullptr || !path_arg->is_string()) return CoreError::msg(std::string(kNeedsPath));
  // Surrounding whitespace is trimmed before any check.
  std::string_view p = trim_ws(path_arg->get_ref<const std::string&>());
  if (p.empty()) return CoreError::msg(std::string(kNeedsPath));
  if (has_control_character(p)) return CoreError::msg("export path contains a control character");
  BX_ASSIGN_OR_RETURN(std::string n, normalize_export_path(p));
  // Drive letters are refused on both the raw and the normalised text.
  if (drive_prefixed(p) || drive_prefixed(n))
    return CoreError::msg(
        "export path uses a drive letter. On this system use a path such as /tmp/house.nbt.");
  // A file directly under the root, such as "/house.nbt", or "/" alone is refused;
  // "/tmp/house.nbt" passes.
  if (n.starts_with("/") && n.find('/', 1) == std::string::npos) {
    return CoreError::msg(
        "export path starts at the drive root. Put the file under Documents or use a full path such as "
        "C:\\builds\\build.nbt.");
  }
  // Catches "C:" alone and "C:house.nbt", which drive_prefixed does not match.
  if (n.size() >= 2 && ascii_letter(n[0]) && n[1] == ':' && (n.size() == 2 || (n[2] != '/' && n[2] != '\\')))
    return CoreError::msg("export path is drive-relative. Use a full path such as C:\\builds\\build.nbt.");
  BX_TRY(reject_reserved_export(n));

  // A relative path means the documents folder for every check and write,
  // never the server's working directory.
  Path target = n.starts_with("/") ? Path(n) : documents / n;
  std::error_code ec;
  std::string name = target.filename().string();
  // The error_code form means a failed status check counts as not a directory instead of throwing.
  if (name.empty() || std::filesystem::is_directory(target, ec))
    return CoreError::msg("export path is a directory");

  size_t dot = name.rfind('.');
  // With no extension, only a leading dot as in ".nbt", or an extension that is not valid UTF-8,
  // the format's extension is appended: "house" becomes "house.nbt". Otherwise it must match
  // ignoring ASCII case: "house.NBT" passes, "house.schem" for Create is refused.
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name.substr(dot + 1))) {
    name = fmt::format("{}.{}", name, extension);
    target.replace_filename(name);
    // Recomputed so the stem excludes the appended extension.
    dot = name.rfind('.');
  } else if (ascii_lower(name.substr(dot + 1)) != ascii_lower(extension)) {
    return CoreError::msg(
        fmt::format("export path extension .{} does not match .{}", name.substr(dot + 1), extension));
  }
  std::string stem = name.substr(0, dot);
  if (!is_valid_utf8(stem)) stem = "build";
  return ExportTarget{std::move(target), std::move(stem)};
}

HttpResponse App::export_response(std::string_view query) const {
  auto q = query_map(query);
  auto find = [&](const char* key) -> const std::string* {
    auto it = q.find(key);
    return it == q.end() ? nullptr : &it->second;
  };
  ExportFormat format = export_format(find("format"));
  const std::string* split_word = find("split");
  // Only "true" and "1" turn splitting on.
  bool split = split_word != nullptr && (*split_word == "true" || *split_word == "1");
  const std::string* name_word = find("name");
  // Without a name the stem is "build", and a single file is named stem plus the format's
  // extension.
  std::string name = name_word != nullptr ? *name_word : "build";

  auto files =
      encode_export(document.volume, format, split, name, fmt::format("{}.{}", name, format.extension));
  if (!files) return error_response(files.error());

  // The reply is written as json_text would write it, but the Base64 texts
  // (tens of megabytes, nothing to escape) are put in place directly instead
  // of going through the JSON writer.
  std::string body = "{\"files\":[";
  bool near_cap = false;
  for (size_t i = 0; i < files->size(); ++i) {
    const SplitFile& f = (*files)[i];
    // nearCap is true when any file reaches kNearCapMark bytes.
    near_cap = near_cap || f.bytes.size() >= kNearCapMark;
    JsonValue rest = JsonValue::object();
    rest["name"] = f.name;
    rest["offset"] = offset_json(f.offset);
    rest["size"] = f.bytes.size();
    if (i > 0) body += ',';
    // The Base64 text is written first; the rest object's text, minus its opening brace, adds
    // name, offset and size and closes the file object.
    body += "{\"base64\":\"";
    body += base64_encode(f.bytes);
    body += "\",";
    body += std::string_view(json_text(std::move(rest))).substr(1);  // "base64" sorts before the other keys
  }
  body += "],";
  JsonValue tail = JsonValue::object();
  tail["nearCap"] = near_cap;
  tail["ok"] = true;
  // worldHeightNote is always present, null unless the build is taller than kWorldHeight.
  tail["worldHeightNote"] = nullptr;
  if (document.volume.size.y > kWorldHeight) {
    tail["worldHeightNote"] = fmt::format(
        "This height is above {}, which is the build height of a Minecraft 1.21 world. The file can still "
        "store it.",
        kWorldHeight);
  }
  // Dropping the tail's opening brace lets its closing brace close the outer object after the
  // files list.
  body += std::string_view(json_text(std::move(tail))).substr(1);
  return HttpResponse::bytes(200, "application/json", std::move(body));
}

Result<std::string> App::export_tool(const JsonValue& args) const {
  const JsonValue* format_arg = json_member(args, "format");
  ExportFormat format = export_format(format_arg != nullptr && format_arg->is_string()
                                          ? &format_arg->get_ref<const std::string&>()
                                          : nullptr);
  const JsonValue* split_arg = json_member(args, "split");
  // Only a boolean true splits; the text "true" does not, and overwrite below follows the same
  // rule.
  bool split = split_arg != nullptr && split_arg->is_boolean() && split_arg->get<bool>();
  BX_ASSIGN_OR_RETURN(ExportTarget where,
                      resolve_export_path(json_member(args, "path"), format.extension, documents_dir()));
  const JsonValue* overwrite_arg = json_member(args, "overwrite");
  bool overwrite = overwrite_arg != nullptr && overwrite_arg->is_boolean() && overwrite_arg->get<bool>();

  std::string file_name = where.target.filename().string();
  if (!is_valid_utf8(file_name)) file_name = "build.nbt";
  BX_ASSIGN_OR_RETURN(auto files, encode_export(document.volume, format, split, where.stem, file_name));
  std::vector<Path> destinations = export_destinations(where.target, split, files);

  // Every destination is checked before any write, so one clash writes nothing.
  if (!overwrite) {
    for (const Path& dest : destinations)
      if (something_at(dest)) return CoreError::msg(exists_message(dest));
  }
  JsonValue list = JsonValue::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const Path& dest = destinations[i];
    // Files are written in order and the first failing write returns its error.
    BX_TRY(write_destination(dest, files[i].bytes, overwrite));
    std::string dest_name = dest.filename().string();
    JsonValue entry = JsonValue::object();
    // The entry name is the real file name when it is valid UTF-8, otherwise the encoder's name.
    entry["name"] = is_valid_utf8(dest_name) ? dest_name : files[i].name;
    entry["offset"] = offset_json(files[i].offset);
    entry["path"] = path_text(dest);
    entry["size"] = files[i].bytes.size();
    list.push_back(std::move(entry));
  }
  JsonValue out = JsonValue::object();
  out["files"] = std::move(list);
  return json_text(std::move(out));
}

}  // namespace brindlex
