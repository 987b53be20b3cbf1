#include "http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "socket_pair.h"
#include "startup.h"

namespace brindlex {
namespace {

using std::chrono::milliseconds;

using Pair = test::SocketPair;

// A connected pair of TCP sockets on the loopback address, as the server's
// connections are (a reply's sends wait for room as TCP's do), with small
// buffers so that little of a reply can wait in the system.
struct TcpPair {
  TcpPair() {
    auto listener = listen_ephemeral();
    EXPECT_TRUE(listener.ok());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 65536;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = Socket(::accept4(listener->socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  Socket server;
  Socket client;
};

// Far enough that only input that never comes meets it, however loaded the
// machine.
ReadDeadline soon() { return ReadDeadline{Clock::now() + milliseconds(10000), milliseconds(10000)}; }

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

// A connection waiting for a place sleeps until its client sends more than
// it has seen or closes, or its next look is due; bytes it has already seen
// do not wake it. Only the lower bound of a wait is timed: the system never
// ends one early, however loaded.
TEST(HttpTest, WaitingForMoreSleepsUntilThereIsNews) {
  TcpPair pair;
  ConnReader reader(pair.server);
  const milliseconds nap{100};
  const milliseconds long_wait{60000};
  auto waits_out = [&](size_t seen) {
    Clock::time_point began = Clock::now();
    EXPECT_TRUE(reader.wait_for_more(seen, nap));
    return Clock::now() - began >= nap;
  };
  auto returns_early = [&](size_t seen) {
    Clock::time_point began = Clock::now();
    EXPECT_TRUE(reader.wait_for_more(seen, long_wait));
    return Clock::now() - began < long_wait / 2;
  };
  auto shown = [&] {
    auto peeked = reader.peek(false, {});
    return peeked ? peeked->size() : 0;
  };
  // Waits until a look shows at least n bytes.
  auto arrived = [&](size_t n) {
    while (shown() < n) {
      if (!returns_early(shown())) return false;
    }
    return true;
  };

  ASSERT_TRUE(pair.client.write_all("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(arrived(16));
  EXPECT_TRUE(waits_out(16));
  EXPECT_TRUE(returns_early(15));
  ASSERT_TRUE(pair.client.write_all("H"));
  EXPECT_TRUE(returns_early(16));
  EXPECT_TRUE(waits_out(17));
  // The wait leaves no mark on the socket: a read takes the 17 bytes there
  // are without waiting for an 18th.
  char taken[64];
  Clock::time_point began = Clock::now();
  auto got = reader.read_once(taken, sizeof taken, long_wait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 17u);
  EXPECT_LT(Clock::now() - began, long_wait / 2);

  // Once a look shows a whole buffer, more bytes cannot change what it shows:
  // only the end of the input ends the wait early.
  ASSERT_TRUE(pair.client.write_all(std::string(ConnReader::kCapacity + 100, 'x')));
  ASSERT_TRUE(arrived(ConnReader::kCapacity));
  EXPECT_TRUE(waits_out(ConnReader::kCapacity));
  pair.client.shutdown_write();
  EXPECT_TRUE(returns_early(ConnReader::kCapacity));
  EXPECT_TRUE(returns_early(1u << 20));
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
       "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n" +
           tail},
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
}

// Every status has its standard reason phrase, and every status a reply is
// built with in the application or the front end is one of the table's, so
// a status added there without its phrase fails here.
TEST(HttpTest, EveryStatusSentHasItsStandardReasonPhrase) {
  const std::pair<uint16_t, std::string_view> standard[] = {
      {200, "OK"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
  };
  std::set<uint16_t> known;
  for (const auto& [status, phrase] : standard) {
    EXPECT_EQ(reason_phrase(status), phrase) << status;
    known.insert(status);
  }
  EXPECT_EQ(reason_phrase(299), "Error");

  const std::regex built(R"((?:error_reply|HttpResponse::(?:json|bytes|empty))\(\s*([0-9]{3})\b)");
  std::set<uint16_t> sent;
  for (const char* dir : {"app/src", "server/src"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(BRINDLEX_SOURCE_DIR) / dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (auto it = std::sregex_iterator(source.begin(), source.end(), built); it != std::sregex_iterator();
           ++it)
        sent.insert(static_cast<uint16_t>(std::stoi((*it)[1].str())));
    }
  }
  // The scan finds what the front end itself sends.
  for (uint16_t status : {200, 202, 204, 400, 401, 403, 404, 405, 408, 409, 413, 500, 503}) {
    EXPECT_TRUE(sent.contains(status)) << status;
  }
  for (uint16_t status : sent) EXPECT_TRUE(known.contains(status)) << status << " is sent without its phrase";
}

// Longer than any reply is played.
constexpr milliseconds kNever = std::chrono::hours(1000);

// A reader of a reply on synthetic time: every `period` from the start,
// except within its pause, it takes up to `burst` bytes of what the system
// holds for it.
struct ReaderModel {
  uint64_t burst;
  milliseconds period;
  milliseconds pause_from = kNever;
  milliseconds pause_for{0};
};

struct Played {
  std::string cut;  // empty when the reader got the whole reply
  double at_s = 0;  // when the reply ended
  std::chrono::microseconds longest_wait{0};
};

// Plays a reply of `total` bytes to the reader under the pace rule. The
// system holds up to 10 MB the reader has not taken; a send waits until the
// reader takes some (then the system takes more of the reply at once) or
// until its wait runs out.
Played play(uint64_t total, const ReaderModel& reader) {
  using std::chrono::microseconds;
  const uint64_t buffer = 10'000'000;
  microseconds now{0}, moved{0}, next_burst{0};
  uint64_t taken = 0;
  uint64_t sent = std::min(total, buffer);
  Played out;
  for (int turn = 0; turn < 1000000 && sent < total; ++turn) {
    auto wait = reply_wait(now, now - moved, sent);
    if (!wait) {
      out.cut = wait.error().text;
      EXPECT_EQ(wait.error().kind, NetKind::TimedOut);
      break;
    }
    out.longest_wait = std::max(out.longest_wait, *wait);
    if (next_burst >= reader.pause_from && next_burst - reader.pause_from < reader.pause_for) {
      next_burst = reader.pause_from + reader.pause_for;
    }
    if (next_burst > now + *wait) {
      now += *wait;
      continue;
    }
    now = std::max(now, next_burst);
    next_burst += reader.period;
    taken += std::min(reader.burst, sent - taken);
    if (taken + buffer > sent) {
      sent = std::min(total, taken + buffer);
      moved = now;
    }
  }
  out.at_s = std::chrono::duration<double>(now).count();
  return out;
}

// The pace rule judges a reader by its average and by how long it took
// nothing, never by one long wait.
TEST(HttpTest, ThePaceRuleWeighsTheAverage) {
  constexpr uint64_t MB = 1'000'000;
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t KiB = 1 << 10;
  const std::string too_slowly = "the client read the reply too slowly";
  const std::string stopped = "the client stopped reading the reply";
  struct Case {
    const char* name;
    uint64_t total;
    ReaderModel reader;
    std::string cut;  // empty: the whole reply
    double cut_at_s = 0;
  };
  const Case cases[] = {
      {"10 MB at once every 7 s (1.4 MB/s)", 64 * MiB, {10 * MB, milliseconds(7000)}, ""},
      {"fast, a pause of 25 s, fast again",
       235 * MiB,
       {10 * MB, milliseconds(100), milliseconds(2000), milliseconds(25000)},
       ""},
      {"steady just above the floor", 64 * MiB, {110 * KiB, milliseconds(100)}, ""},
      {"steady below the floor", 235 * MiB, {90 * KiB, milliseconds(100)}, too_slowly, 120.0},
      {"5 MB at once every 7 s", 235 * MiB, {5 * MB, milliseconds(7000)}, too_slowly, 47.9},
      {"fast, then nothing",
       235 * MiB,
       {10 * MB, milliseconds(100), milliseconds(2000), kNever},
       stopped,
       31.9},
      {"nothing at all", 64 * MiB, {10 * MB, milliseconds(100), milliseconds(0), kNever}, too_slowly, 14.5},
  };
  for (const Case& c : cases) {
    Played played = play(c.total, c.reader);
    EXPECT_EQ(played.cut, c.cut) << c.name << " at " << played.at_s << " s";
    if (!c.cut.empty()) {
      EXPECT_NEAR(played.at_s, c.cut_at_s, 0.2) << c.name;
    }
    // The writer looks at the pace again at least every few seconds.
    EXPECT_LE(played.longest_wait, kSendWait) << c.name;
  }
}

// A reader that takes a large burst and then pauses longer than one send
// may wait, while its average stays above the floor, gets the whole reply.
// Real sockets and the real limits: a send that began before the burst goes
// on for its whole wait, so the pause lasts two waits to cover one send that
// moves nothing; the burst is credit enough for that at the floor.
TEST(HttpTest, ABurstThenAPauseKeepsThePace) {
  TcpPair pair;
  const std::string body(12 << 20, 'r');
  const size_t burst = 10 << 20;
  std::string got;
  std::thread reader([&] {
    ASSERT_TRUE(pair.client.set_read_timeout(std::chrono::seconds(60)));
    std::string piece(65536, '\0');
    bool paused = false;
    for (;;) {
      if (!paused && got.size() >= burst) {
        std::this_thread::sleep_for(2 * kSendWait + std::chrono::seconds(1));
        paused = true;
      }
      auto n = pair.client.read_some(piece.data(), piece.size());
      if (!n || *n == 0) return;
      got.append(piece.data(), *n);
    }
  });
  auto written = write_reply(pair.server, "", body, Clock::now());
  pair.server.shutdown_write();
  reader.join();
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(got.size(), body.size());
}

// A request whose whole head has arrived is served while another thread
// holds the admission table: it does not queue for the table's lock, behind
// threads that a loaded machine schedules late.
TEST(HttpTest, AWholeHeadIsServedWhileTheTableIsBusy) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->shared = std::make_shared<Shared>();
  ctx->app = share_app(App("tok"));
  ctx->token = ctx->app->app.token_holder;
  ctx->product = "test";
  ctx->port = 4000;
  TcpPair pair;
  ASSERT_TRUE(
      pair.client.write_all("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAuthorization: Bearer tok\r\n\r\n"));
  Connection conn;
  conn.ctx = ctx;
  conn.socket = std::move(pair.server);
  conn.id = 1;
  conn.peer = PeerAddr::loopback();
  conn.progress.last_ms = mono_ms();
  conn.started = Clock::now() + std::chrono::seconds(60);  // a head deadline no loaded machine meets

  std::unique_lock<std::mutex> busy(ctx->shared->pending_lock);
  std::thread serving([&] { EXPECT_TRUE(handle_connection(conn)); });
  ASSERT_TRUE(pair.client.set_read_timeout(std::chrono::seconds(10)));
  std::string reply;
  char piece[512];
  for (;;) {
    auto n = pair.client.read_some(piece, sizeof piece);
    if (!n || *n == 0) break;
    reply.append(piece, *n);
  }
  busy.unlock();
  serving.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(ctx->shared->pending.empty());
}

TEST(HttpTest, ForgetPendingSaysWhetherTheEntryWasThere) {
  Shared shared;
  Pair pair;
  HeaderProgress progress;
  {
    std::lock_guard<std::mutex> guard(shared.pending_lock);
    push_pending(shared.pending, 7, pair.server, progress, PeerAddr::loopback(), Clock::now());
    push_pending(shared.pending, 8, pair.server, progress, PeerAddr::loopback(), Clock::now());
  }
  EXPECT_TRUE(forget_pending(shared, 7));
  EXPECT_FALSE(forget_pending(shared, 7));
  ASSERT_EQ(shared.pending.size(), 1u);
  EXPECT_EQ(shared.pending[0].conn_id, 8u);
  // The table only refers to the connection's socket: forgetting leaves it open.
  ASSERT_TRUE(pair.server.write_all("x"));
}

// The head's end as seen in the first bytes is where the line-by-line
// reader ends the head.
TEST(HttpTest, WholeHeadsEndWhereTheLineReaderEndsThem) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /\n\n",
      "GET / HTTP/1.1\r\n\r\n{\"body\": 1}\r\n\r\n",
      "GET /x\r\n\nrest",
      "GET /x\n\r\nHost: y\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r",
      "",
  };
  for (const std::string& bytes : cases) {
    Pair pair;
    pair.send(bytes);
    pair.client.shutdown_write();
    ConnReader reader(pair.server);
    HeaderProgress progress;
    auto head = read_request_head(reader, soon().deadline, progress);
    size_t size = whole_head_size(bytes);
    EXPECT_EQ(holds_whole_head(bytes), size != 0) << bytes;
    if (head) {
      EXPECT_EQ(size, head->size()) << bytes;
    } else {
      EXPECT_EQ(size, 0u) << bytes;
    }
  }
}

// Which entry a newcomer may evict, for entries in every state.
TEST(HttpTest, VictimsFollowTheTablePreferences) {
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  const uint64_t now_ms = 100000;
  struct Entry {
    uint64_t bytes;
    bool started;
    uint64_t idle_ms;
    int age_ms;    // in the table
    int began_ms;  // since the connection began
    bool whole = false;
  };
  // A fresh silent entry, a lively trickler past its fair share, a lively
  // trickler within it, one that waited long for its place, a silent entry
  // past its fair share, one past 800 ms, a stalled trickler, an unstarted
  // one with bytes.
  const Entry fresh_silent{0, false, 0, 50, 50};
  const Entry lively_old{40, true, 100, 600, 600};
  const Entry lively_young{40, true, 100, 100, 100};
  const Entry lively_waited{40, true, 100, 50, 700};
  const Entry silent_past_share{0, false, 0, 400, 400};
  const Entry silent_old{0, false, 0, 900, 900};
  const Entry stalled{40, true, 500, 300, 300};
  const Entry unstarted{3, false, 10, 20, 20};
  const Entry seen_whole{40, true, 100, 600, 600, true};
  // Seen whole long ago by a thread that has not run since: the client has
  // sent all of its head, and the entry is not stalled; nor is a short head
  // seen whole.
  const Entry whole_unread{90, true, 900, 0, 950, true};
  const Entry short_whole{7, false, 10, 20, 20, true};
  const Newcomer none{false, false};
  const Newcomer partial{true, false};
  const Newcomer whole{true, true};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Newcomer newcomer;
    std::optional<size_t> victim;
  };
  const Case cases[] = {
      {"nothing eligible", {fresh_silent, lively_old}, none, std::nullopt},
      {"an unstarted head goes first", {silent_old, unstarted}, none, 1},
      {"a stalled head goes before an old silent one", {silent_old, stalled}, none, 1},
      {"an old silent entry", {fresh_silent, silent_old}, none, 1},
      {"a newcomer with bytes takes the oldest silent",
       {lively_old, silent_past_share, fresh_silent},
       partial,
       1},
      {"a lively head is kept from a partial newcomer", {lively_old, lively_young}, partial, std::nullopt},
      {"a whole head takes a lively one past its share", {lively_young, lively_old}, whole, 1},
      {"the share counts the wait for a place", {lively_young, lively_waited}, whole, 1},
      {"a head already seen whole is about to be read", {seen_whole}, whole, std::nullopt},
      {"a head seen whole is never stalled", {whole_unread, short_whole}, none, std::nullopt},
      {"nor taken for a newcomer with bytes", {whole_unread, short_whole}, partial, std::nullopt},
      {"the oldest past its share goes first", {lively_old, silent_past_share}, whole, 0},
      {"within their share all stay, but a silent one", {lively_young, fresh_silent}, whole, 1},
      {"within their share all stay", {lively_young, lively_young}, whole, std::nullopt},
      {"the old preferences come first", {lively_old, silent_old}, whole, 1},
  };
  for (const Case& c : cases) {
    std::vector<HeaderProgress> progress(c.entries.size());
    std::vector<PendingHeader> table;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const Entry& e = c.entries[i];
      progress[i].bytes = e.bytes;
      progress[i].started = e.started;
      progress[i].last_ms = now_ms - e.idle_ms;
      progress[i].whole = e.whole;
      table.push_back(PendingHeader{now - milliseconds(e.age_ms), &progress[i], i, nullptr,
                                    PeerAddr::loopback(), now - milliseconds(e.began_ms)});
    }
    EXPECT_EQ(choose_victim(table, nullptr, now, now_ms, c.newcomer), c.victim) << c.name;
  }
}

TEST(HttpTest, VictimsComeFromTheGivenAddressOnly) {
  const Clock::time_point now = Clock::now();
  HeaderProgress stalled;
  stalled.bytes = 3;  // not started: always eligible
  PeerAddr other = PeerAddr::loopback();
  other.bytes[3] = 2;
  std::vector<PendingHeader> table = {
      {now, &stalled, 1, nullptr, other, now},
      {now, &stalled, 2, nullptr, PeerAddr::loopback(), now},
  };
  const PeerAddr me = PeerAddr::loopback();
  EXPECT_EQ(choose_victim(table, &me, now, 0, Newcomer{}), 1u);
  EXPECT_EQ(choose_victim(table, nullptr, now, 0, Newcomer{}), 0u);
}

}  // namespace
}  // namespace brindlex
