// The two folders the system works in. Neither function creates anything.
#pragma once

#include "platform/fs.h"

namespace brindlex {

// The platform's per-user application data directory ("." when there is
// none) joined with the brand's slug: on Linux $XDG_DATA_HOME/brindlex, else
// $HOME/.local/share/brindlex.
Path data_dir();
// The platform's documents directory, else the home directory, else ".".
Path documents_dir();

}  // namespace brindlex
