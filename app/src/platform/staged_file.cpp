#include "platform/staged_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

namespace brindlex {

Result<StagedFile> StagedFile::write(FileSystem& fs, const Path& target, std::span<const uint8_t> bytes,
                                     unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  Path dir = target.parent_path();
  // A folder made here and lost to a power cut would take the file with it,
  // after the caller was told it was stored.
  if (!dir.empty()) BX_TRY(create_dirs_durably(fs, dir));
  std::string name = target.filename().string();
  // A name taken by anything (a stale file, a planted link) is skipped.
  for (int attempt = 0;; ++attempt) {
    // The owner is made first, so that memory running out can never leave a
    // staged file that nobody removes.
    StagedFile staged(fs, dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1)), target);
    auto written = fs.write_new_file(staged.path_, bytes, /*flush=*/true, mode);
    if (written) return staged;
    staged.done_ = true;  // nothing of ours is there to remove
    if (attempt == 16 || written.error().not_found()) return CoreError(written.error());
    auto there = fs.lstat(staged.path_);
    if (!there || there->kind == FileKind::Missing) return CoreError(written.error());
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fs_(other.fs_), path_(std::move(other.path_)), target_(std::move(other.target_)), done_(other.done_) {
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (!done_) (void)fs_->remove(path_);
}

Result<void> StagedFile::commit() {
  auto renamed = fs_->rename(path_, target_);
  if (!renamed) return CoreError(renamed.error());
  done_ = true;
  auto synced = sync_holding_dir(*fs_, target_);
  if (!synced) return CoreError(synced.error());
  return {};
}

Result<void> replace_file(FileSystem& fs, const Path& target, std::span<const uint8_t> bytes, unsigned mode) {
  BX_ASSIGN_OR_RETURN(StagedFile staged, StagedFile::write(fs, target, bytes, mode));
  return staged.commit();
}

bool is_staged_name(std::string_view name) {
  // ".{name}.{process id}.{counter}.tmp"
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name = name.substr(1, name.size() - 5);
  for (int number = 0; number < 2; ++number) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    if (name.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) return false;
    name = name.substr(0, dot);
  }
  return !name.empty();
}

FsResult<> remove_staged_leftovers(FileSystem& fs, const Path& dir) {
  auto listed = fs.list(dir, /*with_times=*/false);
  if (!listed) return listed.error().not_found() ? FsResult<>() : FsResult<>(listed.error());
  FsResult<> first;
  for (const DirEntry& e : *listed) {
    if (e.kind != FileKind::File || !is_staged_name(e.name)) continue;
    auto removed = fs.remove(dir / e.name);
    if (!removed && !removed.error().not_found() && first) first = removed.error();
  }
  return first;
}

}  // namespace brindlex
