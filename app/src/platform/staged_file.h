// Replacing a file crash-safely on the real disk: the new contents are
// written and flushed under a fresh name beside the target, then renamed over
// it and the directory flushed. At every moment the target holds either its
// old or its new contents, never a part; a failure leaves the old one.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "platform/fs.h"

namespace brindlex {

// New contents waiting beside their target. The fresh name is the target's
// name behind a dot, with the process id and a counter, created exclusively
// (nothing of the user's is ever overwritten or followed). The staged file is
// removed when the object goes without commit() having succeeded.
class StagedFile {
 public:
  // Writes and flushes the bytes, creating the target's missing folders as
  // the data folder's are made (0700; a caller writing elsewhere makes its
  // own first); `mode` is given to the file's creation, before the
  // file-creation mask.
  static Result<StagedFile> write(const Path& target, std::span<const uint8_t> bytes, unsigned mode = 0666);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Where the bytes are now, until commit.
  const Path& path() const { return path_; }
  // Renames the staged file over the target and flushes the directory. After
  // a failed rename the staged file is still there (and removed later).
  Result<void> commit();

 private:
  StagedFile(Path path, Path target) : path_(std::move(path)), target_(std::move(target)) {}
  Path path_;
  Path target_;
  bool done_ = false;
};

// StagedFile::write, then commit.
Result<void> replace_file(const Path& target, std::span<const uint8_t> bytes, unsigned mode = 0666);

}  // namespace brindlex
