// A local HTTP(S) server for the client and download tests: a small Python
// program on a free loopback port, serving what a routes file says. Nothing
// here reaches outside this machine.
//
// routes.json maps a request path to {"status", "headers", "file" or "body",
// "delay" (seconds before the head), "length" (a Content-Length to declare),
// "echo" (answer a POST with its body and headers as JSON)}; it is read
// again for every request, so a test changes answers by rewriting it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_fixture.h"

extern char** environ;

namespace brindlex::test {

inline constexpr const char* kServerScript = R"PY(
import http.server, json, os, ssl, sys, time

root = sys.argv[1]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        with open(os.path.join(root, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        length = int(self.headers.get("Content-Length") or 0)
        posted = self.rfile.read(length) if length else b""
        if route is None:
            route = {"status": 404, "body": "missing"}
        time.sleep(route.get("delay", 0))
        if route.get("echo"):
            body = json.dumps({"body": posted.decode("utf-8", "replace"),
                               "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
        elif "file" in route:
            with open(os.path.join(root, route["file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v.replace("{port}", str(self.server.server_port)))
        self.send_header("Content-Length", str(route.get("length", len(body))))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    do_GET = answer
    do_POST = answer

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
)PY";

class TestHttpServer {
 public:
  // With tls, a self-signed certificate for 127.0.0.1 is made first; its
  // file is ca_file().
  explicit TestHttpServer(bool tls) {
    Path dir = tmp_.path();
    write_text(dir / "server.py", kServerScript);
    write_text(dir / "routes.json", "{}");
    std::vector<std::string> args = {"python3", (dir / "server.py").string(), dir.string()};
    if (tls) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
      args.push_back((dir / "cert.pem").string());
      args.push_back((dir / "key.pem").string());
    }
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    EXPECT_EQ(rc, 0) << "python3 could not be started";
    FILE* in = ::fdopen(out[0], "r");
    if (rc != 0 || in == nullptr || std::fscanf(in, "%d", &port_) != 1) port_ = 0;
    if (in != nullptr) std::fclose(in);
    EXPECT_NE(port_, 0) << "the test server did not start";
  }
  ~TestHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  const Path& dir() const { return tmp_.path(); }
  std::string ca_file() const { return (tmp_.path() / "cert.pem").string(); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void routes(const std::string& json) { write_text(tmp_.path() / "routes.json", json); }
  void file(const std::string& name, const std::string& bytes) { write_text(tmp_.path() / name, bytes); }

 private:
  TempDir tmp_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace brindlex::test
