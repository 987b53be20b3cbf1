/*
 * Tests the stdio proxy, which reads JSON-RPC lines from a `LineReader`, posts each one through a
 * `ProxyPost` callable, and writes answer lines to a file descriptor. `request_id` picks the id
 * that error answers carry, and `read_proxy_session` parses the session file. `stdio_mismatch`
 * answers every line with one error. `Pipes` pre-writes the input and closes its write end, so the
 * reader reaches end of input; it collects the output only after closing the output's write end.
 */
#include "proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

// Feeds `input` to a LineReader through a pipe and collects what is written.
struct Pipes {
  explicit Pipes(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The whole input is written before any reading starts.
    EXPECT_TRUE(write_fd(in[1], input));
    ::close(in[1]);
    in_fd = in[0];
    out_read = out[0];
    out_write = out[1];
  }
  ~Pipes() {
    ::close(in_fd);
    ::close(out_read);
    // `lines()` sets this to -1 after closing it, so it is not closed twice.
    if (out_write >= 0) ::close(out_write);
  }
  std::vector<std::string> lines() {
    ::close(out_write);
    out_write = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_read, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      result.push_back(all.substr(start, nl - start));
    // Text after the last line break means an answer was written without its terminating newline.
    EXPECT_EQ(start, all.size()) << "output does not end with a line break";
    return result;
  }
  int in_fd, out_read, out_write;
};

TEST(ProxyTest, RequestIds) {
  struct Case {
    std::string line;
    JsonValue id;
  };
  // For a batch, the id comes from the first element that is an object with an id, here 3.
  // Non-JSON input, deep nesting and a missing id all give null.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7},
      {R"({"id":"x"})", "x"},
      {R"({"id":null})", nullptr},
      {R"({"id":{"a":1}})", JsonValue::parse(R"({"a":1})")},
      {R"({"method":"n"})", nullptr},
      {R"([1,{"method":"n"},{"id":3},{"id":4}])", 3},
      {"not json", nullptr},
      {std::string(100000, '['), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(request_id(c.line), c.id) << c.line.substr(0, 40);
  // Both helpers use code -32000; `stdio_failure` always has id null.
  EXPECT_EQ(rpc_error(5, "m"), R"({"error":{"code":-32000,"message":"m"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(stdio_failure("m"), R"({"error":{"code":-32000,"message":"m"},"id":null,"jsonrpc":"2.0"})");
}

TEST(ProxyTest, SessionFile) {
  auto ok = read_proxy_session(R"({"port":4000,"token":"t"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 4000);
  EXPECT_EQ(ok->token, "t");
  // 69536 minus 65536 is 4000, so the port keeps only its low 16 bits. An empty token is accepted.
  EXPECT_EQ(read_proxy_session(R"({"port":69536,"token":""})")->port, 4000);  // low 16 bits
  for (std::string bad : {"", "[]", R"({"port":-1,"token":"t"})", R"({"port":1.5,"token":"t"})",
                          R"({"port":"1","token":"t"})", R"({"port":1})", R"({"port":1,"token":2})"}) {
    EXPECT_FALSE(read_proxy_session(bad)) << bad;
  }
}

TEST(ProxyTest, EachLineGetsItsAnswer) {
  // The fake server answers by the line's content.
  ProxyPost post = [](std::string_view line) -> Expected<ProxyReply, ProxyError> {
    if (line.find("down") != std::string_view::npos) return ProxyError{"Connection refused"};
    ProxyReply r;
    r.status = 200;
    if (line.find("notify") != std::string_view::npos) r.status = 202;
    if (line.find("noid") != std::string_view::npos) r.body = R"({"jsonrpc":"2.0","result":{}})";
    if (line.find("batch") != std::string_view::npos) r.body = R"([{"jsonrpc":"2.0","id":1,"result":{}}])";
    if (line.find("plain") != std::string_view::npos) r.body = "hello";
    if (line.find("gone") != std::string_view::npos) {
      r.status = 401;
      r.body = R"({"error":"missing or revoked token","ok":false})";
    }
    if (line.find("blank") != std::string_view::npos) r.body = "  \n";
    if (line.find("cut") != std::string_view::npos) r.body_error = "transfer closed";
    return r;
  };
  // The first line ends in CRLF. Blank and whitespace-only lines get no answer, and a 202 for the
  // notification writes nothing. The final line has no newline but is still posted.
  Pipes io(
      "{\"id\":1,\"m\":\"noid\"}\r\n"
      "\n   \n"
      "{\"m\":\"notify\"}\n"
      "[{\"id\":2,\"m\":\"batch\"}]\n"
      "{\"id\":3,\"m\":\"plain\"}\n"
      "{\"id\":4,\"m\":\"gone\"}\n"
      "{\"id\":5,\"m\":\"down\"}\n"
      "{\"id\":6,\"m\":\"blank\"}\n"
      "{\"id\":7,\"m\":\"cut\"}\n"
      "not json down");
  LineReader reader(io.in_fd);
  // Returns success once input ends.
  ASSERT_TRUE(proxy_lines(post, reader, io.out_write));
  // The reply without an id gets the request's id 1, and the batch reply is rewritten with sorted
  // keys. The blank body for id 6 writes nothing, and the unparseable last line errors with id
  // null.
  std::vector<std::string> want = {
      R"({"id":1,"jsonrpc":"2.0","result":{}})",
      R"([{"id":1,"jsonrpc":"2.0","result":{}}])",
      rpc_error(3, "Brindlex returned a response that is not JSON-RPC"),
      rpc_error(4, "Brindlex returned HTTP 401"),
      rpc_error(5, "Brindlex is not running (Connection refused)"),
      rpc_error(7, "transfer closed"),
      rpc_error(nullptr, "Brindlex is not running (Connection refused)"),
  };
  EXPECT_EQ(io.lines(), want);
}

TEST(ProxyTest, MismatchAnswersEveryLine) {
  {
    // The blank line is skipped, and the batch is answered with the id of its first element, 2.
    Pipes io("{\"id\":1}\n\n[{\"id\":2}]\n");
    LineReader reader(io.in_fd);
    ASSERT_TRUE(stdio_mismatch(reader, io.out_write, kTokenMismatch));
    std::vector<std::string> want = {rpc_error(1, kTokenMismatch), rpc_error(2, kTokenMismatch)};
    EXPECT_EQ(io.lines(), want);
  }
  {
    // With no lines at all, a single id-null failure is still written.
    Pipes io("");
    LineReader reader(io.in_fd);
    ASSERT_TRUE(stdio_mismatch(reader, io.out_write, kTokenMismatch));
    EXPECT_EQ(io.lines(), std::vector<std::string>{stdio_failure(kTokenMismatch)});
  }
}

TEST(ProxyTest, InputThatIsNotUtf8EndsTheProxy) {
  // The second line is not valid UTF-8.
  Pipes io("{\"id\":1}\n\xff\xfe\n{\"id\":2}\n");
  LineReader reader(io.in_fd);
  int posted = 0;
  ProxyPost post = [&](std::string_view) -> Expected<ProxyReply, ProxyError> {
    ++posted;
    return ProxyReply{202, "", std::nullopt};
  };
  // Reading stops at that line and the proxy fails, so only the first line was posted and the
  // third was never read.
  auto result = proxy_lines(post, reader, io.out_write);
  ASSERT_FALSE(result);
  EXPECT_EQ(posted, 1);
}

}  // namespace
}  // namespace brindlex
