// The stdio proxy (`--mcp-stdio`): lets an assistant that speaks MCP over
// standard input and output use the server that is already running. It finds
// the server through the session file, posts every input line unchanged to
// its MCP endpoint with the access token, and writes each answer as one line.
// Whatever goes wrong with one line becomes a JSON-RPC error line for that
// line's id, so the assistant always gets a well-formed answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_io.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace brindlex {

inline constexpr std::string_view kNotRunning = "Brindlex is not running. Open the app, then connect again.";
inline constexpr std::string_view kTokenMismatch =
    "BRINDLEX_TOKEN does not match the app. Generate a new token in settings and update the client.";
// The code of every error line the proxy writes.
inline constexpr int32_t kProxyErrorCode = -32000;
// Input lines longer than this cannot be a request the server accepts; they
// are answered without being held in memory.
inline constexpr size_t kMaxProxyLine = 67108864;
// The session file is a port and a token; anything larger is not one.
inline constexpr uint64_t kMaxSessionFile = 1 << 20;

// A failure of the proxy's own input, output or HTTP client, by its text.
struct ProxyError {
  std::string text;
};

// What the server answered to one posted line.
struct ProxyReply {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the client's error text when the body could not be read
};
// Posts one line to the server's MCP endpoint; the client's error text when
// nothing (or no reply head) came back.
using ProxyPost = std::function<Expected<ProxyReply, ProxyError>(std::string_view line)>;

// The session file's port and token.
struct ProxySession {
  uint16_t port = 0;
  std::string token;
};
// Reads "session.json" as the running server wrote it; nothing when it is
// missing, unreadable, not JSON or lacks a whole-number "port" or a text "token".
std::optional<ProxySession> read_proxy_session(std::string_view text);
// read_proxy_session of the session file in the data folder (session_path)
// on `fs`.
std::optional<ProxySession> load_proxy_session(FileSystem& fs, const Path& data_dir);

// The line's JSON-RPC id: its own "id", or that of the first element of a
// batch that has one; else null.
JsonValue request_id(std::string_view line);
// {"error":{"code":-32000,"message":...},"id":...,"jsonrpc":"2.0"} without a
// line break.
std::string rpc_error(const JsonValue& id, std::string_view message);
std::string stdio_failure(std::string_view message);

// Reads lines from a descriptor through an 8192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line ending; nothing at the end of input. An
  // error for a failed read or input that is not UTF-8. A line longer than
  // kMaxProxyLine is read to its end and returned empty with `oversized` set.
  Expected<std::optional<std::string>, ProxyError> next(bool* oversized = nullptr);

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Writes all of `text` to a descriptor; the error text on failure.
Expected<void, ProxyError> write_fd(int fd, std::string_view text);

// Forwards every line of `in` through `post` and writes the answers to `out`;
// an input or output failure ends it with that error's text.
Expected<void, ProxyError> proxy_lines(const ProxyPost& post, LineReader& in, int out);
// Answers every non-blank line with an error line carrying `message`; one line
// for null when there was none.
Expected<void, ProxyError> stdio_mismatch(LineReader& in, int out, std::string_view message);

// The proxy mode of the executable; returns the exit status.
int run_proxy();

}  // namespace brindlex
