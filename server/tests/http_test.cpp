#include "http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "socket_pair.h"

namespace brindlex {
namespace {

using std::chrono::milliseconds;

using Pair = test::SocketPair;

ReadDeadline soon() { return ReadDeadline{Clock::now() + milliseconds(300), milliseconds(300)}; }

TEST(HttpTest, HeadsParse) {
  auto r =
      parse_head("post /api/edit?a=1?b HTTP/1.1\r\nHost: x\r\n X-Two :  a b \r\nnocolon\r\nhost: y\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "post");
  EXPECT_EQ(r->path, "/api/edit");
  EXPECT_EQ(r->query, "a=1?b");
  std::vector<std::pair<std::string, std::string>> want = {{"host", "x"}, {"x-two", "a b"}, {"host", "y"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_EQ(r->header("host"), "x");

  auto bare = parse_head("GET\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  // A head with bare line feeds is one request line and no headers.
  auto lf = parse_head("GET /x HTTP/1.1\nHost: y\n\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->path, "/x");
  EXPECT_TRUE(lf->headers.empty());
  // Invalid UTF-8 is replaced, not refused.
  auto odd = parse_head("GET /\xff HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->path, "/\xEF\xBF\xBD");

  for (std::string bad : {"\r\n\r\n", "   \r\n\r\n", "GET ?q HTTP/1.1\r\n\r\n"}) {
    auto e = parse_head(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().text, "bad request line");
    EXPECT_EQ(e.error().kind, NetKind::InvalidData);
  }
}

TEST(HttpTest, LinesAreCappedAndAdvanceProgress) {
  Pair pair;
  ASSERT_TRUE(pair.client.write_all("abc\nde" + std::string(20, 'f') + "\n" + std::string(50, 'g')));
  pair.client.shutdown_write();
  ConnReader reader(pair.server);
  HeaderProgress progress;
  auto first = read_capped_line(reader, 10, soon(), &progress);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abc\n");
  EXPECT_EQ(progress.bytes.load(), 4u);
  EXPECT_FALSE(progress.started.load());
  auto second = read_capped_line(reader, 30, soon(), &progress);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 23u);
  EXPECT_TRUE(progress.started.load());
  auto third = read_capped_line(reader, 30, soon(), &progress);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text, "headers are too large");
  EXPECT_EQ(third.error().kind, NetKind::InvalidData);
}

TEST(HttpTest, ReadsEndAtCloseOrDeadline) {
  Pair pair;
  ConnReader reader(pair.server);
  auto timed = read_capped_line(reader, 100, ReadDeadline{Clock::now() + milliseconds(60), milliseconds(20)});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, NetKind::TimedOut);
  EXPECT_EQ(timed.error().text, "request timed out");
  pair.client.shutdown_write();
  auto closed = read_capped_line(reader, 100, soon());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, NetKind::EndOfInput);
  EXPECT_EQ(closed.error().text, "connection closed");
}

TEST(HttpTest, ReplyHeadIsWrittenInOrder) {
  HttpResponse not_allowed = HttpResponse::empty(405);
  not_allowed.headers.emplace_back("Allow", "POST");
  struct Case {
    std::optional<std::string> origin;
    HttpResponse response;
    std::string head;
  };
  const std::string tail =
      "Access-Control-Allow-Headers: authorization, content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n\r\n";
  const Case cases[] = {
      {std::nullopt, HttpResponse::bytes(200, "application/json", std::string("{}")),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n" +
           tail + "{}"},
      {"http://localhost:3000", HttpResponse::empty(204),
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
       "Access-Control-Allow-Origin: http://localhost:3000\r\nVary: Origin\r\n" +
           tail},
      {"http://evil.com", HttpResponse::empty(202),
       "HTTP/1.1 202 Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n" + tail},
      {"http://localhost", not_allowed,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
       "close\r\nAccess-Control-Allow-Origin: http://localhost\r\nVary: Origin\r\nAllow: POST\r\n" +
           tail},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.client.shutdown_write();
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    ASSERT_TRUE(finish_http(pair.server, origin, c.response));
    std::string got(4096, '\0');
    auto n = pair.client.read_some(got.data(), got.size());
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, c.head);
  }
  EXPECT_EQ(reason_phrase(404), "Error");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
}

TEST(HttpTest, ForgetPendingSaysWhetherTheEntryWasThere) {
  Shared shared;
  Pair pair;
  {
    std::lock_guard<std::mutex> guard(shared.pending_lock);
    auto dup = pair.server.duplicate();
    ASSERT_TRUE(dup);
    push_pending(shared.pending, 7, std::move(*dup), std::make_shared<HeaderProgress>(),
                 PeerAddr::loopback());
  }
  EXPECT_TRUE(forget_pending(shared, 7));
  EXPECT_FALSE(forget_pending(shared, 7));
  // The table's handle was its own: the connection's socket still works.
  ASSERT_TRUE(pair.server.write_all("x"));
}

}  // namespace
}  // namespace brindlex
