#include "gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "socket_pair.h"

namespace brindlex {
namespace {

using std::chrono::milliseconds;

using test::SocketPair;

// Far enough that only a body that never comes meets it, however loaded the
// machine.
ReadDeadline soon(milliseconds within = milliseconds(10000)) {
  return ReadDeadline{Clock::now() + within, within};
}

Incoming request_with(std::vector<std::pair<std::string, std::string>> headers, std::string method = "POST") {
  Incoming r;
  r.method = std::move(method);
  r.path = "/api/edit";
  r.headers = std::move(headers);
  return r;
}

TEST(GateTest, HostAndOriginTable) {
  struct Case {
    std::optional<std::string> host, origin;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", std::nullopt, true},
      {"localhost:4000", std::nullopt, true},
      {" localhost:4000 ", "", true},
      {"localhost:4001", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"127.0.0.1:4000", "app://brindlex", true},
      {"127.0.0.1:4000", "http://localhost", true},
      {"127.0.0.1:4000", "http://127.0.0.1:9/x?y#z", true},
      {"127.0.0.1:4000", "http://localhost.evil.com", false},
      {"127.0.0.1:4000", "http://evil.com/localhost", false},
      {"127.0.0.1:4000", "http://localhost@evil.com", false},
      {"127.0.0.1:4000", "HTTP://localhost", false},
      {"127.0.0.1:4000", "http://LocalHost", false},
      {"127.0.0.1:4000", "https://localhost", false},
      {"127.0.0.1:4000", "null", false},
      {"127.0.0.1:4000", "app://brindlex.evil", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> host, origin;
    if (c.host) host = *c.host;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(request_allowed(host, origin, 4000), c.allowed)
        << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)");
  }
}

TEST(GateTest, TokenTable) {
  const std::string t = "secret";
  const std::string long_token(129, 'a');
  struct Case {
    std::optional<std::string> auth;
    std::string current;
    bool valid;
  };
  const Case cases[] = {
      {"Bearer secret", t, true},
      {"bearer secret", t, true},
      {"  Bearer secret\t", t, true},
      {"BEARER secret", t, false},
      {"Bearer secretx", t, false},
      {"Bearer secre", t, false},
      {"Bearer", t, false},
      {"Bearer", "", true},  // an empty token matches only an empty current token
      {"Basic secret", t, false},
      {std::nullopt, t, false},
      {std::nullopt, "", false},
      {"Bearer " + long_token, long_token, false},  // over 128 bytes never matches
      {"Bearer " + std::string(128, 'a'), std::string(128, 'a'), true},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> auth;
    if (c.auth) auth = *c.auth;
    EXPECT_EQ(token_valid(auth, c.current), c.valid) << c.auth.value_or("(none)");
  }
}

TEST(GateTest, DeclaredSizes) {
  struct Case {
    std::string value;
    std::optional<uint64_t> length;
  };
  const Case cases[] = {{"0", 0},
                        {"+12", 12},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", {}},
                        {"", {}},
                        {"-1", {}},
                        {"1 2", {}},
                        {"0x10", {}},
                        {"++1", {}},
                        {"12a", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(content_length(request_with({{"content-length", c.value}})), c.length) << c.value;
  }
  // Only the first header counts.
  EXPECT_EQ(content_length(request_with({{"content-length", "x"}, {"content-length", "5"}})), std::nullopt);

  struct Chunk {
    std::string line;
    std::optional<uint64_t> size;
  };
  const Chunk chunks[] = {{"1a;ext=1\r\n", 26},
                          {"1A\r\n", 26},
                          {"+ff\r\n", 255},
                          {"1a ;x\r\n", {}},
                          {"\r\n", {}},
                          {"zz\r\n", {}},
                          {"-1\r\n", {}},
                          {"0x10\r\n", {}},
                          {"0\r\n", 0},
                          {"ffffffffffffffff\r\n", UINT64_MAX},
                          {"10000000000000000\r\n", {}}};
  for (const Chunk& c : chunks) EXPECT_EQ(parse_chunk_size(c.line), c.size) << c.line;
}

TEST(GateTest, PublishingRoutes) {
  auto publishes = [](std::string_view method, std::string_view path) {
    const Route* route = find_route(method, path);
    return route && route->publishes;
  };
  for (std::string path :
       {"/mcp", "/api/mix", "/api/edit", "/api/undo", "/api/redo", "/api/document/resize"}) {
    EXPECT_TRUE(publishes("post", path)) << path;
    EXPECT_FALSE(publishes("GET", path)) << path;
  }
  EXPECT_FALSE(publishes("POST", "/api/edit/"));
}

// Sends `wire`, closes the sending side, and reads the body the headers
// declare; also says how many bytes the body holds in its budget.
struct BodyRead {
  NetResult<std::string> body;
  uint64_t reserved;
};
BodyRead body_from(std::vector<std::pair<std::string, std::string>> headers, const std::string& wire) {
  SocketPair pair;
  Shared shared;
  ByteReserve reserve(shared, 2);
  ConnReader reader(pair.server);
  pair.send(wire);
  pair.client.shutdown_write();
  auto body = read_body(request_with(std::move(headers)), reader, reserve, soon());
  return BodyRead{std::move(body), reserve.reserved()};
}

TEST(GateTest, BodiesInEveryForm) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wire;
    std::optional<std::string> body;  // else it fails with `kind`
    NetKind kind = NetKind::Other;
  };
  const Case cases[] = {
      {{{"content-length", "5"}}, "hello", "hello"},
      {{{"content-length", "0"}}, "", ""},
      {{}, "ignored", ""},
      {{{"transfer-encoding", "gzip, Chunked"}, {"content-length", "3"}},
       "2\r\nab\r\n1;x\r\nc\r\n0\r\n\r\n",
       "abc"},
      // The two bytes after a chunk's data are read and ignored.
      {{{"transfer-encoding", "chunked"}}, "3\r\nabcZZ0\r\n\r\n", "abc"},
      {{{"transfer-encoding", "chunked"}}, "1a ;x\r\n", std::nullopt, NetKind::InvalidData},
      {{{"transfer-encoding", "chunked"}},
       std::string(1100, '1') + "\r\n",
       std::nullopt,
       NetKind::InvalidData},
      {{{"transfer-encoding", "chunked"}}, "4000001\r\n", std::nullopt, NetKind::InvalidData},
      {{{"content-length", "10"}}, "abc", std::nullopt, NetKind::EndOfInput},
      {{{"transfer-encoding", "chunked"}}, "5\r\nab", std::nullopt, NetKind::EndOfInput},
  };
  for (const Case& c : cases) {
    BodyRead read = body_from(c.headers, c.wire);
    if (c.body) {
      ASSERT_TRUE(read.body) << c.wire << ": " << read.body.error().text;
      EXPECT_EQ(*read.body, *c.body);
      continue;
    }
    ASSERT_FALSE(read.body) << c.wire.substr(0, 20);
    EXPECT_EQ(read.body.error().kind, c.kind) << c.wire.substr(0, 20) << ": " << read.body.error().text;
    // Nothing of a refused chunk was reserved.
    if (c.kind == NetKind::InvalidData) {
      EXPECT_EQ(read.reserved, 0u);
    }
  }
}

TEST(GateTest, SilentBodyTimesOut) {
  SocketPair pair;
  Shared shared;
  ByteReserve reserve(shared, 0);
  ConnReader reader(pair.server);
  pair.send("ab");
  auto started = Clock::now();
  auto body = read_body(request_with({{"content-length", "4"}}), reader, reserve, soon(milliseconds(150)));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, NetKind::TimedOut);
  EXPECT_GE(Clock::now() - started, milliseconds(140));
}

TEST(GateTest, BudgetsRefuseAndGiveBack) {
  Shared shared;
  {
    ByteReserve a(shared, 0);
    EXPECT_TRUE(a.try_grow(kClassBudget[0] - 10));
    ByteReserve b(shared, 0);
    EXPECT_FALSE(b.try_grow(11));
    EXPECT_TRUE(b.try_grow(10));
    EXPECT_FALSE(b.try_grow(UINT64_MAX));  // saturates instead of wrapping
    EXPECT_EQ(shared.byte_budgets[0].used, kClassBudget[0]);
  }
  EXPECT_EQ(shared.byte_budgets[0].used, 0u);

  // A body that does not fit its class is refused as "too many uploads", and
  // what the client still sends is drained so that the reply can be read.
  SocketPair pair;
  ByteReserve hog(shared, 1);
  ASSERT_TRUE(hog.try_grow(kClassBudget[1] - 100));
  ByteReserve reserve(shared, 1);
  ConnReader reader(pair.server);
  std::string wire(20000, 'x');
  std::thread writer([&] { pair.send(wire); });
  auto body = read_body(request_with({{"content-length", "20000"}}), reader, reserve, soon());
  writer.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, NetKind::QuotaExceeded);
  EXPECT_EQ(body.error().text, "too many uploads");
  EXPECT_TRUE(reader.buffered().empty());
  char probe;
  EXPECT_FALSE(pair.server.peek(&probe, 1, false));  // nothing left unread
}

// A served App with a two-block catalogue behind its lock, and the context a
// connection thread gets.
ServerContext test_context() {
  ServerContext ctx;
  ctx.shared = std::make_shared<Shared>();
  App app("tok");
  for (const char* id : {"minecraft:stone", "minecraft:dirt"}) app.registry.blocks[id] = BlockDef{id, {}, {}};
  ctx.app = share_app(std::move(app));
  ctx.token = ctx.app->app.token_holder;
  ctx.gate = ctx.app->app.save_gate();
  ctx.product = "test";
  ctx.port = 4000;
  return ctx;
}

// Dispatches a POST of `body` on its own thread, the client's side written by
// another; joins both.
struct Dispatched {
  Dispatched(const ServerContext& ctx, std::string path, std::string body) : body_(std::move(body)) {
    request_ = request_with({{"host", "127.0.0.1:4000"},
                             {"authorization", "Bearer tok"},
                             {"content-length", std::to_string(body_.size())}});
    request_.path = std::move(path);
    writer_ = std::thread([this] { pair_.send(body_); });
    thread_ = std::thread([this, &ctx] {
      ConnReader reader(pair_.server);
      reply = dispatch(request_, reader, ctx, soon(milliseconds(10000)));
      done = true;
    });
  }
  ~Dispatched() { join(); }
  // Whether it finished within `within`.
  bool finishes_within(milliseconds within) {
    auto until = Clock::now() + within;
    while (!done && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    return done;
  }
  void join() {
    if (writer_.joinable()) writer_.join();
    if (thread_.joinable()) thread_.join();
  }

  HttpResponse reply;
  std::atomic<bool> done{false};

 private:
  test::SocketPair pair_;
  Incoming request_;
  std::string body_;
  std::thread writer_;
  std::thread thread_;
};

// Every route that reads JSON counts its body before it waits for the App
// lock: with the lock held elsewhere a body of too many values is refused
// all the same, and no route parses it under the lock.
TEST(GateTest, JsonRoutesCountTheirBodiesBeforeTheAppLock) {
  ServerContext ctx = test_context();
  std::string over = "[0";
  for (size_t i = 0; i < kJsonBodyMaxValues; ++i) over += ",0";
  over += "]";
  for (const char* path : {"/mcp", "/api/edit", "/api/mix", "/api/registry", "/api/jars/paths", "/api/camera",
                           "/api/colors", "/api/appearance", "/api/image-to-blocks", "/api/textures",
                           "/api/size-estimate", "/api/document/resize", "/api/document/new"}) {
    std::unique_lock<std::mutex> held(ctx.app->lock);
    Dispatched d(ctx, path, over);
    bool answered = d.finishes_within(milliseconds(10000));
    held.unlock();
    d.join();
    EXPECT_TRUE(answered) << path << " waited for the App lock";
    EXPECT_EQ(d.reply.status, 413) << path;
    EXPECT_EQ(d.reply.body, R"({"error":"request body holds more than 1048576 JSON values","ok":false})")
        << path;
  }
  for (const ByteBudget& budget : ctx.shared->value_budgets) EXPECT_EQ(budget.used, 0u);
}

// A body within the limit is read into its tree (its values reserved) while
// another request holds the App lock; the route then runs on that tree, and
// the values are given back.
TEST(GateTest, BodiesAreReadWhileTheAppLockIsHeld) {
  ServerContext ctx = test_context();
  std::unique_lock<std::mutex> held(ctx.app->lock);
  Dispatched d(ctx, "/api/edit", R"({"op":"place","x":1,"y":2,"z":3,"id":"minecraft:stone","pad":[1,2,3]})");
  auto until = Clock::now() + milliseconds(10000);
  auto reserved = [&] {
    std::lock_guard<std::mutex> guard(ctx.shared->value_budgets[0].lock);
    return ctx.shared->value_budgets[0].used;
  };
  while (reserved() == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(reserved(), 10u);
  EXPECT_FALSE(d.done);
  held.unlock();
  d.join();
  EXPECT_EQ(d.reply.status, 200) << d.reply.body;
  EXPECT_EQ(reserved(), 0u);
  std::lock_guard<std::mutex> lock(ctx.app->lock);
  EXPECT_EQ(ctx.app->app.document.volume.store.count(), 1u);
}

// A publishing request that waits at the save barrier holds no share of the
// value budget, so other large bodies are served meanwhile: while it waits
// first, and after the barrier rose again between its wait and its turn at
// the App, when it gives back what it had taken and reads its body again
// once the barrier is down.
TEST(GateTest, RequestsWaitingAtTheBarrierHoldNoValues) {
  ServerContext ctx = test_context();
  Shared& shared = *ctx.shared;
  // Other requests hold all of the largest class but room for one of the
  // bodies below (about 600 values each; white space makes them large).
  ValueReserve others(shared, 2);
  ASSERT_TRUE(others.try_grow(kValueBudget[2] - 1000));
  auto held = [&](auto& budget) {
    std::lock_guard<std::mutex> guard(budget.lock);
    return budget.used;
  };
  auto values_held = [&] { return held(shared.value_budgets[2]) - others.reserved(); };
  auto within_10s = [](auto&& done) {
    auto until = Clock::now() + milliseconds(10000);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    return done();
  };
  std::string zeros = "0";
  for (int i = 1; i < 590; ++i) zeros += ",0";
  const std::string space(70000, ' ');
  const std::string edit =
      R"({"op":"place","x":1,"y":2,"z":3,"id":"minecraft:stone","pad":[)" + zeros + "]" + space + "}";
  const std::string lookup = R"({"ids":[)" + zeros + "]" + space + "}";
  auto barrier = [&](bool up) {
    std::lock_guard<std::mutex> lock(ctx.app->lock);
    ctx.app->app.gate.set_barrier(up);
  };
  auto another_body_is_served = [&] {
    Dispatched other(ctx, "/api/textures", lookup);
    other.join();
    EXPECT_EQ(other.reply.status, 200) << other.reply.body;
  };

  barrier(true);
  Dispatched waiting(ctx, "/api/edit", edit);
  ASSERT_TRUE(within_10s([&] { return held(shared.byte_budgets[2]) >= edit.size(); }));
  another_body_is_served();
  EXPECT_FALSE(waiting.done);

  {
    std::unique_lock<std::mutex> busy(ctx.app->lock);
    ctx.app->app.gate.set_barrier(false);
    ASSERT_TRUE(within_10s([&] { return values_held() > 0; }));  // past the wait, its body read
    ctx.app->app.gate.set_barrier(true);
  }
  EXPECT_TRUE(within_10s([&] { return values_held() == 0; }));
  another_body_is_served();
  EXPECT_FALSE(waiting.done);

  barrier(false);
  waiting.join();
  EXPECT_EQ(waiting.reply.status, 200) << waiting.reply.body;
  EXPECT_EQ(values_held(), 0u);
  std::lock_guard<std::mutex> lock(ctx.app->lock);
  EXPECT_EQ(ctx.app->app.document.volume.store.count(), 1u);
}

TEST(GateTest, PreparingBodies) {
  Shared shared;
  {
    ValueReserve values(shared, 0);
    auto read = prepare_body(R"({"a": [1, 2]})", BodyForm::Json, values);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->json->value()["a"][1], 2);
    EXPECT_EQ(values.reserved(), 4u);
    // Not JSON is the route's business, answered as the route answers it.
    auto broken = prepare_body("[1, 2", BodyForm::Json, values);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->json->error(), read_json_body("[1, 2").error());
    // A dump is read as the dump reader reads it, invalid UTF-8 replaced.
    auto dump = prepare_body("{\"format\": \"\xff\"}", BodyForm::RegistryDump, values);
    ASSERT_TRUE(dump && dump->registry && !*dump->registry);
    EXPECT_EQ(dump->registry->error().display(),
              "registry dump: missing field `format_version` at line 1 column 17");
    // Raw bytes are left as they are.
    auto raw = prepare_body("[1, 2]", BodyForm::Unread, values);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->json || raw->registry);
    EXPECT_EQ(raw->bytes, "[1, 2]");
  }
  EXPECT_EQ(shared.value_budgets[0].used, 0u);

  // Values that do not fit in the class's budget are refused before the tree
  // is built.
  ValueReserve hog(shared, 1);
  ASSERT_TRUE(hog.try_grow(kValueBudget[1] - 2));
  ValueReserve values(shared, 1);
  auto refused = prepare_body("[1, 2]", BodyForm::Json, values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body, R"({"error":"too many uploads","ok":false})");
  EXPECT_EQ(values.reserved(), 0u);
  EXPECT_TRUE(prepare_body("[1]", BodyForm::Json, values));
}

// A request that passed the gate with the old token and then waits at the
// save barrier is refused once the token has rotated meanwhile.
TEST(GateTest, TokenRotatedWhileWaitingAtTheBarrier) {
  ServerContext ctx;
  ctx.shared = std::make_shared<Shared>();
  ctx.app = share_app(App("old-token"));
  ctx.token = ctx.app->app.token_holder;
  ctx.gate = ctx.app->app.save_gate();
  ctx.product = "test";
  ctx.port = 4000;
  {
    std::lock_guard<std::mutex> lock(ctx.app->lock);
    ctx.app->app.gate.set_barrier(true);
  }
  const std::string body = R"({"op":"place","x":0,"y":0,"z":0,"id":"minecraft:stone"})";
  Incoming r = request_with({{"host", "127.0.0.1:4000"},
                             {"authorization", "Bearer old-token"},
                             {"content-length", std::to_string(body.size())}});
  SocketPair pair;
  pair.send(body);
  ConnReader reader(pair.server);
  HttpResponse reply;
  std::thread waiting([&] { reply = dispatch(r, reader, ctx, soon()); });
  // Its body is reserved once read, after the gate checked the token.
  auto until = Clock::now() + milliseconds(10000);
  auto reserved = [&] {
    std::lock_guard<std::mutex> guard(ctx.shared->byte_budgets[0].lock);
    return ctx.shared->byte_budgets[0].used;
  };
  while (reserved() < body.size() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(reserved(), body.size());
  {
    std::lock_guard<std::mutex> lock(ctx.app->lock);
    EXPECT_EQ(ctx.app->app.rotate_token().status, 200);
    ctx.app->app.gate.set_barrier(false);
  }
  waiting.join();
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.body.find("missing or revoked token"), std::string::npos);
}

}  // namespace
}  // namespace brindlex
