// The executable's entry: the command line, the choice between the server
// and the stdio proxy, and the server's start-up in its fixed order (token,
// App, persistence and restore, bind, session file, port lines, accept loop).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app.h"
#include "net.h"

namespace CLI {
class App;
}

namespace brindlex {

inline constexpr uint16_t kDefaultPort = 43124;
inline constexpr uint16_t kPortSearch = 31;  // ports tried above the requested one

struct Args {
  bool mcp_stdio = false;
  std::string bind = "127.0.0.1:43124";  // only its port is used
  std::optional<std::string> token;

  // The command-line definition, writing into this Args.
  std::unique_ptr<CLI::App> command();
};

// The parsed command line, or the status to end with: 0 after --help, 2 for
// a malformed command line or an unusable token (the message is printed).
std::variant<Args, int> parse_args(int argc, const char* const* argv);

// Why a token given on the command line cannot be used, if it cannot.
std::optional<std::string> token_problem(std::string_view token);

// The port of a --bind value: the text after its last ":" as a decimal
// number ("+" allowed); 43124 when that is not a port.
uint16_t port_from_bind(std::string_view bind);

struct Listener {
  Socket socket;
  uint16_t port = 0;
};

// A socket listening on 127.0.0.1 on a port the system chose.
NetResult<Listener> listen_ephemeral();
// The requested port or the first free one of the next 31 (never past
// 65535); port 0 lets the system choose.
NetResult<Listener> bind_loopback(uint16_t requested);
// bind_loopback, then records the port in the App and the session file.
NetResult<Listener> bind_and_prepare(App& app, uint16_t requested);

// Server mode; returns only when start-up fails (the status to end with).
int run_server(const Args& args);

// The whole program: both modes. Ignores SIGPIPE first.
int server_main(int argc, const char* const* argv);

}  // namespace brindlex
