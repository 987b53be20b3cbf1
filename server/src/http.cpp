#include "http.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>

#include "gate.h"
#include "platform/text.h"

namespace brindlex {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kStartedBytes = 16;
constexpr milliseconds kWaitPoll{50};
constexpr milliseconds kFirstBytesWait{20};
constexpr milliseconds kStartedIdle{450};
constexpr milliseconds kSilentAge{800};
constexpr milliseconds kDiscardRead{200};
constexpr milliseconds kDrainTime{50};
constexpr size_t kDrainBytes = 65536;
constexpr std::chrono::seconds kLinger{1};

NetError too_large_head() { return NetError::make(NetKind::InvalidData, "headers are too large"); }

bool quiet_kind(NetKind kind) {
  return kind == NetKind::EndOfInput || kind == NetKind::ConnectionReset ||
         kind == NetKind::ConnectionAborted;
}

// Treats one look at the socket for admission: bytes update the progress and
// say what the newcomer has sent; nothing waiting is no news; the end of
// input and other errors end the connection.
NetResult<Newcomer> take_peek(const NetResult<std::string_view>& peeked, HeaderProgress& progress) {
  if (peeked) {
    if (peeked->empty()) return NetError::closed();
    progress.saw(peeked->size(), false);
    Newcomer seen{true, holds_whole_head(*peeked), peeked->size()};
    if (seen.head_complete) progress.whole.store(true);
    return seen;
  }
  NetKind kind = peeked.error().kind;
  if (kind == NetKind::WouldBlock || kind == NetKind::TimedOut || kind == NetKind::Interrupted) {
    return Newcomer{};
  }
  return peeked.error();
}

// Counts this connection among those waiting for a place, at most kMaxWaiting
// at once; uncounts it when it is done.
class WaitingMark {
 public:
  explicit WaitingMark(std::atomic<unsigned>& waiting) : waiting_(waiting) {}
  ~WaitingMark() { clear(); }
  bool counted() const { return counted_; }
  bool try_count() {
    unsigned now = waiting_.load();
    do {
      if (now >= kMaxWaiting) return false;
    } while (!waiting_.compare_exchange_weak(now, now + 1));
    counted_ = true;
    return true;
  }
  void clear() {
    if (counted_) waiting_.fetch_sub(1);
    counted_ = false;
  }

 private:
  std::atomic<unsigned>& waiting_;
  bool counted_ = false;
};

// Wins the connection a place in the admission table, evicting another entry
// when the table is at a limit and one may go. The socket is looked at
// through the reader's empty buffer, which holds nothing afterwards.
NetResult<void> admit_connection(Shared& shared, ConnReader& reader, Connection& conn,
                                 Clock::time_point head_deadline) {
  WaitingMark mark(shared.waiting);
  bool looked_again = false;
  for (;;) {
    if (Clock::now() >= head_deadline) return NetError::timed_out();
    BX_ASSIGN_OR_RETURN(Newcomer seen, take_peek(reader.peek(false, {}), conn.progress));
    {
      std::unique_lock<std::mutex> guard(shared.pending_lock, std::defer_lock);
      if (seen.head_complete) {
        // A whole head does not queue for the table either: in a burst on a
        // loaded machine, each turn of the lock waits for its next holder
        // to be scheduled, and hundreds of turns outlast the head deadline.
        // When another thread has the table, it is read at once without an
        // entry, evicting nobody; it needs no place.
        if (!guard.try_lock()) {
          mark.clear();
          return {};
        }
      } else {
        guard.lock();
      }
      auto& table = shared.pending;
      Clock::time_point now = Clock::now();
      size_t mine = static_cast<size_t>(std::count_if(
          table.begin(), table.end(), [&](const PendingHeader& e) { return e.peer == conn.peer; }));
      bool admit = table.empty() || (mine < kPerAddressPending && table.size() < kTotalPending);
      if (!admit) {
        const PeerAddr* only = mine >= kPerAddressPending ? &conn.peer : nullptr;
        if (auto victim = choose_victim(table, only, now, mono_ms(), seen)) {
          // The victim's thread sees the end of its input on its next read.
          table[*victim].stream->shutdown_both();
          table.erase(table.begin() + static_cast<std::ptrdiff_t>(*victim));
          admit = true;
        } else if (seen.head_complete) {
          // A whole head is read at once without waiting for the client, so
          // it never needs to queue for a place it would hold for an
          // instant: it comes in over the limit rather than wait behind
          // heads that may never finish.
          admit = true;
        }
      }
      if (admit) {
        push_pending(table, conn.id, conn.socket, conn.progress, conn.peer, conn.started);
        conn.listed = true;
        mark.clear();
        return {};
      }
    }
    if (!mark.counted() && !mark.try_count()) {
      // A client that has connected but whose first bytes are still on the
      // way may be a whole request: it is looked at once more, shortly,
      // before it is turned away, so that a full waiting list does not
      // refuse complete requests that merely came early.
      if (!seen.sent_bytes && !looked_again) {
        looked_again = true;
        auto wait = std::clamp<std::chrono::microseconds>(
            std::chrono::duration_cast<std::chrono::microseconds>(head_deadline - Clock::now()),
            std::chrono::microseconds(1000), kFirstBytesWait);
        BX_ASSIGN_OR_RETURN(Newcomer later, take_peek(reader.peek(true, wait), conn.progress));
        if (later.sent_bytes) continue;
      }
      return NetError::make(NetKind::ConnectionAborted, "pending table is full");
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(head_deadline - Clock::now());
    if (left <= std::chrono::microseconds(0)) return NetError::timed_out();
    auto wait = std::clamp<std::chrono::microseconds>(left, milliseconds(1), kWaitPoll);
    // Waits for news: a blocking peek returns at once while any byte is
    // there, which would turn every waiter that has sent some into a loop
    // on the table's lock. The next pass's look takes in what came.
    BX_TRY(reader.wait_for_more(seen.bytes, wait));
  }
}

// The text up to the next CR LF (or all of it), taken off the front of
// `rest` together with that CR LF.
std::string_view next_piece(std::string_view& rest) {
  size_t at = rest.find("\r\n");
  std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 2);
  return piece;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Appends one line, up to and including its "\n", to `out`; the line may be
// at most `cap` bytes.
NetResult<void> append_capped_line(ConnReader& reader, size_t cap, const ReadDeadline& deadline,
                                   HeaderProgress* progress, std::string& out) {
  size_t line = 0;
  for (;;) {
    if (reader.buffered().empty()) BX_TRY(reader.fill(deadline));
    std::string_view avail = reader.buffered();
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    if (line + take > cap) return too_large_head();
    out.append(avail.substr(0, take));
    line += take;
    reader.consume(take);
    if (progress) progress->saw(take, true);
    if (nl != std::string_view::npos) return {};
  }
}

// Reads and parses the request head: straight from the reader's buffer when
// the first read brought all of it (the usual case), else line by line.
NetResult<Incoming> take_request_head(ConnReader& reader, Clock::time_point head_deadline,
                                      HeaderProgress& progress) {
  if (reader.buffered().empty()) BX_TRY(reader.fill(ReadDeadline{head_deadline, kHeadReadCap}));
  std::string_view buffered = reader.buffered();
  if (size_t size = whole_head_size(buffered)) {
    progress.saw(size, true);
    NetResult<Incoming> request = parse_head(buffered.substr(0, size));
    reader.consume(size);
    return request;
  }
  BX_ASSIGN_OR_RETURN(std::string head, read_request_head(reader, head_deadline, progress));
  return parse_head(head);
}

// The time a reader at the least acceptable pace needs for `bytes`.
std::chrono::microseconds pace_for(uint64_t bytes) {
  return std::chrono::microseconds(bytes / kReplyMinRate * 1000000 +
                                   bytes % kReplyMinRate * 1000000 / kReplyMinRate);
}

// Writes the reply, lingers, stops sending and drains what the client still
// sends through `scratch`. On a failed write the connection is set to be
// reset when it closes, so what the system still holds for it is dropped at
// once rather than trickled out.
NetResult<void> send_reply(const Socket& socket, std::optional<std::string_view> origin,
                           const HttpResponse& response, std::span<char> scratch) {
  fmt::memory_buffer head;
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                 response.status, reason_phrase(response.status), response.content_type,
                 response.body.size());
  if (origin && origin_allowed(*origin)) {
    fmt::format_to(std::back_inserter(head), "Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
  }
  for (const auto& [name, value] : response.headers) {
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
  }
  constexpr std::string_view kTail =
      "Access-Control-Allow-Headers: authorization, content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n\r\n";
  head.append(kTail.data(), kTail.data() + kTail.size());
  auto written = write_reply(socket, std::string_view(head.data(), head.size()), response.body, Clock::now());
  if (!written) {
    socket.set_linger(std::chrono::seconds(0));
    return written.error();
  }

  // Closing with unread input would reset the connection and could destroy
  // the reply before the client read it, so the server stops sending, then
  // briefly reads what the client still sends.
  socket.set_linger(kLinger);
  socket.shutdown_write();
  (void)socket.set_read_timeout(kDrainTime);
  size_t drained = 0;
  Clock::time_point began = Clock::now();
  while (Clock::now() - began < kDrainTime && drained < kDrainBytes) {
    auto got = socket.read_some(scratch.data(), scratch.size());
    if (!got || *got == 0) break;
    drained += *got;
  }
  return {};
}

// Serves one connection and lets go of it (closing its socket) before the
// thread is offered for another.
void serve(std::unique_ptr<Connection> conn) noexcept {
  // Nothing may escape a thread's entry point: an exception here (an
  // allocation that fails, a library throw) ends only this connection.
  try {
    conn->started = Clock::now();
    auto served = handle_connection(*conn);
    if (!served && !quiet_kind(served.error().kind)) {
      fmt::print(stderr, "brindlex connection closed: {}\n", served.error().text);
    }
  } catch (...) {
  }
}

// Offers the thread for the next connection for up to kThreadIdle: the
// connection handed over, or null when none came (the thread then ends).
Connection* wait_for_next(Shared& shared, IdleThread& self) noexcept {
  try {
    std::lock_guard<std::mutex> guard(shared.idle_lock);
    shared.idle.push_back(&self);
  } catch (...) {
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(self.lock);
  if (self.wake.wait_for(lock, kThreadIdle, [&] { return self.next != nullptr; })) {
    return std::exchange(self.next, nullptr);
  }
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(shared.idle_lock);
    auto listed = std::find(shared.idle.begin(), shared.idle.end(), &self);
    if (listed != shared.idle.end()) {
      shared.idle.erase(listed);
      return nullptr;
    }
  }
  // The accept loop took the thread off the list meanwhile: a connection is
  // on its way.
  lock.lock();
  self.wake.wait(lock, [&] { return self.next != nullptr; });
  return std::exchange(self.next, nullptr);
}

// Gives the connection to the thread that went idle last, if any is idle.
bool hand_to_idle(Shared& shared, Connection* conn) {
  IdleThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(shared.idle_lock);
    if (shared.idle.empty()) return false;
    thread = shared.idle.back();
    shared.idle.pop_back();
  }
  // Off the list, the thread waits for this hand-over and cannot end first.
  std::lock_guard<std::mutex> guard(thread->lock);
  thread->next = conn;
  thread->wake.notify_one();
  return true;
}

void* connection_thread(void* arg) noexcept {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  // The listener's state outlives every connection; the thread keeps its own
  // hold on it for the time it stays idle.
  std::shared_ptr<Shared> shared = conn->ctx->shared;
  IdleThread self;
  while (conn) {
    serve(std::move(conn));
    conn.reset(wait_for_next(*shared, self));
  }
  return nullptr;
}

}  // namespace

void HeaderProgress::saw(uint64_t n, bool consumed) {
  if (consumed) {
    bytes.fetch_add(n);
  } else {
    uint64_t seen = bytes.load();
    while (seen < n && !bytes.compare_exchange_weak(seen, n)) {
    }
  }
  last_ms.store(mono_ms());
  if (n >= kStartedBytes) started.store(true);
}

size_t whole_head_size(std::string_view bytes) {
  // The head ends at the first line break after which it ends with CR LF CR
  // LF or with LF LF, as the line-by-line reader finds it.
  size_t crlf = bytes.find("\r\n\r\n");
  size_t lf = bytes.find("\n\n");
  size_t end =
      std::min(crlf == std::string_view::npos ? crlf : crlf + 4, lf == std::string_view::npos ? lf : lf + 2);
  return end == std::string_view::npos ? 0 : end;
}

bool holds_whole_head(std::string_view bytes) { return whole_head_size(bytes) != 0; }

std::optional<size_t> choose_victim(const std::vector<PendingHeader>& table, const PeerAddr* only_peer,
                                    Clock::time_point now, uint64_t now_ms, Newcomer newcomer) {
  std::optional<size_t> best;
  int best_pref = 0;
  std::optional<size_t> oldest_silent;
  for (size_t i = 0; i < table.size(); ++i) {
    const PendingHeader& e = table[i];
    if (only_peer && !(e.peer == *only_peer)) continue;
    // A head seen whole is waiting for its own thread, not for its client,
    // however long ago that look was: it leaves the table once read.
    if (e.progress->whole.load()) continue;
    uint64_t bytes = e.progress->bytes.load();
    bool started = e.progress->started.load();
    uint64_t last = e.progress->last_ms.load();
    uint64_t idle = now_ms > last ? now_ms - last : 0;
    auto age = now - e.admitted;
    if (bytes == 0 && (!oldest_silent || e.admitted < table[*oldest_silent].admitted)) oldest_silent = i;
    // Past its fair share, an incomplete head gives way to a whole one,
    // however lively it is.
    const bool past_share = newcomer.head_complete && now - e.began >= kHeadFairShare;
    int pref;
    if (started && idle >= static_cast<uint64_t>(kStartedIdle.count())) {
      pref = 0;
    } else if (!started && bytes > 0) {
      pref = 0;
    } else if (bytes == 0 && age >= kSilentAge) {
      pref = 1;
    } else if (past_share) {
      pref = 2;
    } else {
      continue;
    }
    if (!best || pref < best_pref || (pref == best_pref && e.admitted < table[*best].admitted)) {
      best = i;
      best_pref = pref;
    }
  }
  if (!best && newcomer.sent_bytes) return oldest_silent;
  return best;
}

std::optional<std::string_view> Incoming::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void push_pending(std::vector<PendingHeader>& table, uint64_t conn_id, const Socket& stream,
                  const HeaderProgress& progress, PeerAddr peer, Clock::time_point began) {
  table.push_back(PendingHeader{Clock::now(), &progress, conn_id, &stream, peer, began});
}

bool forget_pending(Shared& shared, uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(shared.pending_lock);
  auto& table = shared.pending;
  // Stable: among entries admitted at the same instant, the one nearer the
  // front is evicted first.
  auto mine = std::remove_if(table.begin(), table.end(),
                             [&](const PendingHeader& e) { return e.conn_id == conn_id; });
  if (mine == table.end()) return false;
  table.erase(mine, table.end());
  return true;
}

NetResult<std::string> read_capped_line(ConnReader& reader, size_t cap, const ReadDeadline& deadline,
                                        HeaderProgress* progress) {
  std::string line;
  BX_TRY(append_capped_line(reader, cap, deadline, progress, line));
  return line;
}

NetResult<void> read_exact_deadline(ConnReader& reader, char* out, size_t n, const ReadDeadline& deadline) {
  size_t done = 0;
  while (done < n) {
    BX_ASSIGN_OR_RETURN(size_t got, reader.read_some(out + done, n - done, deadline));
    done += got;
  }
  return {};
}

void discard_some(ConnReader& reader, uint64_t n, const ReadDeadline& deadline) {
  char scratch[ConnReader::kCapacity];
  while (n > 0) {
    if (deadline.passed()) return;
    ReadDeadline each{deadline.deadline, kDiscardRead};
    auto got = reader.read_once(scratch, static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch)),
                                each.per_read());
    if (!got) {
      if (got.error().kind == NetKind::Interrupted) continue;
      return;
    }
    if (*got == 0) return;
    n -= *got;
  }
}

NetResult<std::string> read_request_head(ConnReader& reader, Clock::time_point head_deadline,
                                         HeaderProgress& progress) {
  ReadDeadline deadline{head_deadline, kHeadReadCap};
  std::string head;
  // Room for a usual head at once; a larger one grows as lines arrive.
  head.reserve(std::max<size_t>(512, reader.buffered().size()));
  for (;;) {
    size_t before = head.size();
    BX_TRY(append_capped_line(reader, kMaxHead - head.size(), deadline, &progress, head));
    if (head.size() == before) return NetError::closed();
    if ((head.size() >= 4 && head.ends_with("\r\n\r\n")) || (head.size() >= 2 && head.ends_with("\n\n"))) {
      return head;
    }
    if (head.size() > kMaxHead - 1) return too_large_head();
  }
}

NetResult<Incoming> parse_head(std::string_view head) {
  // Valid UTF-8 (the usual case) is parsed in place; anything else through a
  // copy with the bad sequences replaced.
  std::string lossy;
  std::string_view text = head;
  if (!is_valid_utf8(head)) {
    lossy = utf8_lossy(head);
    text = lossy;
  }
  // The pieces between CR LF pairs: the request line, then header lines up
  // to the first empty piece.
  std::string_view rest = text;
  std::string_view line = next_piece(rest);
  std::string_view words[2];
  size_t count = 0;
  size_t i = 0;
  while (i < line.size() && count < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words[count++] = line.substr(start, i - start);
  }
  Incoming req;
  if (count > 0) req.method = words[0];
  std::string_view target = count > 1 ? words[1] : std::string_view("/");
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  if (req.method.empty() || req.path.empty()) return NetError::make(NetKind::InvalidData, "bad request line");

  // Each header line as (name, value), untrimmed; a line without ":" is
  // skipped. Walked twice, so that the list is allocated once.
  auto each_header = [rest](auto&& take) {
    std::string_view lines = rest;
    while (!lines.empty()) {
      std::string_view piece = next_piece(lines);
      if (piece.empty()) break;
      size_t colon = piece.find(':');
      if (colon != std::string_view::npos) take(piece.substr(0, colon), piece.substr(colon + 1));
    }
  };
  size_t headers = 0;
  each_header([&](std::string_view, std::string_view) { ++headers; });
  req.headers.reserve(headers);
  each_header([&](std::string_view name, std::string_view value) {
    req.headers.emplace_back(ascii_lower(trim_ws(name)), std::string(trim_ws(value)));
  });
  return req;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

NetResult<std::chrono::microseconds> reply_wait(std::chrono::microseconds elapsed,
                                                std::chrono::microseconds idle, uint64_t sent) {
  auto behind = elapsed - (kReplyGrace + pace_for(sent));
  if (behind >= std::chrono::microseconds(0)) {
    return NetError::make(NetKind::TimedOut, "the client read the reply too slowly");
  }
  auto quiet = idle - kReplyStall;
  if (quiet >= std::chrono::microseconds(0)) {
    return NetError::make(NetKind::TimedOut, "the client stopped reading the reply");
  }
  return std::clamp<std::chrono::microseconds>(std::min(-behind, -quiet), milliseconds(1), kSendWait);
}

NetResult<void> write_reply(const Socket& socket, std::string_view head, std::string_view body,
                            Clock::time_point began) {
  const uint64_t total = head.size() + body.size();
  uint64_t sent = 0;
  // When a send last took bytes; a waiting send reports them when it
  // returns, which is at most one wait after they went.
  Clock::time_point moved = began;
  // The first send does not wait: most replies fit in the socket's buffer,
  // and then no time-out needs to be set.
  bool wait = false;
  std::chrono::microseconds timeout{-1};
  while (sent < total) {
    std::string_view h = sent < head.size() ? head.substr(sent) : std::string_view();
    std::string_view b = sent <= head.size() ? body : body.substr(sent - head.size());
    if (wait) {
      using std::chrono::duration_cast;
      using std::chrono::microseconds;
      Clock::time_point now = Clock::now();
      BX_ASSIGN_OR_RETURN(microseconds each, reply_wait(duration_cast<microseconds>(now - began),
                                                        duration_cast<microseconds>(now - moved), sent));
      if (each != timeout) {
        BX_TRY(socket.set_write_timeout(each));
        timeout = each;
      }
    }
    auto n = socket.send_some(h, b, wait);
    if (n) {
      sent += *n;
      moved = Clock::now();
      continue;
    }
    NetKind kind = n.error().kind;
    if (kind == NetKind::Interrupted) continue;
    if (kind == NetKind::WouldBlock && !wait) {
      wait = true;
      continue;
    }
    // A wait that ran out is no verdict of its own: the next turn weighs
    // the pace.
    if (kind == NetKind::TimedOut || kind == NetKind::WouldBlock) continue;
    return n.error();
  }
  return {};
}

NetResult<void> finish_http(const Socket& socket, std::optional<std::string_view> origin,
                            const HttpResponse& response) {
  char scratch[ConnReader::kCapacity];
  return send_reply(socket, origin, response, scratch);
}

Connection::~Connection() {
  // Out of the table before the socket closes: the table refers to it.
  leave_table();
}

bool Connection::leave_table() {
  if (!listed) return true;
  listed = false;
  return forget_pending(*ctx->shared, id);
}

NetResult<void> handle_connection(Connection& conn) {
  Shared& shared = *conn.ctx->shared;
  Clock::time_point head_deadline = conn.started + kHeadDeadline;
  ConnReader reader(conn.socket);

  auto admitted = admit_connection(shared, reader, conn, head_deadline);
  if (!admitted) {
    if (admitted.error().kind == NetKind::TimedOut) {
      return send_reply(conn.socket, std::nullopt, error_reply(408, kTimedOutText), reader.scratch());
    }
    conn.socket.shutdown_both();
    return {};
  }

  NetResult<Incoming> request = take_request_head(reader, head_deadline, conn.progress);
  if (!request) {
    conn.leave_table();
    const NetError& e = request.error();
    if (e.kind == NetKind::TimedOut) {
      return send_reply(conn.socket, std::nullopt, error_reply(408, kTimedOutText), reader.scratch());
    }
    if (e.kind == NetKind::InvalidData) {
      return send_reply(conn.socket, std::nullopt, error_reply(400, e.text), reader.scratch());
    }
    return e;
  }
  // An entry that is gone was evicted after the head arrived; its socket is
  // shut down, so the request is abandoned rather than run without a reply.
  if (!conn.leave_table()) return {};

  std::optional<std::string_view> origin = request->header("origin");
  ReadDeadline body_deadline{Clock::now() + kBodyDeadline, kBodyReadCap};
  HttpResponse response = dispatch(*request, reader, *conn.ctx, body_deadline);
  return send_reply(conn.socket, origin, response, reader.scratch());
}

void serve_listener(App app, Socket listener, uint16_t port) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->token = app.token_holder;
  ctx->gate = app.save_gate();
  ctx->product = App::brand_name();
  ctx->app = share_app(std::move(app));
  ctx->shared = std::make_shared<Shared>();
  ctx->port = port;
  std::shared_ptr<const ServerContext> context = ctx;

  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);

  uint32_t fd_failures = 0;
  uint32_t other_failures = 0;
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      fmt::print(stderr, "brindlex accept: {}\n", errno_error(err).text);
      if (err == ENFILE || err == EMFILE) {
        // Out of descriptors: pause so that connections can finish and give
        // theirs back, longer while it lasts (2, 4, ... 64 ms), not on the
        // first failure.
        if (fd_failures < UINT32_MAX) ++fd_failures;
        other_failures = 0;
        if (fd_failures >= 2)
          std::this_thread::sleep_for(milliseconds(1u << std::min<uint32_t>(fd_failures - 1, 6)));
      } else {
        if (other_failures < UINT32_MAX) ++other_failures;
        fd_failures = 0;
        if (other_failures > 63) {
          std::this_thread::sleep_for(milliseconds(1));
          other_failures = 0;
        }
      }
      continue;
    }
    Socket socket(fd);
    fd_failures = 0;
    other_failures = 0;
    try {
      // One allocation per connection: its thread owns it and frees it.
      auto conn = std::make_unique<Connection>();
      conn->ctx = context;
      conn->socket = std::move(socket);
      conn->id = ctx->shared->next_id.fetch_add(1);
      conn->peer = len > 0 ? PeerAddr::from(addr) : PeerAddr::loopback();
      conn->progress.last_ms.store(mono_ms());
      if (hand_to_idle(*ctx->shared, conn.get())) {
        conn.release();
        continue;
      }
      pthread_t thread;
      int err = ::pthread_create(&thread, &detached, connection_thread, conn.get());
      if (err != 0) {
        // No thread: this connection is closed, the server goes on.
        fmt::print(stderr, "brindlex connection closed: {}\n", errno_error(err).text);
        continue;
      }
      conn.release();
    } catch (const std::exception& e) {
      // No memory for the connection: it is closed, the server goes on.
      fmt::print(stderr, "brindlex connection closed: {}\n", e.what());
    } catch (...) {
    }
  }
}

}  // namespace brindlex
