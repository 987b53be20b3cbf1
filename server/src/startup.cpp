#include "startup.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "dirs.h"
#include "gate.h"
#include "http.h"
#include "platform/text.h"
#include "proxy.h"
#include "token.h"

namespace brindlex {

namespace {

// Binds and listens on 127.0.0.1 at `port` (0: the system chooses); returns
// the port really bound.
NetResult<Listener> listen_on(uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errno_error(errno);
  // A quick restart must get its port back even while connections of the
  // previous run linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno_error(errno);
  if (::listen(socket.fd(), SOMAXCONN) != 0) return errno_error(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error(errno);
  return Listener{std::move(socket), ntohs(addr.sin_port)};
}

void print_error(std::string_view text) { fmt::print(stderr, "brindlex: {}\n", text); }

// Why a second server on the same data folder stops, with the port of the
// one that holds it when its session file says it.
std::string folder_in_use(FileSystem& fs, const Path& dir) {
  std::string port;
  if (auto session = load_proxy_session(fs, dir))
    port = fmt::format(" (listening on port {})", session->port);
  return fmt::format(
      "another Brindlex server is already using the data folder {}{}; use that one, or close it before "
      "starting this one",
      dir.string(), port);
}

}  // namespace

std::unique_ptr<CLI::App> Args::command() {
  auto app = std::make_unique<CLI::App>("Brindlex document server", "brindlex-server");
  app->add_flag("--mcp-stdio", mcp_stdio, "Run the stdio MCP proxy against the already open app");
  app->add_option("--bind", bind,
                  "Listen on 127.0.0.1 at the port of this address (the part before the last \":\" is "
                  "ignored); when it is taken, the first free one of the 31 above it, printed as "
                  "BRINDLEX_PORT_MOVED")
      ->type_name("BIND")
      ->capture_default_str();
  app->add_option("--token", token,
                  "Use this token and store it. Without this flag the saved token is reused")
      ->type_name("TOKEN");
  app->footer(fmt::format(
      "Data folder: {} ($XDG_DATA_HOME/brindlex, else ~/.local/share/brindlex). It holds the access token "
      "(auth.json), the session file that --mcp-stdio reads (session.json), the jars and registry you "
      "loaded, and the autosave of the open build.\n"
      "XDG_DATA_HOME: moves the data folder; an MCP client that starts --mcp-stdio must pass the "
      "server's.\n"
      "BRINDLEX_TOKEN: with --mcp-stdio, refuse a server whose token differs.",
      data_dir().string()));
  return app;
}

std::optional<std::string> token_problem(std::string_view token) {
  // An empty token would let any request without "Bearer " through; one
  // that cannot be presented intact would lock every client out.
  if (token.empty()) return "the token must not be empty";
  if (token.size() > kMaxTokenBytes) return fmt::format("the token must be at most {} bytes", kMaxTokenBytes);
  if (trim_ws(token).size() != token.size()) return "the token must not begin or end with white space";
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "the token must not hold control characters";
  }
  return std::nullopt;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  auto command = args.command();
  try {
    command->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser prints the help, or the error with a usage line; its own
    // exit codes are not this program's.
    int code = command->exit(e);
    return code == 0 ? 0 : 2;
  }
  if (!args.mcp_stdio && args.token) {
    if (auto problem = token_problem(*args.token)) {
      print_error(*problem);
      return 2;
    }
  }
  return args;
}

uint16_t port_from_bind(std::string_view bind) {
  size_t colon = bind.rfind(':');
  std::string_view text = colon == std::string_view::npos ? bind : bind.substr(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultPort;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
  return port;
}

NetResult<Listener> listen_ephemeral() { return listen_on(0); }

NetResult<Listener> bind_loopback(uint16_t requested) {
  if (requested == 0) return listen_ephemeral();
  uint32_t last = std::min<uint32_t>(uint32_t{requested} + kPortSearch, 65535);
  for (uint32_t port = requested; port <= last; ++port) {
    auto bound = listen_on(static_cast<uint16_t>(port));
    if (bound) return bound;
  }
  return NetError{NetKind::Other, fmt::format("no free port from {} through {}", requested, last),
                  EADDRINUSE};
}

NetResult<Listener> bind_and_prepare(App& app, uint16_t requested) {
  BX_ASSIGN_OR_RETURN(Listener listener, bind_loopback(requested));
  app.port = listener.port;
  // The proxy finds the server through this file as soon as it listens; a
  // failure leaves the server running without it.
  (void)app.persist_session();
  return listener;
}

int run_server(const Args& args) {
  Path dir = data_dir();
  FileSystem& fs = posix_fs();
  // The folder is claimed before anything in it is read or written: a second
  // server on it must leave the first one's files (token, session, library,
  // autosave) alone. A claim that fails for any other reason (a link planted
  // at the lock, a folder that cannot be made) stops the start as well: a
  // folder this server does not hold is one that another could use with it.
  auto claim = claim_data_dir(fs, dir);
  if (!claim) {
    print_error(claim.error().code() == FsCode::Busy
                    ? folder_in_use(fs, dir)
                    : fmt::format("cannot claim the data folder {}: {}", dir.string(), claim.error().text()));
    return 1;
  }
  // Held, the claim is the App's; start_up settles the token, then loads the
  // library and restores the last build.
  App app((std::string()));
  app.data_dir = dir;
  app.data_lock = std::move(*claim);
  if (auto started = app.start_up(fs, args.token); !started) {
    print_error(started.error().display());
    return 1;
  }
  // What the start found: the warning the editor shows, then each notice of
  // the restore it does not hold whole (the warning gives the first one and
  // how many there are), so every copy set aside is named in the log too.
  if (app.warning) print_error(*app.warning);
  for (const std::string& notice : app.start_notices) {
    if (!app.warning || app.warning->find(notice) == std::string::npos) print_error(notice);
  }

  uint16_t requested = port_from_bind(args.bind);
  auto bound = bind_and_prepare(app, requested);
  if (!bound) {
    print_error(bound.error().text);
    return 1;
  }
  // A port the system chose when asked for any is not a move.
  if (requested != 0 && bound->port != requested) {
    app.note_port_move(requested, bound->port);
    fmt::print(stdout, "BRINDLEX_PORT_MOVED={}\n", bound->port);
  }
  fmt::print(stdout, "BRINDLEX_PORT={}\n", bound->port);
  std::fflush(stdout);
  fmt::print(stderr, "Brindlex listening on http://127.0.0.1:{}\n", bound->port);
  serve_listener(std::move(app), std::move(bound->socket), bound->port);
}

int server_main(int argc, const char* const* argv) {
  // A client that goes away mid-reply must be an error value, never a signal
  // that ends the process; the proxy's writes to a closed pipe likewise.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);
  if (args.mcp_stdio) return run_proxy();
  return run_server(args);
}

}  // namespace brindlex
