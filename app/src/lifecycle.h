// The document's lifecycle: replacing it by a new or opened build, resizing
// it, estimating a size, and bringing back the jar library and the last
// build at start-up (the App operations are declared in app.h). Here: the
// helpers they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace brindlex {

// The longest label: a build name from a request is cut to this many bytes.
inline constexpr size_t kLabelMaxBytes = 4096;
// The largest stored jar, registry.json and legacy autosave read at start-up:
// what the server accepts as one upload.
inline constexpr uint64_t kStoredUploadMaxBytes = uint64_t(64) << 20;

// Moves a bad save aside inside its own directory, to the first free of
// eight slots: "autosave.corrupt" for a directory, "{file name}.corrupt" for a
// file, then the same with ".2" to ".8"; with all eight taken, the oldest slot
// goes to "{base}.old" first (replacing an earlier one). Returns the slot's
// file name, or nothing when the save could not be moved (it is then where it
// was).
std::optional<std::string> quarantine_path(FileSystem& fs, const Path& path);

// Whether root holds a generational autosave: "current", a legacy
// "meta.bin", or a generation directory holding "meta.bin" (not one set
// aside, whose name holds "corrupt"). What the disk fails to answer counts
// as yes; only a missing name counts as no.
bool generational_store_present(FileSystem& fs, const Path& root);

// The text cut to its longest prefix of at most kLabelMaxBytes bytes that
// ends on a character boundary.
std::string clip_label(std::string_view text);

}  // namespace brindlex
