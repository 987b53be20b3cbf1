// The bottom half of the loopback HTTP server: the accept loop, a thread of
// its own for each connection (a thread that finished one may serve the next
// one accepted), the admission table that decides which connections may read
// their request head, the head reader and the reply writer. Every connection
// carries exactly one request and gets at most one reply, always with
// "Connection: close".
//
// Locks (all leaves, none held across a blocking read or write or a sleep,
// none held while another is taken): the admission table's (an eviction
// shuts the victim's socket down under it), the upload slots', the
// in-flight counter's, each body budget's, the idle threads' list's and each
// idle thread's own. The App lock and the token lock are taken only by the
// gate and router (gate.h), never while one of these is held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.h"
#include "net.h"
#include "save_gate.h"

namespace brindlex {

// Admission and head limits.
inline constexpr size_t kPerAddressPending = 32;
inline constexpr size_t kTotalPending = 96;
inline constexpr unsigned kMaxWaiting = 160;
inline constexpr size_t kMaxHead = 65536;
inline constexpr std::chrono::milliseconds kHeadDeadline{1000};
inline constexpr std::chrono::milliseconds kHeadReadCap{250};
inline constexpr std::chrono::milliseconds kBodyDeadline{20000};
inline constexpr std::chrono::milliseconds kBodyReadCap{5000};
// A connection whose head is still incomplete this long after it began
// (waiting for a place included) has had its fair share of the head
// deadline: a newcomer whose whole head has arrived may take its place when
// the table is at a limit, so that clients trickling their heads cannot keep
// complete requests out. When no entry may go, such a newcomer comes in over
// the limit: it reads its head at once and holds the place for an instant.
inline constexpr std::chrono::milliseconds kHeadFairShare{250};

// Reply limits. A reply must be taken by its reader at a reasonable pace:
// after kReplyGrace the reader must have taken on average at least
// kReplyMinRate bytes a second since the reply began, and it may never go
// kReplyStall without taking anything. A reader that breaks either is cut
// off, so that a slow or stopped reader cannot hold a large reply in memory
// for long. One wait for room in the socket lasts at most kSendWait, so that
// the writer looks at the pace again at least that often; a long pause is
// no fault while the average holds, since readers commonly take all that the
// system buffered for them at once and then pause for seconds.
inline constexpr std::chrono::seconds kSendWait{5};
inline constexpr std::chrono::seconds kReplyGrace{5};
inline constexpr std::chrono::seconds kReplyStall{30};
inline constexpr uint64_t kReplyMinRate = 1048576;

// The pace rule for a reply of which `sent` bytes have gone in `elapsed`
// since it began, the last of them `idle` ago: how long the next wait for
// room may last (1 ms to kSendWait, never past the moment the reader would
// break a limit), or, once it has broken one, the error that cuts it off
// (kind timed out).
NetResult<std::chrono::microseconds> reply_wait(std::chrono::microseconds elapsed,
                                                std::chrono::microseconds idle, uint64_t sent);

// How far one connection has come with its head. Written by the connection's
// thread, read by others under the admission table's lock.
struct HeaderProgress {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> last_ms{0};
  std::atomic<bool> started{false};  // one peek or read saw 16 bytes or more
  std::atomic<bool> whole{false};    // a look while waiting for a place saw the whole head

  // Records `n` bytes seen at once by a peek (bytes becomes the larger) or
  // taken by a read (bytes grows by n).
  void saw(uint64_t n, bool consumed);
};

// One entry of the admission table. The progress and the socket belong to
// the connection; the entry only refers to them. They stay valid while the
// entry is in the table, because a connection removes its entry (under the
// table's lock) before it lets go of either, and others touch them only under
// that lock.
struct PendingHeader {
  Clock::time_point admitted;
  const HeaderProgress* progress = nullptr;
  uint64_t conn_id = 0;
  const Socket* stream = nullptr;  // shut down to evict the connection
  PeerAddr peer;
  Clock::time_point began;  // when the connection's thread began, before any wait for a place
};

// What a connection waiting for a place has sent so far, as its own last
// look at its socket showed.
struct Newcomer {
  bool sent_bytes = false;     // that look found bytes
  bool head_complete = false;  // and they held a whole head (up to the empty line)
  size_t bytes = 0;            // how many it found
};

// The entry to evict so that a newcomer can be admitted, if any may go; only
// entries of `only_peer` are candidates when it is given. A trickling or
// stalled head goes first, then a silent one older than 800 ms (oldest
// first); then, for a newcomer with a whole head, any entry past its fair
// share of time; last, for a newcomer that sent bytes, the oldest silent
// one. An entry whose whole head was seen is never taken.
std::optional<size_t> choose_victim(const std::vector<PendingHeader>& table, const PeerAddr* only_peer,
                                    Clock::time_point now, uint64_t now_ms, Newcomer newcomer);
// The size of the whole head at the start of these bytes (up to and
// including the line break that ends it), 0 when they do not hold it all.
size_t whole_head_size(std::string_view bytes);
// Whether these first bytes of a request hold its whole head.
bool holds_whole_head(std::string_view bytes);

// Upload slots in use: only large uploads take one, counted in both.
struct BodySlots {
  unsigned total = 0;
  unsigned large = 0;
};

// One body size class's budget, of body bytes or of JSON values.
struct ByteBudget {
  std::mutex lock;
  uint64_t used = 0;  // guarded by lock
};

struct Connection;

// A connection thread between two connections, offered to the accept loop.
// Starting a thread (and the first allocations on it) costs more than most
// requests, so a thread that has finished its connection waits a little for
// the next one before it ends; it still serves one connection at a time.
struct IdleThread {
  std::mutex lock;
  std::condition_variable wake;  // notified with `lock` held
  Connection* next = nullptr;    // guarded by lock: the connection handed over
};
inline constexpr std::chrono::seconds kThreadIdle{1};

// The per-listener state shared by every connection thread.
struct Shared {
  std::mutex slots_lock;
  BodySlots slots;  // guarded by slots_lock
  std::mutex pending_lock;
  std::vector<PendingHeader> pending;  // guarded by pending_lock: the admission table
  std::mutex in_flight_lock;
  unsigned in_flight = 0;  // guarded by in_flight_lock: routed requests in flight
  std::array<ByteBudget, 3> byte_budgets;
  std::array<ByteBudget, 3> value_budgets;  // JSON values of body trees, per size class (gate.h)
  std::atomic<uint64_t> next_id{1};
  std::atomic<unsigned> waiting{0};  // connections waiting for an admission place
  std::mutex idle_lock;
  // Guarded by idle_lock: threads waiting for their next connection, the one
  // idle last at the back. An idle thread's own lock is never taken while
  // idle_lock is held, nor the reverse.
  std::vector<IdleThread*> idle;
};

// Everything a connection thread needs besides its own socket; fixed once the
// server listens.
struct ServerContext {
  std::shared_ptr<Shared> shared;
  AppRef app;
  std::shared_ptr<TokenHolder> token;
  // A copy of the App's save gate (copies share one state, and the App
  // keeps its gate for life), so that a request waits at the barrier
  // without taking the App lock.
  SaveGate gate;
  std::string product;  // App::brand_name()
  uint16_t port = 0;
};

// The parsed request head.
struct Incoming {
  std::string method;  // as sent
  std::string path;    // the target before its first "?"
  std::string query;   // after that "?"
  // In the order received; names trimmed and lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Appends an entry admitted now. The table's lock must be held.
void push_pending(std::vector<PendingHeader>& table, uint64_t conn_id, const Socket& stream,
                  const HeaderProgress& progress, PeerAddr peer, Clock::time_point began);
// Removes the entries of a connection; whether one was still there. A
// connection evicted meanwhile finds none.
bool forget_pending(Shared& shared, uint64_t conn_id);

// One line up to and including its "\n", at most `cap` bytes, through the
// reader under the deadline; advances `progress` when given. Errors: "request
// timed out", "connection closed", "headers are too large" (invalid data).
NetResult<std::string> read_capped_line(ConnReader& reader, size_t cap, const ReadDeadline& deadline,
                                        HeaderProgress* progress = nullptr);
// Fills all of `out` or fails.
NetResult<void> read_exact_deadline(ConnReader& reader, char* out, size_t n, const ReadDeadline& deadline);
// Reads and throws away up to n bytes, each read waiting at most 200 ms and
// never past the deadline; stops at the first failure. Never fails.
void discard_some(ConnReader& reader, uint64_t n, const ReadDeadline& deadline);

// Reads lines until the head is complete (an empty line ends it), at most
// 65536 bytes, under the head deadline (a cap of 250 ms per read).
NetResult<std::string> read_request_head(ConnReader& reader, Clock::time_point head_deadline,
                                         HeaderProgress& progress);
// Parses a complete head (ended by an empty line). Error: "bad request line".
NetResult<Incoming> parse_head(std::string_view head);

// Writes the reply (head and body) at the pace the reply limits ask of the
// reader, then lingers, shuts down the sending side and drains what the
// client still sends, for at most 50 ms and 64 KiB. `origin` is echoed only
// when the gate accepts it. A reader that stops or falls below the pace
// fails the write (kind timed out) and the connection is reset, which frees
// what the system still held for it.
NetResult<void> finish_http(const Socket& socket, std::optional<std::string_view> origin,
                            const HttpResponse& response);
// The status line's reason phrase: the standard one for every status the
// server sends (and for the few others a front end commonly sends), "Error"
// for a status outside that table.
std::string_view reason_phrase(uint16_t status);

// Writes head and body under the reply limits, measured from `began`.
NetResult<void> write_reply(const Socket& socket, std::string_view head, std::string_view body,
                            Clock::time_point began);

// One accepted connection, owned by its thread from accept to close.
struct Connection {
  std::shared_ptr<const ServerContext> ctx;
  Socket socket;
  uint64_t id = 0;
  PeerAddr peer;
  HeaderProgress progress;
  Clock::time_point started;  // when its thread began; the head deadline runs from here
  bool listed = false;         // given an entry in the admission table, not yet taken out

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Removes the connection from the admission table, then closes its socket.
  ~Connection();

  // Takes the connection's entry out of the admission table, if it was
  // given one; false when it was evicted meanwhile.
  bool leave_table();
};

// Serves one accepted connection: admission, head, dispatch, reply. Leaves
// the connection out of the admission table, whatever the outcome.
NetResult<void> handle_connection(Connection& conn);

// Shares the App (setting its self reference) and accepts connections on the
// bound listener forever.
[[noreturn]] void serve_listener(App app, Socket listener, uint16_t port);

}  // namespace brindlex
