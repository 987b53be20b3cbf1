#include "dirs.h"

#include "branding.h"
#include "platform/user_dirs.h"

namespace brindlex {

Path data_dir() { return user_data_dir().value_or(Path(".")) / brand().slug; }

Path documents_dir() {
  if (auto docs = user_documents_dir()) return *docs;
  if (auto home = user_home_dir()) return *home;
  return Path(".");
}

FsResult<std::unique_ptr<FileLock>> claim_data_dir(FileSystem& fs, const Path& dir) {
  BX_TRY(create_dirs_durably(fs, dir));
  // Tightened before the lock is taken, so that nobody else can plant or
  // swap the lock file from here on.
  BX_TRY(fs.make_private(dir));
  BX_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock, fs.lock_exclusive(dir / kDataLockName));
  // What an earlier process left may not be on the disk yet (it ended, or a
  // flush of its failed, before it was flushed): the folder's entries, and
  // the folder itself when it made the folder. Made durable now, before this
  // one reads and uses any of it, so that a power cut cannot take back a
  // token or a library the server went on with.
  BX_TRY(fs.sync_dir(dir));
  BX_TRY(sync_holding_dir(fs, dir));
  return lock;
}

}  // namespace brindlex
