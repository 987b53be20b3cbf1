// One request's bytes as a client sends them: the head is read and parsed,
// the gate's header checks run, the body is read in whichever form the head
// declares, with a small budget so that refusals are reached too, and then
// prepared as the route reads it (JSON, a registry dump or raw), with a small
// budget of values too.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gate.h"
#include "http.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;  // stays within one socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  Socket server(fds[0]);
  Socket client(fds[1]);
  int big = 1 << 20;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (!client.write_all(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  client.shutdown_write();

  ConnReader reader(server);
  HeaderProgress progress;
  auto head = read_request_head(reader, Clock::now() + std::chrono::milliseconds(200), progress);
  if (!head) return 0;
  // Where the first bytes show the head's end is where the line reader ended it.
  size_t seen = whole_head_size(
      std::string_view(reinterpret_cast<const char*>(data), size).substr(0, ConnReader::kCapacity));
  if (seen != 0 && seen != head->size()) __builtin_trap();
  auto request = parse_head(*head);
  if (!request) return 0;
  (void)request_allowed(request->header("host"), request->header("origin"), 4000);
  if (auto origin = request->header("origin")) (void)origin_allowed(*origin);
  (void)token_valid(request->header("authorization"), "token");
  const Route* route = find_route(request->method, request->path);
  Shared shared;
  ByteReserve hog(shared, 2);
  (void)hog.try_grow(kClassBudget[2] - 4096);  // leave a small budget
  ByteReserve reserve(shared, 2);
  ReadDeadline deadline{Clock::now() + std::chrono::milliseconds(200), std::chrono::milliseconds(50)};
  auto body = read_body(*request, reader, reserve, deadline);
  if (!body) return 0;
  ValueReserve values_hog(shared, 2);
  (void)values_hog.try_grow(kValueBudget[2] - 4096);
  ValueReserve values(shared, 2);
  auto prepared = prepare_body(*body, route ? route->body : BodyForm::Unread, values);
  if (!prepared && prepared.error().status != 413 && prepared.error().status != 503) std::abort();
  return 0;
}
