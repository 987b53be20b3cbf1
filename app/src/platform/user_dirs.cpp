/*
 * Resolves the user's home, data and documents folders: an absolute environment variable wins,
 * else a path under the home directory, which itself comes from $HOME or the account database.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brindlex {
namespace {

std::optional<Path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as absent, so the caller tries its next source.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return Path(value);
}

}  // namespace

std::optional<Path> user_home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 (or 0) when it has no size to report; 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A failed lookup, no entry for the uid, or a missing or relative home directory all give
  // nullopt.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return Path(found->pw_dir);
}

std::optional<Path> user_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = user_home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<Path> user_documents_dir() {
  if (auto dir = absolute_env("XDG_DOCUMENTS_DIR")) return dir;
  if (auto home = user_home_dir()) return *home / "Documents";
  return std::nullopt;
}

}  // namespace brindlex
