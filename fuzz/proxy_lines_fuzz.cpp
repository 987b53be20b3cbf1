// Standard input of the stdio proxy: the bytes are split into lines, each
// line's id is worked out, and the fake server answers each line with a
// status and a body taken from the line itself, so every reply path (not
// JSON, not JSON-RPC, a batch, an object without "id", 202) is exercised.
// The session file reader gets the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "proxy.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_proxy_session(input);
  int in[2], out[2];
  if (::pipe(in) != 0) return 0;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return 0;
  }
  std::thread writer([&] {
    (void)write_fd(in[1], input);
    ::close(in[1]);
  });
  std::thread drain([&] {
    char buf[4096];
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
  });
  ProxyPost post = [](std::string_view line) -> Expected<ProxyReply, ProxyError> {
    unsigned char first = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    if (first % 7 == 0) return ProxyError{"refused"};
    ProxyReply reply;
    reply.status = first % 5 == 0 ? 202 : (first % 3 == 0 ? 500 : 200);
    if (first % 11 == 0) reply.body_error = "cut";
    reply.body = std::string(line.substr(line.empty() ? 0 : 1));
    return reply;
  };
  LineReader reader(in[0]);
  (void)proxy_lines(post, reader, out[1]);
  ::close(out[1]);
  writer.join();
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  return 0;
}
