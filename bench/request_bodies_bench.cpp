// Heavy request bodies against the real executable: how long they keep other
// requests from the App lock, and the server's peak resident memory.
//
// Each iteration starts a fresh server (so its peak, VmHWM, belongs to that
// iteration), loads a two-block catalogue, places one block (or fills a
// 64 x 64 x 64 build), and then sends the bodies at once while a prober reads
// GET /api/document (a route under the App lock) in a loop. The manual time
// is from the first body sent to the last reply; the counters are the
// prober's slowest read (an upper bound on how long any one request held the
// App lock), the server's peak, the replies' statuses and their bytes.
//
// A/B: with BRINDLEX_BASE_SERVER naming another executable (for example the
// main branch's build), every benchmark also runs against it, as "/base";
// run with --benchmark_enable_random_interleaving=true and repetitions so that
// both see the same machine load.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kToken = "bench-token";

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path home;

  // Starts `exe` in a fresh home and waits for its port line.
  explicit Server(const std::string& exe) {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-bodies-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    home = pattern;
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
    std::vector<std::string> args = {exe, "--bind", "127.0.0.1:0", "--token", kToken};
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string seen;
    char buf[256];
    while (seen.find("BRINDLEX_PORT=") == std::string::npos ||
           seen.find('\n', seen.find("BRINDLEX_PORT=")) == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      seen.append(buf, static_cast<size_t>(n));
    }
    port = static_cast<uint16_t>(std::stoi(seen.substr(seen.find("BRINDLEX_PORT=") + 14)));
    ::close(out[0]);
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(home);
  }

  // The process's peak resident memory in MiB.
  double peak_mib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }

  // One request; the reply's status (0 when the connection failed), and its
  // size in `bytes`.
  int request(const char* method, const char* path, const std::string& body, size_t* bytes = nullptr) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return 0;
    }
    std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
        method, path, port, kToken, body.size());
    bool sent = send_all(fd, head) && send_all(fd, body);
    std::string reply;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (bytes) *bytes = reply.size();
    if (!sent && reply.empty()) return 0;
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  }

 private:
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

std::string zeros(size_t bytes) {
  std::string body = "[0";
  body.reserve(bytes);
  while (body.size() + 3 <= bytes) body += ",0";
  body += ']';
  return body;
}

// A place edit padded with [{"":{}}, ...] up to about `values` JSON values.
std::string padded_edit(size_t values) {
  std::string body = R"({"op":"place","x":2,"y":2,"z":2,"id":"minecraft:stone","pad":[)";
  for (size_t i = 0; i + 16 < values; i += 2) body += i ? R"(,{"":{}})" : R"({"":{}})";
  body += "]}";
  return body;
}

std::string place_batch(size_t calls) {
  std::string body = "[";
  for (size_t i = 0; i < calls; ++i) {
    body += fmt::format(
        R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"place_block","arguments":{{"x":{},"y":{},"z":{},"id":"minecraft:stone"}}}}}})",
        i ? "," : "", i, i % 16, (i / 16) % 16, i / 256);
  }
  return body + "]";
}

std::string read_region_batch(size_t calls) {
  std::string body = "[";
  for (size_t i = 0; i < calls; ++i) {
    body += fmt::format(
        R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"read_region","arguments":{{"box":[0,0,0,63,63,63]}}}}}})",
        i ? "," : "", i);
  }
  return body + "]";
}

const std::string& body_of(const std::string& kind) {
  static std::map<std::string, std::string> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  std::string body;
  if (kind == "zeros64") body = zeros(64u << 20);
  if (kind == "zeros24") body = zeros(24u << 20);
  if (kind == "limit") body = padded_edit(1048576);
  if (kind == "batch4096") body = place_batch(4096);
  if (kind == "regions200") body = read_region_batch(200);
  return made.emplace(kind, std::move(body)).first->second;
}

struct Case {
  const char* name;
  const char* kind;
  const char* path;
  int copies;       // bodies sent at once
  bool full_build;  // a 64 x 64 x 64 build full of blocks instead of one block
};

// Makes the build of a case; false when the server refused.
bool prepare_build(const Server& server, bool full) {
  if (!full)
    return server.request("POST", "/api/edit",
                          R"({"op":"place","x":1,"y":1,"z":1,"id":"minecraft:stone"})") == 200;
  return server.request("POST", "/api/document/new", R"({"x":64,"y":64,"z":64})") == 200 &&
         server.request(
             "POST", "/api/mix",
             R"({"box":[0,0,0,63,63,63],"entries":[{"id":"minecraft:stone","weight":1},{"id":"minecraft:dirt","weight":1}]})") ==
             200;
}

void run(benchmark::State& state, const std::string& exe, const Case& c) {
  const std::string& body = body_of(c.kind);
  const std::string registry =
      R"({"format":"brindlex-registry","format_version":1,"blocks":[{"id":"minecraft:stone"},{"id":"minecraft:dirt"}]})";
  double worst_ms = 0, peak = 0, reply_bytes = 0;
  std::map<int, int> statuses;
  for (auto _ : state) {
    Server server(exe);
    if (server.request("POST", "/api/registry", registry) != 200 || !prepare_build(server, c.full_build)) {
      state.SkipWithError("the server did not take the catalogue or the first edits");
      break;
    }
    std::atomic<bool> stop{false};
    double worst = 0;
    std::thread prober([&] {
      while (!stop.load()) {
        auto started = Clock::now();
        int status = server.request("GET", "/api/document", "");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (status == 200) worst = std::max(worst, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> got(static_cast<size_t>(c.copies));
    std::vector<size_t> bytes(got.size());
    auto started = Clock::now();
    std::vector<std::thread> senders;
    for (size_t i = 0; i < got.size(); ++i)
      senders.emplace_back([&, i] { got[i] = server.request("POST", c.path, body, &bytes[i]); });
    for (auto& t : senders) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    stop = true;
    prober.join();
    worst_ms = std::max(worst_ms, worst);
    peak = std::max(peak, server.peak_mib());
    for (int s : got) ++statuses[s];
    for (size_t b : bytes) reply_bytes = std::max(reply_bytes, double(b));
  }
  state.counters["worst_read_ms"] = worst_ms;
  state.counters["peak_MiB"] = peak;
  state.counters["reply_MiB"] = reply_bytes / 1048576.0;
  for (auto [status, n] : statuses) state.counters[fmt::format("http{}", status)] = n;
}

void register_all() {
  std::vector<std::pair<std::string, std::string>> servers = {
      {"this", std::string(BRINDLEX_BINARY_DIR) + "/brindlex-server"}};
  if (const char* base = std::getenv("BRINDLEX_BASE_SERVER")) servers.emplace_back("base", base);
  // Four 64 MiB bodies of [0,0,...]: only one fits the body budget at once.
  // Four 24 MiB ones: all four fit. Four place edits padded to the most values
  // a body may hold, in the costliest shape. Four batches of 4096 place_block
  // calls: ordinary heavy work, to see that reading bodies first costs it
  // nothing. One small batch of 200 reads of a full 64 x 64 x 64 region,
  // whose answers would come to about 650 MB.
  const Case cases[] = {{"BM_Zeros64MiB", "zeros64", "/api/edit", 4, false},
                        {"BM_Zeros24MiB", "zeros24", "/api/edit", 4, false},
                        {"BM_ValuesAtTheLimit", "limit", "/api/edit", 4, false},
                        {"BM_Batch4096Places", "batch4096", "/mcp", 4, false},
                        {"BM_Batch200RegionReads", "regions200", "/mcp", 1, true}};
  for (const Case& c : cases) {
    for (const auto& [label, exe] : servers) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", c.name, label).c_str(),
                                   [exe = exe, c](benchmark::State& state) { run(state, exe, c); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
}

const int kRegistered = (register_all(), 0);

}  // namespace
