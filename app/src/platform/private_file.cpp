#include "platform/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brindlex {
namespace {

CoreError errno_error(std::string_view op, const Path& path, int err) {
  return CoreError::io(
      fmt::format("{} {}: {}", op, path.string(), std::error_code(err, std::generic_category()).message()));
}

// The file layer creates new files readable by everyone (before the umask);
// this one makes the temporary file itself, private from the first byte, and
// leaves the rest to the file layer, which truncates and writes the existing
// file without touching its mode.
class PrivateFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  Result<void> write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) override {
    // A temporary file left by an earlier run may have any owner or mode, or
    // be a link: start from nothing.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove", path, errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error("cannot create", path, errno);
    ::close(fd);
    return ForwardingFs::write_file(path, bytes, flush);
  }
};

}  // namespace

Result<void> write_private_file(const Path& path, std::span<const uint8_t> bytes) {
  PrivateFs fs(posix_fs());
  return atomic_write(fs, path, bytes);
}

}  // namespace brindlex
