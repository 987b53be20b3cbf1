// Files only their owner may read: every file of the data folder (the access
// token, the session file, the jar library, stored jars and registry dumps).
#pragma once

#include <cstdint>
#include <span>

#include "platform/fs.h"

namespace brindlex {

// Replaces path on `fs` crash-safely with bytes (replace_file: a fresh file
// beside it, flushed, renamed over it, the directory flushed), the fresh
// file being created with mode 0600 before anything is written to it, so the
// contents are never readable by others, not even for a moment. Parent
// directories are created as needed, private too (0700), and made durable.
Result<void> write_private_file(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes);

}  // namespace brindlex
