#include "http.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "gate.h"
#include "platform/text.h"

namespace brindlex {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kStartedBytes = 16;
constexpr size_t kPeekBytes = 64;
constexpr milliseconds kWaitPoll{50};
constexpr milliseconds kStartedIdle{450};
constexpr milliseconds kSilentAge{800};
constexpr milliseconds kDiscardRead{200};
constexpr milliseconds kDrainTime{50};
constexpr size_t kDrainBytes = 65536;
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::chrono::seconds kLinger{1};

NetError too_large_head() { return NetError::make(NetKind::InvalidData, "headers are too large"); }

bool quiet_kind(NetKind kind) {
  return kind == NetKind::EndOfInput || kind == NetKind::ConnectionReset ||
         kind == NetKind::ConnectionAborted;
}

// Treats one peek's result for admission: bytes update the progress; nothing
// waiting is no news; the end of input and other errors end the connection.
NetResult<bool> take_peek(const NetResult<size_t>& peeked, HeaderProgress& progress) {
  if (peeked) {
    if (*peeked == 0) return NetError::closed();
    progress.saw(*peeked, false);
    return true;
  }
  NetKind kind = peeked.error().kind;
  if (kind == NetKind::WouldBlock || kind == NetKind::TimedOut || kind == NetKind::Interrupted) return false;
  return peeked.error();
}

// The entry to evict so that a newcomer can be admitted, if any may go. A
// trickling or stalled head goes before a silent one; then the oldest.
std::optional<size_t> choose_victim(const std::vector<PendingHeader>& table, const PeerAddr* only_peer,
                                    Clock::time_point now, uint64_t now_ms, bool newcomer_sent_bytes) {
  std::optional<size_t> best;
  int best_pref = 0;
  std::optional<size_t> oldest_silent;
  for (size_t i = 0; i < table.size(); ++i) {
    const PendingHeader& e = table[i];
    if (only_peer && !(e.peer == *only_peer)) continue;
    uint64_t bytes = e.progress->bytes.load();
    bool started = e.progress->started.load();
    uint64_t last = e.progress->last_ms.load();
    uint64_t idle = now_ms > last ? now_ms - last : 0;
    auto age = now - e.admitted;
    if (bytes == 0 && (!oldest_silent || e.admitted < table[*oldest_silent].admitted)) oldest_silent = i;
    int pref;
    if (started) {
      if (idle < static_cast<uint64_t>(kStartedIdle.count())) continue;
      pref = 0;
    } else if (bytes > 0) {
      pref = 0;
    } else {
      if (age < kSilentAge) continue;
      pref = 1;
    }
    if (!best || pref < best_pref || (pref == best_pref && e.admitted < table[*best].admitted)) {
      best = i;
      best_pref = pref;
    }
  }
  if (!best && newcomer_sent_bytes) return oldest_silent;
  return best;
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

// Wins the connection a place in the admission table, evicting a stalled
// entry when the table is at a limit. `dup` goes to the table on success and
// is closed on failure.
NetResult<void> admit_connection(Shared& shared, const Socket& socket, Socket dup, uint64_t conn_id,
                                 const PeerAddr& peer, const std::shared_ptr<HeaderProgress>& progress,
                                 Clock::time_point head_deadline) {
  WaitingMark mark(shared.waiting);
  char scratch[kPeekBytes];
  for (;;) {
    if (Clock::now() >= head_deadline) return NetError::timed_out();
    BX_ASSIGN_OR_RETURN(bool delivered, take_peek(socket.peek(scratch, sizeof scratch, false), *progress));
    {
      std::lock_guard<std::mutex> guard(shared.pending_lock);
      auto& table = shared.pending;
      Clock::time_point now = Clock::now();
      size_t mine = static_cast<size_t>(
          std::count_if(table.begin(), table.end(), [&](const PendingHeader& e) { return e.peer == peer; }));
      bool admit = table.empty() || (mine < kPerAddressPending && table.size() < kTotalPending);
      if (!admit) {
        const PeerAddr* only = mine >= kPerAddressPending ? &peer : nullptr;
        if (auto victim = choose_victim(table, only, now, mono_ms(), delivered)) {
          // The victim's thread sees the end of its input on its next read.
          table[*victim].stream.shutdown_both();
          table.erase(table.begin() + static_cast<std::ptrdiff_t>(*victim));
          admit = true;
        }
      }
      if (admit) {
        push_pending(table, conn_id, std::move(dup), progress, peer);
        mark.clear();
        return {};
      }
    }
    if (!mark.counted() && !mark.try_count()) {
      return NetError::make(NetKind::ConnectionAborted, "pending table is full");
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(head_deadline - Clock::now());
    if (left <= std::chrono::microseconds(0)) return NetError::timed_out();
    auto wait = std::clamp<std::chrono::microseconds>(left, milliseconds(1), kWaitPoll);
    BX_TRY(socket.set_read_timeout(wait));
    BX_TRY(take_peek(socket.peek(scratch, sizeof scratch, true), *progress));
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void connection_main(std::shared_ptr<const ServerContext> ctx, Socket socket, Socket dup, uint64_t conn_id,
                     PeerAddr peer, std::shared_ptr<HeaderProgress> progress) noexcept {
  // Nothing may escape a thread's entry point: an exception here (an
  // allocation that fails, a library throw) ends only this connection.
  try {
    auto served = handle_connection(*ctx, socket, std::move(dup), conn_id, peer, progress, Clock::now());
    forget_pending(*ctx->shared, conn_id);
    if (!served && !quiet_kind(served.error().kind)) {
      fmt::print(stderr, "brindlex connection closed: {}\n", served.error().text);
    }
  } catch (...) {
    try {
      forget_pending(*ctx->shared, conn_id);
    } catch (...) {
    }
  }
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

std::optional<std::string_view> Incoming::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void push_pending(std::vector<PendingHeader>& table, uint64_t conn_id, Socket stream,
                  std::shared_ptr<HeaderProgress> progress, PeerAddr peer) {
  table.push_back(PendingHeader{Clock::now(), std::move(progress), conn_id, std::move(stream), peer});
}

bool forget_pending(Shared& shared, uint64_t conn_id) {
  // The handles are closed after the lock is released.
  std::vector<PendingHeader> gone;
  {
    std::lock_guard<std::mutex> guard(shared.pending_lock);
    auto& table = shared.pending;
    auto mine = std::stable_partition(table.begin(), table.end(),
                                      [&](const PendingHeader& e) { return e.conn_id != conn_id; });
    if (mine == table.end()) return false;
    gone.assign(std::make_move_iterator(mine), std::make_move_iterator(table.end()));
    table.erase(mine, table.end());
  }
  return true;
}

NetResult<std::string> read_capped_line(ConnReader& reader, size_t cap, const ReadDeadline& deadline,
                                        HeaderProgress* progress) {
  std::string line;
  for (;;) {
    if (deadline.passed()) return NetError::timed_out();
    if (reader.buffered().empty()) BX_TRY(reader.fill(deadline));
    std::string_view avail = reader.buffered();
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    if (line.size() + take > cap) return too_large_head();
    line.append(avail.substr(0, take));
    reader.consume(take);
    if (progress) progress->saw(take, true);
    if (nl != std::string_view::npos) return line;
  }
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
  for (;;) {
    BX_ASSIGN_OR_RETURN(std::string line,
                        read_capped_line(reader, kMaxHead - head.size(), deadline, &progress));
    if (line.empty()) return NetError::closed();
    head += line;
    if ((head.size() >= 4 && head.ends_with("\r\n\r\n")) || (head.size() >= 2 && head.ends_with("\n\n"))) {
      return head;
    }
    if (head.size() > kMaxHead - 1) return too_large_head();
  }
}

NetResult<Incoming> parse_head(std::string_view head) {
  std::string text = utf8_lossy(head);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    size_t at = rest.find("\r\n");
    if (at == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  Incoming req;
  std::string_view line = pieces[0];
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (!words.empty()) req.method = words[0];
  std::string_view target = words.size() > 1 ? words[1] : std::string_view("/");
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  if (req.method.empty() || req.path.empty()) return NetError::make(NetKind::InvalidData, "bad request line");
  for (size_t k = 1; k < pieces.size() && !pieces[k].empty(); ++k) {
    size_t colon = pieces[k].find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(ascii_lower(trim_ws(pieces[k].substr(0, colon))),
                             std::string(trim_ws(pieces[k].substr(colon + 1))));
  }
  return req;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 408:
      return "Request Timeout";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

NetResult<void> finish_http(const Socket& socket, std::optional<std::string_view> origin,
                            const HttpResponse& response) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n", response.status,
      reason_phrase(response.status), response.content_type, response.body.size());
  if (origin && origin_allowed(*origin)) {
    head += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *origin);
  }
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head +=
      "Access-Control-Allow-Headers: authorization, content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n\r\n";
  BX_TRY(socket.write_all(head, response.body));

  // Closing with unread input would reset the connection and could destroy
  // the reply before the client read it, so the server stops sending, then
  // briefly reads what the client still sends.
  socket.set_linger(kLinger);
  socket.shutdown_write();
  (void)socket.set_read_timeout(kDrainTime);
  char scratch[ConnReader::kCapacity];
  size_t drained = 0;
  Clock::time_point began = Clock::now();
  while (Clock::now() - began < kDrainTime && drained < kDrainBytes) {
    auto got = socket.read_some(scratch, sizeof scratch);
    if (!got || *got == 0) break;
    drained += *got;
  }
  return {};
}

NetResult<void> handle_connection(const ServerContext& ctx, const Socket& socket, Socket dup,
                                  uint64_t conn_id, PeerAddr peer,
                                  const std::shared_ptr<HeaderProgress>& progress,
                                  Clock::time_point started) {
  Shared& shared = *ctx.shared;
  (void)socket.set_write_timeout(kWriteTimeout);
  Clock::time_point head_deadline = started + kHeadDeadline;

  auto admitted = admit_connection(shared, socket, std::move(dup), conn_id, peer, progress, head_deadline);
  if (!admitted) {
    if (admitted.error().kind == NetKind::TimedOut) {
      return finish_http(socket, std::nullopt, error_reply(408, kTimedOutText));
    }
    socket.shutdown_both();
    return {};
  }

  ConnReader reader(socket);
  auto head = read_request_head(reader, head_deadline, *progress);
  NetResult<Incoming> request = head ? parse_head(*head) : NetResult<Incoming>(head.error());
  if (!request) {
    forget_pending(shared, conn_id);
    const NetError& e = request.error();
    if (e.kind == NetKind::TimedOut)
      return finish_http(socket, std::nullopt, error_reply(408, kTimedOutText));
    if (e.kind == NetKind::InvalidData) return finish_http(socket, std::nullopt, error_reply(400, e.text));
    return e;
  }
  // An entry that is gone was evicted after the head arrived; its socket is
  // shut down, so the request is abandoned rather than run without a reply.
  if (!forget_pending(shared, conn_id)) return {};

  std::optional<std::string> origin;
  if (auto o = request->header("origin")) origin = std::string(*o);
  ReadDeadline body_deadline{Clock::now() + kBodyDeadline, kBodyReadCap};
  HttpResponse response = dispatch(*request, reader, ctx, body_deadline);
  return finish_http(socket, origin, response);
}

void serve_listener(App app, Socket listener, uint16_t port) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->token = app.token_holder;
  ctx->product = App::brand_name();
  ctx->app = share_app(std::move(app));
  ctx->shared = std::make_shared<Shared>();
  ctx->port = port;
  std::shared_ptr<const ServerContext> context = ctx;

  uint32_t fd_failures = 0;
  uint32_t other_failures = 0;
  // Out of descriptors: pause so that connections can finish and give theirs
  // back, longer while it lasts (2, 4, ... 64 ms), not on the first failure.
  auto descriptor_backoff = [&] {
    if (fd_failures < UINT32_MAX) ++fd_failures;
    other_failures = 0;
    if (fd_failures >= 2)
      std::this_thread::sleep_for(milliseconds(1u << std::min<uint32_t>(fd_failures - 1, 6)));
  };
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      fmt::print(stderr, "brindlex accept: {}\n", errno_error(err).text);
      if (err == ENFILE || err == EMFILE) {
        descriptor_backoff();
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
    auto dup = socket.duplicate();
    if (!dup) {
      // Closed without a reply. When descriptors ran out, back off as for a
      // failed accept: accepting and closing at full speed would drop every
      // waiting connection before any running one could finish.
      int err = dup.error().os_code;
      if (err == ENFILE || err == EMFILE) descriptor_backoff();
      continue;
    }
    fd_failures = 0;
    other_failures = 0;
    try {
      uint64_t conn_id = ctx->shared->next_id.fetch_add(1);
      auto progress = std::make_shared<HeaderProgress>();
      progress->last_ms.store(mono_ms());
      PeerAddr peer = len > 0 ? PeerAddr::from(addr) : PeerAddr::loopback();
      std::thread(connection_main, context, std::move(socket), std::move(*dup), conn_id, peer,
                  std::move(progress))
          .detach();
    } catch (const std::exception& e) {
      // No thread (or no memory for one): this connection is closed, the
      // server goes on.
      fmt::print(stderr, "brindlex connection closed: {}\n", e.what());
    } catch (...) {
    }
  }
}

}  // namespace brindlex
