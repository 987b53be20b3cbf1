#include "platform/staged_file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace brindlex {

Result<StagedFile> StagedFile::write(const Path& target, std::span<const uint8_t> bytes, unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  Path dir = target.parent_path();
  // The folder is made as needed; a failure to make it shows below, when the
  // staged file cannot be created.
  if (!dir.empty()) (void)posix_fs().create_dirs(dir);
  std::string name = target.filename().string();
  // A name taken by anything (a stale file, a planted link) is skipped.
  for (int attempt = 0;; ++attempt) {
    Path staged = dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
    auto written = write_new_file(staged, bytes, /*flush=*/true, mode);
    if (written) return StagedFile(std::move(staged), target);
    if (attempt == 16 || written.error().not_found()) return CoreError(written.error());
    struct stat st;
    if (::lstat(staged.c_str(), &st) != 0) return CoreError(written.error());
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)), done_(other.done_) {
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (!done_) ::unlink(path_.c_str());
}

Result<void> StagedFile::commit() {
  FileSystem& fs = posix_fs();
  auto renamed = fs.rename(path_, target_);
  if (!renamed) return CoreError(renamed.error());
  done_ = true;
  Path dir = target_.parent_path();
  auto synced = fs.sync_dir(dir.empty() ? Path(".") : dir);
  if (!synced) return CoreError(synced.error());
  return {};
}

Result<void> replace_file(const Path& target, std::span<const uint8_t> bytes, unsigned mode) {
  BX_ASSIGN_OR_RETURN(StagedFile staged, StagedFile::write(target, bytes, mode));
  return staged.commit();
}

}  // namespace brindlex
