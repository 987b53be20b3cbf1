/*
 * Exercises HttpClient end to end against a local TestHttpServer, which serves routes given as
 * JSON text over TLS or plain HTTP. Each test builds a client from HttpClientOptions, sends get or
 * post requests to server.url addresses, and checks either the reply's status and body or the
 * error's text and HttpStage.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "test_http_server.h"

namespace brindlex {
namespace {

using test::TestHttpServer;

HttpClient client(HttpClientOptions options) {
  auto made = HttpClient::make(std::move(options));
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The third setenv argument of 1 overwrites any existing value, and the destructor removes the
  // variable. name_ keeps only the pointer, so the name must outlive the object, as the string
  // literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HttpClient, HttpsWithTheGivenRootsRedirectsAndBodyLimits) {
  TestHttpServer server(/*tls=*/true);
  ASSERT_NE(server.port(), 0);
  server.file("jar.bin", std::string(5000, 'j'));
  std::string redirects;
  // Builds routes /hop0 to /hop11, each a 302 to the next number, so every chain ends at /hop12,
  // the only hop with a body.
  for (int i = 0; i < 12; ++i) {
    redirects += "\"/hop" + std::to_string(i) + "\": {\"status\": 302, \"headers\": {\"Location\": \"/hop" +
                 std::to_string(i + 1) + "\"}},";
  }
  server.routes("{" + redirects + R"(
    "/hop12": {"body": "end of the chain"},
    "/ok": {"body": "hello", "status": 418},
    "/jump": {"status": 301, "headers": {"Location": "https://127.0.0.1:{port}/ok"}},
    "/downgrade": {"status": 302, "headers": {"Location": "http://127.0.0.1:{port}/ok"}},
    "/jar": {"file": "jar.bin"},
    "/liar": {"file": "jar.bin", "length": 100}
  })");
  HttpClientOptions options;
  options.https_only = true;
  options.ca_file = server.ca_file();
  HttpClient c = client(options);

  auto ok = c.get(server.url("https", "/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->status, 418);  // any complete reply is a reply
  EXPECT_EQ(ok->body, "hello");

  auto jumped = c.get(server.url("https", "/jump"));
  ASSERT_TRUE(jumped.ok()) << jumped.error().text;
  EXPECT_EQ(jumped->body, "hello");

  // Ten redirects are followed, the eleventh is not.
  auto ten = c.get(server.url("https", "/hop2"));
  // From /hop2 the hops run /hop2→/hop3 through /hop11→/hop12, which is ten redirects and exactly
  // the limit. Starting at /hop1 adds an eleventh, so that request fails in the Send stage.
  ASSERT_TRUE(ten.ok()) << ten.error().text;
  EXPECT_EQ(ten->body, "end of the chain");
  auto eleven = c.get(server.url("https", "/hop1"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed");
  EXPECT_EQ(eleven.error().stage, HttpStage::Send);

  auto downgrade = c.get(server.url("https", "/downgrade"));
  ASSERT_FALSE(downgrade.ok());
  auto plain = c.get(server.url("http", "/ok"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, "only https addresses are used, not " + server.url("http", "/ok"));

  // jar.bin is 5000 bytes. A limit of exactly 5000 reads it whole, while 4999 fails in the Body
  // stage with the limit in the message.
  auto whole = c.get(server.url("https", "/jar"), 5000);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(whole->body.size(), 5000u);
  auto declared = c.get(server.url("https", "/jar"), 4999);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error().stage, HttpStage::Body);
  EXPECT_EQ(declared.error().text, "the response is larger than 4999 bytes");
  // A body longer than its declared length is cut by the protocol, never read on.
  auto liar = c.get(server.url("https", "/liar"), 4999);
  // /liar declares a length of 100 for the same 5000-byte file, so only 100 bytes arrive and the
  // 4999 limit is not reached.
  ASSERT_TRUE(liar.ok()) << liar.error().text;
  EXPECT_EQ(liar->body.size(), 100u);

  // Without the test's root the certificate is refused.
  HttpClientOptions untrusted;
  untrusted.https_only = true;
  // routes.json is the server's route file, not a certificate, so it gives the client no root that
  // trusts the server.
  untrusted.ca_file = (server.dir() / "routes.json").string();
  auto refused = client(untrusted).get(server.url("https", "/ok"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, HttpStage::Send);
}

TEST(HttpClient, PlainLoopbackPostsGoDirectlyWhateverTheProxySettings) {
  TestHttpServer server(/*tls=*/false);
  ASSERT_NE(server.port(), 0);
  server.routes(R"({"/mcp": {"echo": true}})");
  // A proxy that does not exist: a loopback request must not go through it.
  ScopedEnv proxy("http_proxy", "http://192.0.2.1:9");
  // Both the scheme-specific and the catch-all proxy variable point at an address that will not
  // answer. The 2000 ms connect timeout keeps the test short if the request went there.
  ScopedEnv all("ALL_PROXY", "http://192.0.2.1:9");
  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  HttpClient c = client(options);
  auto reply =
      c.post(server.url("http", "/mcp"),
             {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}}, R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  auto echoed = read_json_body(reply->body);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ((*echoed)["body"], R"({"jsonrpc":"2.0"})");
  EXPECT_EQ((*echoed)["headers"]["authorization"], "Bearer abc");
  EXPECT_EQ((*echoed)["headers"]["content-type"], "application/json");

  // A CR LF inside a header value would start a new header line, so this post must be refused.
  auto injected = c.post(server.url("http", "/mcp"), {{"X", "a\r\nEvil: 1"}}, "");
  ASSERT_FALSE(injected.ok());

  // Nothing listens on this port: the send fails.
  auto closed = c.post("http://127.0.0.1:1/mcp", {}, "x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().stage, HttpStage::Send);
}

// The route holds its reply back past the 300 ms head_timeout. Finishing within 2500 ms shows the
// client gave up on its own timer instead of waiting out the delay.
TEST(HttpClient, HeadTimeOut) {
  TestHttpServer server(/*tls=*/false);
  ASSERT_NE(server.port(), 0);
  server.routes(R"({"/slow": {"delay": 5, "body": "late"}})");
  HttpClientOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto reply = client(options).get(server.url("http", "/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().stage, HttpStage::Send);
  EXPECT_EQ(reply.error().text, "timed out waiting for the response head");
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace brindlex
