#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/text.h"

namespace brindlex {
namespace {

// What an errno says about the path: only "no such file" (also "a directory
// on the way is a file") is definite; everything else may pass.
FsCode code_of(int err) { return err == ENOENT || err == ENOTDIR ? FsCode::NotFound : FsCode::IoError; }

std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

// The one place where errno becomes an error value: operation, path, reason,
// and the kind of failure.
FsError posix_error(std::string_view op, const Path& path, int err) {
  return FsError(code_of(err), fmt::format("{} {}: {}", op, path.string(), reason_of(err)));
}

FsError posix_error(std::string_view op, const Path& path, const std::error_code& ec) {
  int err =
      ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : EIO;
  return FsError(code_of(err), fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

FsError too_large(const Path& path, uint64_t max_bytes) {
  return FsError(FsCode::TooLarge,
                 fmt::format("cannot read {}: the file is larger than {} bytes", path.string(), max_bytes));
}

// The strongest flush the platform offers: on macOS only F_FULLFSYNC empties
// the drive's cache; on Linux fsync does.
int full_flush(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Owns a file descriptor; closing errors are reported by close_checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }
  // The descriptor, now the caller's to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

FsResult<> write_all(int fd, const Path& path, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix_error("cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Directory;
  return FileKind::Other;
}

int64_t mtime_of(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
}

// What stat (or, not following a link at the end, lstat) says of path;
// nothing when it is not there.
FsResult<std::optional<struct stat>> examine(const Path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    int err = errno;
    if (code_of(err) == FsCode::NotFound) return std::optional<struct stat>();
    return posix_error("cannot examine", path, err);
  }
  return std::optional<struct stat>(st);
}

class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

class PosixFs : public FileSystem {
 public:
  FsResult<> write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (!fd.ok()) return posix_error("cannot create", path, errno);
    BX_TRY(write_all(fd.get(), path, bytes));
    if (flush) {
      if (full_flush(fd.get()) != 0) return posix_error("cannot flush", path, errno);
    } else {
#ifdef SYNC_FILE_RANGE_WRITE
      // Only a hint: start the write-out now, so that writing many files and
      // then flushing each waits for the disk once rather than file by file.
      (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
    if (fd.close_checked() != 0) return posix_error("cannot close", path, errno);
    return {};
  }

  FsResult<> sync_file(const Path& path) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) return posix_error("cannot open", path, errno);
    if (full_flush(fd.get()) != 0) return posix_error("cannot flush", path, errno);
    if (fd.close_checked() != 0) return posix_error("cannot close", path, errno);
    return {};
  }

  FsResult<> append_file(const Path& path, std::span<const uint8_t> bytes) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode));
    if (!fd.ok()) return posix_error("cannot open", path, errno);
    BX_TRY(write_all(fd.get(), path, bytes));
    if (fd.close_checked() != 0) return posix_error("cannot close", path, errno);
    return {};
  }

  FsResult<> truncate_file(const Path& path) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.ok()) return posix_error("cannot truncate", path, errno);
    if (fd.close_checked() != 0) return posix_error("cannot close", path, errno);
    return {};
  }

  FsResult<std::vector<uint8_t>> read_file(const Path& path, uint64_t max_bytes) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return posix_error("cannot open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return posix_error("cannot examine", path, errno);
    if (S_ISDIR(st.st_mode)) return posix_error("cannot read", path, EISDIR);
    if (st.st_size < 0 || uint64_t(st.st_size) > max_bytes) return too_large(path, max_bytes);
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
      if (done == out.size()) {
        // The file may have grown since fstat; keep reading in bounded steps.
        if (out.size() >= max_bytes) {
          uint8_t probe;
          ssize_t n = ::read(fd.get(), &probe, 1);
          if (n == 0) break;
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return posix_error("cannot read", path, errno);
          return too_large(path, max_bytes);
        }
        out.resize(std::min<uint64_t>(max_bytes, std::max<uint64_t>(out.size() * 2, 4096)));
      }
      ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posix_error("cannot read", path, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  }

  FsResult<> sync_dir(const Path& dir) override {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return posix_error("cannot open directory", dir, errno);
    if (full_flush(fd.get()) != 0) return posix_error("cannot flush directory", dir, errno);
    if (fd.close_checked() != 0) return posix_error("cannot close directory", dir, errno);
    return {};
  }

  FsResult<> create_dirs(const Path& dir) override {
    // Each missing level is made here, so that every one of them gets the
    // private mode (parents made by std::filesystem would get 0777).
    std::vector<Path> missing;  // innermost first
    for (Path p = dir; !p.empty(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) && missing.empty())
          return posix_error("cannot create directory", dir, EEXIST);
        break;  // a file on the way fails the mkdir below it
      }
      if (errno != ENOENT && errno != ENOTDIR) return posix_error("cannot create directory", p, errno);
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), kPrivateDirMode) == 0) continue;
      int err = errno;
      struct stat st;
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
      return posix_error("cannot create directory", *it, err);
    }
    return {};
  }

  FsResult<> create_dir(const Path& dir) override {
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) return posix_error("cannot create directory", dir, errno);
    return {};
  }

  FsResult<> rename(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      return FsError(code_of(err),
                     fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), reason_of(err)));
    }
    return {};
  }

  FsResult<> link(const Path& from, const Path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      return FsError(code_of(err),
                     fmt::format("cannot link {} to {}: {}", to.string(), from.string(), reason_of(err)));
    }
    return {};
  }

  FsResult<> remove(const Path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    if ((err == EISDIR || err == EPERM) && ::rmdir(path.c_str()) == 0) return {};
    return posix_error("cannot remove", path, err);
  }

  FsResult<> remove_tree(const Path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return posix_error("cannot remove", path, ec);
    return {};
  }

  FsResult<std::vector<DirEntry>> list(const Path& dir, bool with_times) override {
    // Closed however the listing ends, memory running out included.
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
    if (!d) return posix_error("cannot list", dir, errno);
    std::vector<DirEntry> out;
    int dfd = ::dirfd(d.get());
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        int err = errno;
        if (err != 0) return posix_error("cannot list", dir, err);
        return out;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), FileKind::Other, 0};
      bool need_stat = with_times || e->d_type == DT_UNKNOWN || e->d_type == DT_LNK;
      if (e->d_type == DT_REG) entry.kind = FileKind::File;
      if (e->d_type == DT_DIR) entry.kind = FileKind::Directory;
      if (need_stat) {
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
          entry.kind = kind_of(st.st_mode);
          entry.mtime_ns = mtime_of(st);
        } else {
          entry.kind = FileKind::Missing;  // vanished or a dangling link
        }
      }
      out.push_back(std::move(entry));
    }
  }

  FsResult<FileStat> stat(const Path& path) override {
    BX_ASSIGN_OR_RETURN(std::optional<struct stat> st, examine(path, /*follow=*/true));
    if (!st) return FileStat{};
    return FileStat{kind_of(st->st_mode), mtime_of(*st), uint64_t(st->st_size)};
  }

  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& path) override {
    // A link planted where the lock file goes must not make the server
    // create (or lock) whatever it points at.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return posix_error("cannot open lock file", path, errno);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return FsError(FsCode::Busy,
                       fmt::format("cannot lock {}: it is locked by another process", path.string()));
      }
      return posix_error("cannot lock", path, err);
    }
    // Until the holder owns it, the descriptor is closed on the way out:
    // memory running out here must not keep the lock (and the folder it
    // guards) for the rest of the process.
    Fd held(fd);
    auto lock = std::make_unique<PosixLock>(held.get());
    held.release();
    return std::unique_ptr<FileLock>(std::move(lock));
  }

  FsResult<> write_new_file(const Path& path, std::span<const uint8_t> bytes, bool flush,
                            unsigned mode) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
    if (!fd.ok()) return posix_error("cannot create", path, errno);
    auto written = write_all(fd.get(), path, bytes);
    if (written && flush && full_flush(fd.get()) != 0) written = posix_error("cannot flush", path, errno);
    if (fd.close_checked() != 0 && written) written = posix_error("cannot close", path, errno);
    if (!written) ::unlink(path.c_str());
    return written;
  }

  FsResult<> make_private(const Path& dir) override {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return posix_error("cannot examine", dir, errno);
    if (!S_ISDIR(st.st_mode)) return posix_error("cannot use", dir, ENOTDIR);
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return posix_error("cannot make private", dir, errno);
    return {};
  }

  FsResult<EntryStat> lstat(const Path& path) override {
    BX_ASSIGN_OR_RETURN(std::optional<struct stat> st, examine(path, /*follow=*/false));
    if (!st) return EntryStat{};
    return EntryStat{kind_of(st->st_mode), unsigned(st->st_mode & 07777), st->st_uid == ::geteuid()};
  }
};

}  // namespace

FileSystem& posix_fs() {
  static PosixFs fs;
  return fs;
}

Path temp_path_for(const Path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "chunk.bin";
  return path.parent_path() / (name + ".tmp");
}

FsResult<> atomic_write(FileSystem& fs, const Path& path, std::span<const uint8_t> bytes) {
  Path parent = path.parent_path();
  if (!parent.empty()) BX_TRY(fs.create_dirs(parent));
  Path tmp = temp_path_for(path);
  auto written = fs.write_file(tmp, bytes, /*flush=*/true);
  if (!written) {
    (void)fs.remove(tmp);
    return written;
  }
  auto renamed = fs.rename(tmp, path);
  if (!renamed) {
    (void)fs.remove(tmp);
    return renamed;
  }
  return sync_holding_dir(fs, path);
}

FsResult<> sync_dir(FileSystem& fs, const Path& dir) { return fs.sync_dir(dir); }

std::optional<Path> holding_dir(const Path& path) {
  Path parent = path.parent_path();
  if (parent == path) return std::nullopt;  // the root (or nothing at all)
  return parent.empty() ? Path(".") : parent;
}

FsResult<> sync_holding_dir(FileSystem& fs, const Path& path) {
  std::optional<Path> dir = holding_dir(path);
  return dir ? fs.sync_dir(*dir) : FsResult<>();
}

FsResult<> checked_rename(FileSystem& fs, const Path& from, const Path& to) {
  auto moved = fs.rename(from, to);
  if (moved) return moved;
  auto source = fs.stat(from);
  auto target = fs.stat(to);
  bool made = source && source->kind == FileKind::Missing && target && target->kind != FileKind::Missing;
  return made ? FsResult<>() : moved;
}

namespace {

// Removes again, innermost first, the folders a creation made, unless it was
// kept: a folder that was made but never flushed into its parent would be
// taken as it is by the next creation, and hold what is written in it
// without ever surviving a power cut.
class UndoMade {
 public:
  UndoMade(FileSystem& fs, const std::vector<Path>& made) : fs_(fs), made_(made) {}
  UndoMade(const UndoMade&) = delete;
  UndoMade& operator=(const UndoMade&) = delete;
  ~UndoMade() {
    if (kept_) return;
    for (const Path& level : made_) (void)fs_.remove(level);
  }
  void keep() { kept_ = true; }

 private:
  FileSystem& fs_;
  const std::vector<Path>& made_;
  bool kept_ = false;
};

}  // namespace

FsResult<> create_dirs_durably(FileSystem& fs, const Path& dir) {
  // The missing levels, innermost first; all found before anything is made,
  // so that nothing made is left alone.
  std::vector<Path> made;
  for (Path p = dir; !p.empty(); p = p.parent_path()) {
    BX_ASSIGN_OR_RETURN(FileStat st, fs.stat(p));
    if (st.kind != FileKind::Missing || !holding_dir(p)) break;
    made.push_back(p);
  }
  UndoMade undo(fs, made);
  BX_TRY(fs.create_dirs(dir));
  for (const Path& level : made) BX_TRY(sync_holding_dir(fs, level));
  undo.keep();
  return {};
}

}  // namespace brindlex
