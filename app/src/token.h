// The access token: made from the system's secure randomness, stored in
// "auth.json", shared between the App and the front end behind its own lock,
// and the session file "session.json" through which the stdio proxy finds the
// running server. Both files are private to their owner (mode 0600 from the
// moment they exist).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "platform/fs.h"

namespace brindlex {

// The current token, shared by the App and the front end so that a rotation
// applies to the next request without the App lock. The lock is a leaf: it is
// held only to copy or replace the text.
class TokenHolder {
 public:
  explicit TokenHolder(std::string token) : token_(std::move(token)) {}
  std::string get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard<std::mutex> guard(lock_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex lock_;
  std::string token_;  // guarded by lock_
};

// 64 lower-case hexadecimal digits from 32 secure random bytes; the error
// "system random" when the source fails.
Result<std::string> random_token();

// Writes {"token": token} to data_dir/"auth.json" on `fs`, creating the
// directory. Never throws: memory running out fails it as a full disk does.
Result<void> save_token(FileSystem& fs, const Path& data_dir, std::string_view token);
// The stored token with white space stripped from both ends. Nothing for a
// missing file, one that is not a plain file of this user's or that group or
// others may write, one too large to be ours, text that is not a JSON
// object, a "token" that is not text, or one that is empty once stripped.
// An error when the disk failed to say: the file may hold a good token, and
// must not be replaced as if there were none.
FsResult<std::optional<std::string>> load_saved_token(FileSystem& fs, const Path& data_dir);

// data_dir/"session.json", through which the stdio proxy finds the server.
Path session_path(const Path& data_dir);
// Writes {"port": port, "token": token} to session_path(data_dir) on `fs`;
// never throws, as save_token.
Result<void> save_session(FileSystem& fs, const Path& data_dir, uint16_t port, std::string_view token);

}  // namespace brindlex
