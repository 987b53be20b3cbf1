// The per-user folders the platform reports. On Linux they follow the XDG
// base directory rules: a variable counts only when it holds an absolute path.
#pragma once

#include <optional>

#include "platform/fs.h"

namespace brindlex {

// $HOME, else the home directory of the user's account entry.
std::optional<Path> user_home_dir();
// Application data: $XDG_DATA_HOME, else the home directory joined with ".local/share".
std::optional<Path> user_data_dir();
// Documents: $XDG_DOCUMENTS_DIR, else the home directory joined with "Documents".
std::optional<Path> user_documents_dir();

}  // namespace brindlex
