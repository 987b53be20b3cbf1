#include "platform/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brindlex {
namespace {

CoreError errno_error(std::string_view op, const Path& path, int err) {
  return CoreError::io(
      fmt::format("{} {}: {}", op, path.string(), std::error_code(err, std::generic_category()).message()));
}

}  // namespace

// The file layer creates new files readable by everyone (before the umask).
// So the temporary file is made here first, private from its first byte; the
// atomic replace then truncates and writes that existing file, which keeps
// its mode, and renames it into place.
Result<void> write_private_file(const Path& path, std::span<const uint8_t> bytes) {
  // The folder is made here for the temporary file; a failure shows below.
  if (path.has_parent_path()) (void)posix_fs().create_dirs(path.parent_path());
  Path tmp = temp_path_for(path);
  // A temporary file left by an earlier run may have any mode, or be a link:
  // start from nothing.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("cannot create", tmp, errno);
  ::close(fd);
  auto written = atomic_write(posix_fs(), path, bytes);
  if (!written) return CoreError(written.error());
  return {};
}

}  // namespace brindlex
