/*
 * Runs the stdio side of the MCP proxy. LineReader splits standard input into lines, and each
 * non-blank line is posted to the loopback server through a ProxyPost closure. answer_for then
 * turns the reply or failure into at most one output line. run_proxy loads the session file's port
 * and bearer token and checks them against an environment token when one is set. It then hands
 * control to proxy_lines until input ends. Each error line is built by rpc_error with the id that
 * request_id found, so a failed line is still answered under the client's id.
 */
#include "proxy.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dirs.h"
#include "mcp.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "token.h"

namespace brindlex {

namespace {

bool blank(std::string_view line) { return trim_ws(line).empty(); }

// A body is JSON-RPC when it is an array or an object with "jsonrpc".
bool is_json_rpc(const JsonValue& value) {
  // A bare number, string or object without "jsonrpc" fails this test, and answer_for then reports
  // it as an error.
  return value.is_array() || (value.is_object() && value.contains("jsonrpc"));
}

Expected<void, ProxyError> write_line(int out, const std::string& text) { return write_fd(out, text + "\n"); }

// The answer line for one reply, or nothing to write.
std::optional<std::string> answer_for(const Expected<ProxyReply, ProxyError>& sent, const JsonValue& id) {
  // The order matters: a transport failure comes first, then 202 and body_error, then parsing.
  // Example: a non-JSON body with status 500 gives "returned HTTP 500", while the same body with
  // 200 gives the not-JSON-RPC message.
  if (!sent) return rpc_error(id, fmt::format("Brindlex is not running ({})", sent.error().text));
  const ProxyReply& reply = *sent;
  if (reply.status == 202) return std::nullopt;
  if (reply.body_error) return rpc_error(id, *reply.body_error);
  const std::string& body = reply.body;
  if (blank(body)) return std::nullopt;
  auto parsed = read_json_body(body);
  if (!parsed || !is_json_rpc(*parsed)) {
    if (reply.status >= 200 && reply.status <= 299) {
      return rpc_error(id, "Brindlex returned a response that is not JSON-RPC");
    }
    return rpc_error(id, fmt::format("Brindlex returned HTTP {}", reply.status));
  }
  JsonValue value = std::move(*parsed);
  // A reply object lacking "id" gets the request's id; an array passes through unchanged.
  if (value.is_object() && !value.contains("id")) value["id"] = id;
  return json_text(std::move(value));
}

}  // namespace

std::optional<ProxySession> read_proxy_session(std::string_view text) {
  auto parsed = read_json_body(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonValue* port = json_member(*parsed, "port");
  const JsonValue* token = json_member(*parsed, "token");
  // A negative or fractional port fails is_number_unsigned, and the session then counts as absent.
  if (!port || !port->is_number_unsigned() || !token || !token->is_string()) return std::nullopt;
  // The server writes a 16-bit port; a larger number keeps its low 16 bits.
  return ProxySession{static_cast<uint16_t>(port->get<uint64_t>() & 0xffff), token->get<std::string>()};
}

std::optional<ProxySession> load_proxy_session(FileSystem& fs, const Path& data_dir) {
  auto text = fs.read_file(session_path(data_dir), kMaxSessionFile);
  // A read failure of any kind counts as no session.
  if (!text) return std::nullopt;
  return read_proxy_session(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

JsonValue request_id(std::string_view line) {
  auto parsed = read_json_body(line);
  // Text that is not JSON, or an object without "id", gives null, which rpc_error writes as a null
  // id.
  if (!parsed) return nullptr;
  if (parsed->is_object()) {
    if (const JsonValue* id = json_member(*parsed, "id")) return *id;
    return nullptr;
  }
  if (parsed->is_array()) {
    for (const JsonValue& element : *parsed) {
      // Non-object batch elements are skipped, so [1, {"id":7}] yields 7.
      if (!element.is_object()) continue;
      if (const JsonValue* id = json_member(element, "id")) return *id;
    }
  }
  return nullptr;
}

std::string rpc_error(const JsonValue& id, std::string_view message) {
  return mcp::rpc_error(id, kProxyErrorCode, message);
}

std::string stdio_failure(std::string_view message) { return rpc_error(nullptr, message); }

Expected<std::optional<std::string>, ProxyError> LineReader::next(bool* oversized) {
  if (oversized) *oversized = false;
  std::string line;
  // Bytes read past a newline stay in buf_ between calls, and the next call starts from pos_. Any
  // is set once a byte is seen, so text after the last newline still counts as a line, while input
  // ending right after a newline ends with nothing.
  bool any = false;
  bool too_long = false;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return ProxyError{std::strerror(errno)};
      }
      if (got == 0) {
        eof_ = true;
        break;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(got);
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    // Once a line is too long, the rest is still consumed up to its newline but not stored, so the
    // next call begins at the next line; shrink_to_fit releases what was already held.
    if (!too_long) {
      if (line.size() + take > kMaxProxyLine) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    pos_ += take;
    if (nl) {
      ++pos_;
      break;
    }
  }
  if (!any) return std::optional<std::string>();
  if (too_long) {
    if (oversized) *oversized = true;
    return std::optional<std::string>(std::string());
  }
  // Only one trailing CR is dropped, so CRLF and LF input give the same line; invalid UTF-8
  // returns an error, which ends proxy_lines.
  if (line.ends_with('\r')) line.pop_back();
  if (!is_valid_utf8(line)) return ProxyError{"standard input is not valid UTF-8"};
  return std::optional<std::string>(std::move(line));
}

Expected<void, ProxyError> write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return ProxyError{std::strerror(errno)};
    }
    // A short write advances text and loops; EINTR retries with no bytes lost.
    text.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

Expected<void, ProxyError> proxy_lines(const ProxyPost& post, LineReader& in, int out) {
  // Each post waits for its reply before the next line is read, so answers come out in input
  // order.
  for (;;) {
    bool oversized = false;
    auto line = in.next(&oversized);
    if (!line) return line.error();
    if (!line->has_value()) return {};
    if (oversized) {
      // The server refuses a body this large; answer as it would, without
      // holding the line.
      if (auto w = write_line(out, rpc_error(nullptr, "Brindlex returned HTTP 413")); !w) return w.error();
      continue;
    }
    const std::string& text = **line;
    if (blank(text)) continue;
    // The id is taken before posting so that even a transport failure is answered under it.
    JsonValue id = request_id(text);
    if (auto answer = answer_for(post(text), id)) {
      if (auto w = write_line(out, *answer); !w) return w.error();
    }
  }
}

Expected<void, ProxyError> stdio_mismatch(LineReader& in, int out, std::string_view message) {
  // Input is read to its end, so each request gets its own error line; when none came, one null-id
  // line still carries the message.
  bool answered = false;
  for (;;) {
    bool oversized = false;
    auto line = in.next(&oversized);
    if (!line) return line.error();
    if (!line->has_value()) break;
    if (!oversized && blank(**line)) continue;
    auto w = write_line(out, rpc_error(oversized ? JsonValue(nullptr) : request_id(**line), message));
    if (!w) return w.error();
    answered = true;
  }
  if (!answered) {
    if (auto w = write_line(out, stdio_failure(message)); !w) return w.error();
  }
  return {};
}

}  // namespace brindlex

namespace brindlex {

namespace {

constexpr std::chrono::milliseconds kProxyConnect{2000};
constexpr std::chrono::milliseconds kProxyExchange{30000};

// Posts lines to the server's MCP endpoint on loopback with the token.
ProxyPost loopback_post(uint16_t port, const std::string& token) {
  HttpClientOptions options;
  options.connect_timeout = kProxyConnect;
  options.head_timeout = kProxyExchange;
  options.body_timeout = kProxyExchange;
  // The exchange limit serves for the head, the body and the total alike.
  options.total_timeout = kProxyExchange;
  // The bearer token must never reach a proxy named by the environment.
  options.proxy_from_environment = false;
  auto made = HttpClient::make(options);
  // If these options are refused, default options are tried; if that fails too, client stays null
  // and every post reports it.
  if (!made) made = HttpClient::make();
  auto client = made ? std::make_shared<HttpClient>(std::move(*made)) : nullptr;
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  // An empty Expect: a large body goes at once, without waiting for a
  // "100 Continue" that this server never sends.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"Expect", ""}};
  // The closure holds the client by shared_ptr, so copies of the ProxyPost share one client.
  return [client, url, headers](std::string_view line) -> Expected<ProxyReply, ProxyError> {
    if (!client) return ProxyError{"the HTTP client could not be made"};
    auto sent = client->post(url, headers, line);
    if (!sent) {
      // A failure while reading the body becomes a 200 reply with body_error, so answer_for
      // reports the client's own text rather than saying the server is not running.
      if (sent.error().stage == HttpStage::Body) {
        ProxyReply reply;
        reply.status = 200;
        reply.body_error = sent.error().text;
        return reply;
      }
      return ProxyError{sent.error().text};
    }
    ProxyReply reply;
    reply.status = sent->status;
    // A body that is not UTF-8 becomes body_error, so no invalid text reaches the output.
    if (is_valid_utf8(sent->body)) {
      reply.body = std::move(sent->body);
    } else {
      reply.body_error = "the reply is not valid UTF-8";
    }
    return reply;
  };
}

}  // namespace

int run_proxy() {
  constexpr int kIn = 0;
  constexpr int kOut = 1;
  constexpr int kErr = 2;
  Path dir = data_dir();
  std::optional<ProxySession> session = load_proxy_session(posix_fs(), dir);
  if (!session) {
    (void)write_fd(kOut, stdio_failure(kNotRunning) + "\n");
    // An MCP client often shows only that the connection closed, and may
    // start the proxy without the user's XDG_DATA_HOME: say where it looked.
    (void)write_fd(kErr,
                   fmt::format("brindlex --mcp-stdio: no running Brindlex server found: {} is missing or "
                               "holds no session. Start the app, or give this proxy the app's "
                               "XDG_DATA_HOME and HOME.\n",
                               session_path(dir).string()));
    return 1;
  }
  LineReader reader(kIn);
  const char* expected = std::getenv("BRINDLEX_TOKEN");
  // The check runs only when the variable is set and is UTF-8; a mismatch answers every request
  // with the mismatch message and exits with 1 without contacting the server.
  if (expected && is_valid_utf8(expected) && session->token != expected) {
    (void)stdio_mismatch(reader, kOut, kTokenMismatch);
    return 1;
  }
  auto done = proxy_lines(loopback_post(session->port, session->token), reader, kOut);
  // The failure line goes to standard output with its result ignored, since the output may be what
  // failed.
  if (!done) {
    (void)write_fd(kOut, stdio_failure(done.error().text) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace brindlex
