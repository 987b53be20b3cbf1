#include "platform/private_file.h"

#include "platform/staged_file.h"

namespace brindlex {

// The staged file is created with mode 0600 before anything is written to
// it, so the contents are never readable by others, not even for a moment.
Result<void> write_private_file(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes) {
  return replace_file(fs, path, bytes, kPrivateFileMode);
}

}  // namespace brindlex
