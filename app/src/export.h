// Export: the open build as schematic files, either returned in Base64 inside
// a JSON reply (the editor saves them) or written by the export tool to a
// path on the user's disk under the path-safety rules below.
//
// The tool's path rules, in the order they are checked, keep exports inside
// the documents folder unless given a full path, out of the file-system root,
// away from network paths, drive forms and names other file systems treat as
// devices; control characters (a NUL would cut the path short in the system
// calls) are refused. Writing never follows a link and never destroys a file
// it was not asked to replace: a new file is created exclusively, a replaced
// one is written beside its target and renamed over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "formats/formats.h"
#include "json_io.h"
#include "platform/fs.h"
#include "split.h"

namespace brindlex {

inline constexpr uint64_t kExportPartLimit = 262144;  // the largest part of a split export
inline constexpr uint64_t kImportLimit = 67108864;    // an export file larger than this is refused
inline constexpr uint64_t kNearCapMark = 261888;      // kExportPartLimit - 256: "nearCap"
inline constexpr int32_t kWorldHeight = 384;          // taller builds get the world-height note

// A format word: "litematic"; "sponge" or "schem"; anything else (or none)
// is the Create format.
struct ExportFormat {
  SchematicFormat format;
  std::string_view extension;  // "litematic", "schem" or "nbt"
};
ExportFormat export_format(const std::string* word);

// Where each file goes: the target itself for a single file that was not
// split; otherwise the target's directory joined with each file's name.
std::vector<Path> export_destinations(const Path& target, bool split, const std::vector<SplitFile>& files);

// The reserved-name rules for a normalised path: no ":" after a drive
// prefix, and no component that ends in a space or a dot or names a device.
Result<void> reject_reserved_export(std::string_view path);
// Whether the text (after normalize_device and ASCII lower-casing) is con,
// prn, aux, nul, conin$, conout$, or com or lpt followed by one digit.
bool device_name_reserved(std::string_view text);
// Superscript and fullwidth digits become ASCII digits; all else is kept.
std::string normalize_device(std::string_view text);
// One component: its part before the first dot, or all of it, trimmed of
// spaces and dots, names a device.
bool component_reserved(std::string_view component);

// The tool's checks up to the file name: the final target (under
// `documents` when relative) and its file stem.
struct ExportTarget {
  Path target;
  std::string stem;
};
Result<ExportTarget> resolve_export_path(const JsonValue* path_arg, std::string_view extension,
                                         const Path& documents);

}  // namespace brindlex
