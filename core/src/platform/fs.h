// The file-system layer of the data folder: every file operation of the
// autosave and of the folder's other files (the claim and its lock, the jar
// library, the token and session files) goes through FileSystem, so a test
// can replace the disk with one that forgets unflushed work (a power cut) or
// fails a chosen operation.
//
// Contracts shared by every implementation:
//  - Failures are FsError values: a CoreError::Io whose text names the
//    operation and the path, and which keeps what kind of failure it was, so
//    a caller can tell a missing file from a disk that failed without reading
//    the text. Only a definite "not found" may ever justify deleting or
//    skipping something; any other failure may be gone on the next try.
//    Nothing throws.
//  - Everything written through it is the user's own data, which no other
//    user may read or change: directories are created with mode 0700 and
//    files with 0600 (kPrivateDirMode, kPrivateFileMode), so that the
//    process's file-creation mask can only take bits away from the owner.
//  - "Flush" is the platform's strongest flush: on return the data (or, for a
//    directory, its entries) survives a power loss, the drive's write cache
//    included.
//  - Nothing is durable that was not flushed: a new or renamed entry needs a
//    flush of its directory, new file contents a flush of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace brindlex {

using Path = std::filesystem::path;

enum class FsCode {
  NotFound,  // the path, or a directory on the way to it, does not exist
  TooLarge,  // the file is longer than the reader's bound
  Busy,      // a lock is held by another owner
  IoError,   // anything else: the operation may succeed when tried again
};

// The modes of the private folders and files the system makes for itself.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// A failed file operation. It is a CoreError::Io, so a caller that does not
// care about the code passes it on as one.
class FsError : public CoreError {
 public:
  FsError(FsCode code, std::string text) : CoreError(CoreError::io(std::move(text))), code_(code) {}
  static FsError io_error(std::string text) { return FsError(FsCode::IoError, std::move(text)); }

  FsCode code() const { return code_; }
  bool not_found() const { return code_ == FsCode::NotFound; }

 private:
  FsCode code_;
};

template <class T = void>
using FsResult = Expected<T, FsError>;

enum class FileKind { Missing, File, Directory, Other };

struct FileStat {
  FileKind kind = FileKind::Missing;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the UNIX epoch
  uint64_t size = 0;
};

// What lstat says about a directory entry itself: a symbolic link there is
// not followed (its kind is Other).
struct EntryStat {
  FileKind kind = FileKind::Missing;
  unsigned mode = 0;   // the permission bits (07777)
  bool owned = false;  // owned by this process's effective user
};

struct DirEntry {
  std::string name;  // raw bytes of the entry name, not necessarily UTF-8
  FileKind kind = FileKind::Other;
  int64_t mtime_ns = 0;  // filled only when the listing was asked for times
};

// An exclusive lock held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates or truncates path and writes all bytes. With flush, the bytes are
  // on stable storage when this returns (the entry in its directory is not).
  // Without, nothing is promised, though an implementation may start writing
  // them out so that a later sync_file waits less.
  virtual FsResult<> write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) = 0;
  // Flushes an existing file's contents to stable storage.
  virtual FsResult<> sync_file(const Path& path) = 0;
  // Appends to path, creating it when missing. Not flushed.
  virtual FsResult<> append_file(const Path& path, std::span<const uint8_t> bytes) = 0;
  // Sets an existing file's length to 0; never creates it.
  virtual FsResult<> truncate_file(const Path& path) = 0;
  // Reads a whole file; a file longer than max_bytes fails with TooLarge, so
  // hostile files cannot make the reader allocate without bound.
  virtual FsResult<std::vector<uint8_t>> read_file(const Path& path, uint64_t max_bytes) = 0;
  // Flushes a directory's entries to stable storage.
  virtual FsResult<> sync_dir(const Path& dir) = 0;
  // Creates dir and every missing parent; an existing directory is no error.
  virtual FsResult<> create_dirs(const Path& dir) = 0;
  // Creates one directory whose parent exists; fails when the name exists.
  virtual FsResult<> create_dir(const Path& dir) = 0;
  // Replaces `to` atomically (files; a directory only onto a missing name).
  virtual FsResult<> rename(const Path& from, const Path& to) = 0;
  // Makes `to` a new hard link to the file `from`.
  virtual FsResult<> link(const Path& from, const Path& to) = 0;
  // Removes one file or empty directory.
  virtual FsResult<> remove(const Path& path) = 0;
  // Removes path with everything below it; a missing path is no error.
  virtual FsResult<> remove_tree(const Path& path) = 0;
  // The entries of a directory, without "." and "..", in no particular order.
  virtual FsResult<std::vector<DirEntry>> list(const Path& dir, bool with_times) = 0;
  // Follows symbolic links. A path that does not exist has kind Missing; a
  // path that cannot be examined is an error, never taken for a missing one.
  virtual FsResult<FileStat> stat(const Path& path) = 0;
  // Takes an exclusive lock on the file path (created when missing; a link
  // there is never followed) without waiting; a lock held elsewhere, in this
  // process or another, is an error with the code Busy.
  virtual FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& path) = 0;
  // Creates path only when nothing at all is there (a dangling symbolic link
  // counts as something: no link is ever followed) and writes all bytes,
  // flushed when asked. `mode` is given to the creation, before the
  // process's file-creation mask. A file it created but could not finish is
  // removed again; one that was there is never touched.
  virtual FsResult<> write_new_file(const Path& path, std::span<const uint8_t> bytes, bool flush,
                                    unsigned mode) = 0;
  // Takes every permission of group and others away from an existing folder
  // (a link to it is followed); a folder that grants them none is left
  // untouched. What is not a folder is an error.
  virtual FsResult<> make_private(const Path& dir) = 0;
  // Like stat, but a symbolic link at the end of path is not followed, and
  // the owner and permission bits are told.
  virtual FsResult<EntryStat> lstat(const Path& path) = 0;
};

// The real disk through POSIX calls; one shared, stateless instance.
FileSystem& posix_fs();

// Forwards every call to another file system, so a test overrides only the
// calls it cares about. The target must outlive the wrapper.
class ForwardingFs : public FileSystem {
 public:
  explicit ForwardingFs(FileSystem& target) : target_(target) {}
  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    return target_.write_file(p, b, flush);
  }
  FsResult<> sync_file(const Path& p) override { return target_.sync_file(p); }
  FsResult<> append_file(const Path& p, std::span<const uint8_t> b) override {
    return target_.append_file(p, b);
  }
  FsResult<> truncate_file(const Path& p) override { return target_.truncate_file(p); }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max_bytes) override {
    return target_.read_file(p, max_bytes);
  }
  FsResult<> sync_dir(const Path& d) override { return target_.sync_dir(d); }
  FsResult<> create_dirs(const Path& d) override { return target_.create_dirs(d); }
  FsResult<> create_dir(const Path& d) override { return target_.create_dir(d); }
  FsResult<> rename(const Path& a, const Path& b) override { return target_.rename(a, b); }
  FsResult<> link(const Path& a, const Path& b) override { return target_.link(a, b); }
  FsResult<> remove(const Path& p) override { return target_.remove(p); }
  FsResult<> remove_tree(const Path& p) override { return target_.remove_tree(p); }
  FsResult<std::vector<DirEntry>> list(const Path& d, bool with_times) override {
    return target_.list(d, with_times);
  }
  FsResult<FileStat> stat(const Path& p) override { return target_.stat(p); }
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& p) override {
    return target_.lock_exclusive(p);
  }
  FsResult<> write_new_file(const Path& p, std::span<const uint8_t> b, bool flush, unsigned mode) override {
    return target_.write_new_file(p, b, flush, mode);
  }
  FsResult<> make_private(const Path& d) override { return target_.make_private(d); }
  FsResult<EntryStat> lstat(const Path& p) override { return target_.lstat(p); }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// The name a file is first written under: its file name followed by ".tmp",
// or "chunk.bin.tmp" when the file name is missing or not UTF-8; same directory.
Path temp_path_for(const Path& path);

// Replaces path crash-safely: creates the parent directories, writes the
// temporary file, flushes it, renames it over path and flushes the directory.
// On failure the temporary file is removed (best effort) and path keeps
// either its old or, when only the directory flush failed, its new content.
FsResult<> atomic_write(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes);

// Flushes a directory's entries to stable storage.
FsResult<> sync_dir(FileSystem& fs, const Path& dir);

// The folder that holds path's name: its parent, or "." for a bare relative
// name; nothing for the file system's root, which no folder holds.
std::optional<Path> holding_dir(const Path& path);
// Flushes holding_dir(path), which makes a name made, renamed or removed
// there durable; the root has nothing to flush.
FsResult<> sync_holding_dir(FileSystem& fs, const Path& path);

// Renames from to to. A rename the disk reports failed after it was made
// (from gone, something at to) counts as made: a caller that took it for
// undone would look for, or tell of, the name where it no longer is. The
// folder is not flushed here.
FsResult<> checked_rename(FileSystem& fs, const Path& from, const Path& to);

// Creates dir and every missing parent, then flushes the parent of each
// level it created, so that the new folders survive a power loss together
// with what is later written and flushed in them. A folder that was already
// there is taken as it is; on failure the levels it made are removed again
// (best effort), so that the next call makes and flushes them anew.
FsResult<> create_dirs_durably(FileSystem& fs, const Path& dir);

}  // namespace brindlex
