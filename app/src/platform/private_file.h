// Files only their owner may read: the access token and the session file.
#pragma once

#include <cstdint>
#include <span>

#include "platform/fs.h"

namespace brindlex {

// Replaces path crash-safely with bytes (the one atomic replace of the file
// layer: temporary file, flush, rename, directory flush), the temporary file
// being created with mode 0600 before anything is written to it, so the
// contents are never readable by others, not even for a moment. Parent
// directories are created as needed.
Result<void> write_private_file(const Path& path, std::span<const uint8_t> bytes);

}  // namespace brindlex
