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
  return fs.lock_exclusive(dir / kDataLockName);
}

}  // namespace brindlex
