// The two folders the system works in, and the claim that makes the data
// folder one server's own. data_dir and documents_dir create nothing.
#pragma once

#include <memory>
#include <string_view>

#include "platform/fs.h"

namespace brindlex {

// The platform's per-user application data directory ("." when there is
// none) joined with the brand's slug: on Linux $XDG_DATA_HOME/brindlex, else
// $HOME/.local/share/brindlex.
Path data_dir();
// The platform's documents directory, else the home directory, else ".".
Path documents_dir();

// The lock file of the data folder; whoever holds its lock owns the folder.
inline constexpr std::string_view kDataLockName = "server.lock";

// Makes the data folder on `fs` this process's own, before anything in it is
// read or written: every missing level is created private (0700, whatever
// the file-creation mask) and made durable in its parent, an existing folder
// that group or others may use is tightened to its owner, the lock of
// kDataLockName in it (created 0600, never through a link) is taken without
// waiting, and the folder and its parent are flushed, so that whatever an
// earlier process left there is durable before it is used. The folder is
// owned for as long as the returned lock lives. A lock held by another process, or by another
// claim in this one, fails with FsCode::Busy, and then nothing in the folder
// was created or changed.
FsResult<std::unique_ptr<FileLock>> claim_data_dir(FileSystem& fs, const Path& dir);

}  // namespace brindlex
