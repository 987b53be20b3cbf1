// Start-up and stdio-proxy figures of the real executable
// (build/<dir>/brindlex-server): time from spawning the server to its port
// line, without a saved build and with a saved build of 16777216 blocks, and
// the proxy's round trip for one MCP ping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app.h"

extern char** environ;

namespace brindlex {
namespace {

std::string exe() { return std::string(BRINDLEX_BINARY_DIR) + "/brindlex-server"; }

// mkdtemp replaces the trailing XXXXXX in place, so `pattern` becomes the name of the directory it
// created; with no home no benchmark can run, so failure aborts.
std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Owns a spawned process and the parent's ends of its pipes. Nothing is released on destruction;
// each benchmark calls stop itself.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int in = -1;   // its standard input (proxy only)
  // Bytes already read past the last returned line, kept for the next call.
  std::string buffered;

  // The next line of its standard output, without the line break.
  std::string line() {
    // A complete buffered line is returned before any new read; for example, if a read brings
    // "A\nB", this returns "A" and keeps "B" until its line break arrives.
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      // End of file or a read error gives an empty string, the same as an empty line; start_server
      // treats it as failure.
      if (n <= 0) return {};
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  // SIGKILL then waitpid, so the child is reaped; the fields are reset to -1, so a second call
  // does nothing.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    pid = -1;
    out = in = -1;
  }
};

// `args` is taken by value so the executable's path can be put in front as argv[0].
Child spawn(const std::filesystem::path& home, std::vector<std::string> args, bool with_stdin) {
  int out[2], in[2] = {-1, -1};
  if (::pipe(out) != 0) std::abort();
  // `in` stays {-1, -1} when the child gets no input pipe, so stop skips it.
  if (with_stdin && ::pipe(in) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes to /dev/null so nothing but standard output reaches the pipe read by
  // line().
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // A private HOME and XDG_DATA_HOME keep each child's data folder inside the temporary home; this
  // pair is the child's whole environment.
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe();
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  child.out = out[0];
  if (with_stdin) {
    ::close(in[0]);
    child.in = in[1];
  }
  return child;
}

// Starts the server in `home` and returns once it printed its port.
Child start_server(const std::filesystem::path& home, uint16_t* port = nullptr) {
  // Port 0 lets the system pick a free port, which the server reports on its BRINDLEX_PORT= line.
  Child c = spawn(home, {"--bind", "127.0.0.1:0", "--token", "bench-token"}, false);
  for (;;) {
    std::string l = c.line();
    if (l.empty()) std::abort();
    if (l.rfind("BRINDLEX_PORT=", 0) == 0) {
      // 14 is the length of "BRINDLEX_PORT=", so stoi parses the digits after it.
      if (port) *port = static_cast<uint16_t>(std::stoi(l.substr(14)));
      return c;
    }
  }
}

// Only the span from spawning to the port line is timed; making and removing the home are paused.
void BM_StartupEmpty(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = make_home();
    state.ResumeTiming();
    Child c = start_server(home);
    state.PauseTiming();
    c.stop();
    std::filesystem::remove_all(home);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A data folder whose autosave holds a 256 x 256 x 256 build of 16777216
// blocks, made once through the App's own saving road.
const std::filesystem::path& saved_home() {
  // Built on the first call only; later calls and the atexit handler get the same directory.
  static std::filesystem::path home = [] {
    auto dir = make_home();
    App app("bench-token");
    // Put under the data folder that spawn hands the server through XDG_DATA_HOME.
    app.data_dir = dir / "data" / "brindlex";
    Registry registry;
    registry.source = "bench";
    registry.blocks["minecraft:stone"] = BlockDef{"minecraft:stone", {}, {}};
    registry.blocks["minecraft:dirt"] = BlockDef{"minecraft:dirt", {}, {}};
    app.registry = registry;
    app.document = Document(Pos{256, 256, 256});
    if (!app.open_autosave()) std::abort();
    AppRef shared = share_app(std::move(app));
    uint64_t epoch = 0, sequence = 0;
    SaveGate gate;
    {
      std::lock_guard<std::mutex> lock(shared->lock);
      App& a = shared->app;
      // 64 fills of four layers each cover y 0 to 255; y % 8 is 0 on every other fill, so slabs
      // alternate dirt, stone, dirt..., 32 of each.
      for (int y = 0; y < 256; y += 4) {
        JsonValue args = {{"box", {0, y, 0, 255, y + 3, 255}},
                          {"id", y % 8 ? "minecraft:stone" : "minecraft:dirt"}};
        if (!a.apply_edit("fill", args)) std::abort();
      }
      // The sequence and epoch are read under the same lock as the autosave, so the wait below
      // targets exactly this save.
      a.autosave();
      sequence = *a.publish_sequence;
      epoch = a.epoch;
      gate = a.save_gate();
    }
    if (gate.wait_durable(epoch, sequence, std::chrono::minutes(5)) != Durability::Durable) std::abort();
    // The saver signal is copied before the app reference is dropped, so the wait below still has
    // it.
    std::shared_ptr<SaverSignal> signal = shared->app.saver;
    shared.reset();
    wait_saver_stopped(*signal, std::chrono::seconds(30));
    std::atexit([] { std::filesystem::remove_all(saved_home()); });
    return dir;
  }();
  return home;
}

// The saved home is reused by every iteration; only the time to the port line is measured.
void BM_StartupSaved16M(benchmark::State& state) {
  const auto& home = saved_home();
  for (auto _ : state) {
    Child c = start_server(home);
    state.PauseTiming();
    c.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupSaved16M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProxyPingRoundTrip(benchmark::State& state) {
  auto home = make_home();
  Child server = start_server(home);
  Child proxy = spawn(home, {"--mcp-stdio"}, true);
  // The request ends with a line break, and the reply is read back as one line.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  for (auto _ : state) {
    if (::write(proxy.in, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) std::abort();
    std::string reply = proxy.line();
    // A reply without a result ends the run and reports the reply text.
    if (reply.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("proxy answered: " + reply).c_str());
      break;
    }
  }
  // The proxy is stopped before the server it talks to.
  proxy.stop();
  server.stop();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ProxyPingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brindlex
