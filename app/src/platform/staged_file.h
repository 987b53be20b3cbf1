// Replacing a file crash-safely: the new contents are written and flushed
// under a fresh name beside the target, then renamed over it and the
// directory flushed. At every moment the target holds either its old or its
// new contents, never a part; a failure leaves the old one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace brindlex {

// New contents waiting beside their target on `fs` (which must outlive the
// object). The fresh name is the target's name behind a dot, with the
// process id and a counter, created exclusively (nothing of the user's is
// ever overwritten or followed). The staged file is removed (best effort)
// when the object goes without commit() having succeeded.
class StagedFile {
 public:
  // Writes and flushes the bytes, first creating the target's missing
  // folders as the data folder's are made (0700, each made durable in its
  // parent; a caller writing elsewhere makes its own first); `mode` is given
  // to the file's creation, before the file-creation mask.
  static Result<StagedFile> write(FileSystem& fs, const Path& target, std::span<const uint8_t> bytes,
                                  unsigned mode = 0666);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Where the bytes are now, until commit.
  const Path& path() const { return path_; }
  // Renames the staged file over the target and flushes the directory. After
  // a failed rename the staged file is still there (and removed later); when
  // only the flush failed the target holds the new contents, which a power
  // cut may still take back.
  Result<void> commit();

 private:
  StagedFile(FileSystem& fs, Path path, Path target)
      : fs_(&fs), path_(std::move(path)), target_(std::move(target)) {}
  FileSystem* fs_;
  Path path_;
  Path target_;
  bool done_ = false;
};

// StagedFile::write, then commit.
Result<void> replace_file(FileSystem& fs, const Path& target, std::span<const uint8_t> bytes,
                          unsigned mode = 0666);

// Whether `name` is one that StagedFile gives a staged file.
bool is_staged_name(std::string_view name);

// Removes the staged files in dir that a process which ended before it
// committed them left behind. Only for a folder no other process writes in
// (the data folder, while its claim is held). A file that cannot be removed
// stays for the next time; the first failure is returned.
FsResult<> remove_staged_leftovers(FileSystem& fs, const Path& dir);

}  // namespace brindlex
