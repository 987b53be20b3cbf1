/*
 * Checks the startup helpers: how a port is read from a bind string, which argument lists parse
 * into Args or end with an exit status, what the help text names, and how binding the loopback
 * address moves on to a higher port when one is taken. The port tests bind real loopback sockets
 * and skip rather than fail when other programs hold the ports they need. The help test changes
 * XDG_DATA_HOME only while the help text is built, then restores it.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace brindlex {
namespace {

TEST(StartupTest, PortFromBind) {
  struct Case {
    std::string bind;
    uint16_t port;
  };
  // Only the text after the last colon counts, as "a:b:9" gives 9; a leading plus is accepted,
  // while a missing, signed-negative, non-numeric or above-65535 port gives 43124.
  const Case cases[] = {{"0.0.0.0:8080", 8080}, {"8080", 8080},        {"localhost:", 43124},
                        {"host:+80", 80},       {"host:-1", 43124},    {"host:70000", 43124},
                        {"host:0", 0},          {"a:b:9", 9},          {"host:+", 43124},
                        {"host:12x", 43124},    {"[::1]:65535", 65535}};
  for (const Case& c : cases) EXPECT_EQ(port_from_bind(c.bind), c.port) << c.bind;
}

TEST(StartupTest, CommandLineStatuses) {
  struct Case {
    std::vector<const char*> argv;
    int status;  // -1: parsed
  };
  // 129 characters is one more than the 128 that token_problem accepts below.
  const std::string long_token(129, 't');
  const Case cases[] = {
      {{"brindlex-server"}, -1},
      {{"brindlex-server", "--mcp-stdio"}, -1},
      {{"brindlex-server", "--bind", "9", "--token", "abc"}, -1},
      {{"brindlex-server", "--help"}, 0},
      {{"brindlex-server", "--bogus"}, 2},
      {{"brindlex-server", "--bind"}, 2},
      {{"brindlex-server", "positional"}, 2},
      {{"brindlex-server", "--token", ""}, 2},
      {{"brindlex-server", "--token", long_token.c_str()}, 2},
      {{"brindlex-server", "--token", " padded"}, 2},
  };
  for (const Case& c : cases) {
    auto parsed = parse_args(static_cast<int>(c.argv.size()), c.argv.data());
    if (c.status < 0) {
      EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << c.argv.back();
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.argv.back();
      EXPECT_EQ(std::get<int>(parsed), c.status) << c.argv.back();
    }
  }
  // With only the program name, the defaults apply: loopback on 43124, no stdio mode and no token.
  auto args = std::get<Args>(parse_args(1, std::vector<const char*>{"brindlex-server"}.data()));
  EXPECT_EQ(args.bind, "127.0.0.1:43124");
  EXPECT_FALSE(args.mcp_stdio);
  EXPECT_FALSE(args.token);
  EXPECT_FALSE(token_problem(std::string(128, 'a')));
}

TEST(StartupTest, HelpNamesTheDataFolderAndTheEnvironment) {
  // The old value is kept so the variable is put back as found, even when it was unset, and later
  // tests see the real environment.
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string before = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/srv/elsewhere", 1);
  Args args;
  std::string help = args.command()->help();
  if (saved) {
    ::setenv("XDG_DATA_HOME", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  for (const char* named : {"--bind BIND", "Listen on 127.0.0.1", "127.0.0.1:43124", "BRINDLEX_PORT_MOVED",
                            "--token TOKEN", "--mcp-stdio", "Data folder: /srv/elsewhere/brindlex",
                            "XDG_DATA_HOME", "BRINDLEX_TOKEN", "auth.json", "session.json"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named << " is not in:\n" << help;
  }
}

TEST(StartupTest, BindFallsBackToTheNextFreePort) {
  auto first = bind_loopback(0);
  ASSERT_TRUE(first);
  uint16_t taken = first->port;
  // Leaves room above the taken port so the search is not cut short by the end of the range.
  if (taken > 65535 - 40) GTEST_SKIP() << "the system chose a port at the top of the range";
  auto next = bind_loopback(taken);
  ASSERT_TRUE(next);
  EXPECT_GT(next->port, taken);
  // The fallback search stays within 31 ports above the one asked for.
  EXPECT_LE(next->port, taken + 31);
}

TEST(StartupTest, NoFreePortNamesTheRange) {
  // Occupy 65530..65535 where possible; only those six are tried.
  std::vector<Listener> held;
  // Starting at 65530, the search can only reach 65535, so holding all six leaves it no free port.
  for (uint32_t p = 65530; p <= 65535; ++p) {
    auto l = bind_loopback(static_cast<uint16_t>(p));
    if (!l || l->port != p) GTEST_SKIP() << "port " << p << " is in use by something else";
    held.push_back(std::move(*l));
  }
  auto none = bind_loopback(65530);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no free port from 65530 through 65535");
}

}  // namespace
}  // namespace brindlex
