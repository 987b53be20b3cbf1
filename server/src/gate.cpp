/*
 * Turns a parsed request head into a reply. dispatch checks the declared size, Host and Origin,
 * preflight and token, and answers the health check. It then takes an upload slot for a large or
 * unsized POST or PUT, and reads the body through read_body into the byte budget of its size
 * class. A replacement is prepared with prepare_body and handed to replace_document. Every other
 * request goes to routed_road, which prepares the body, takes an in-flight place and the App lock,
 * and runs the route's function from kRoutes through handle_request. A publishing route waits at
 * the barrier before it works and for durability after it works, holding no lock during either
 * wait.
 */
#include "gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "mcp.h"
#include "platform/text.h"
#include "views.h"

namespace brindlex {

namespace {

using std::chrono::milliseconds;

// The most time one read of a drain may take. It keeps a silent client from holding the connection
// for the whole body deadline.
constexpr milliseconds kDrainRead{200};

// Compares two strings without regard to case by upper-casing ASCII letters only. Other bytes must
// match exactly, so "post" equals "POST" but a non-ASCII letter is never folded.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// A request counts as chunked when its first Transfer-Encoding value contains "chunked" anywhere,
// in any case; for example "gzip, Chunked" matches.
bool is_chunked(const Incoming& request) {
  auto te = header_value(request);
  return te && ascii_lower(*te).find("chunked") != std::string::npos;
}

// Both kinds matter to dispatch: InvalidData becomes 413, QuotaExceeded becomes 503 "too many
// uploads".
NetError body_too_large() { return NetError::make(NetKind::InvalidData, "request body is too large"); }
NetError too_many_uploads() { return NetError::make(NetKind::QuotaExceeded, "too many uploads"); }

// Clamps at the largest uint64_t instead of wrapping. For a = max - 1 and b = 5 the result is max,
// so a huge declared chunk can never wrap a total back under a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A deadline for one read of a drain: 200 ms, never past the body's.
ReadDeadline drain_deadline(const ReadDeadline& body) {
  // The budget field repeats kDrainRead. The absolute deadline is the sooner of now plus 200 ms
  // and the body's own deadline.
  return ReadDeadline{std::min(Clock::now() + kDrainRead, body.deadline), kDrainRead};
}

// Throws away the rest of a chunked body after a chunk was refused, so the
// client that is still sending can read the reply; bounded by 64 MiB and by
// short reads. Any failure just stops it.
void drain_chunks(ConnReader& reader, uint64_t size, const ReadDeadline& deadline) {
  // At most kMaxBody bytes are thrown away in all, across every chunk.
  uint64_t allowance = kMaxBody;
  for (;;) {
    // The refused chunk's bytes are discarded first, but only as many as the allowance left.
    uint64_t take = std::min(size, allowance);
    discard_some(reader, take, deadline);
    // A chunk that reaches the allowance ends the drain. Nothing after it is read, so the stream
    // position is left inside that chunk.
    if (size >= allowance) return;
    allowance -= take;
    char crlf[2];
    // The CRLF after the chunk's data and the next size line are each read under a fresh 200 ms
    // deadline.
    if (!read_exact_deadline(reader, crlf, 2, drain_deadline(deadline))) return;
    auto line = read_capped_line(reader, kChunkLineCap, drain_deadline(deadline));
    if (!line) return;
    auto next = parse_chunk_size(*line);
    if (!next) return;
    if (*next == 0) {
      (void)read_capped_line(reader, kChunkLineCap, drain_deadline(deadline));
      return;
    }
    size = *next;
  }
}

// Reads chunk after chunk until a size of zero. It fails as InvalidData on a malformed size line
// or a running total above kMaxBody. It fails as QuotaExceeded when the byte reserve cannot take a
// chunk, after draining what the client still sends.
NetResult<std::string> read_chunked(ConnReader& reader, ByteReserve& reserve, const ReadDeadline& deadline) {
  std::string body;
  uint64_t total = 0;
  for (;;) {
    // The size line is capped at kChunkLineCap bytes, so an endless line cannot grow memory.
    BX_ASSIGN_OR_RETURN(std::string line, read_capped_line(reader, kChunkLineCap, deadline));
    auto size = parse_chunk_size(line);
    if (!size) return NetError::make(NetKind::InvalidData, "malformed chunk size");
    if (*size == 0) {
      // After the last chunk, a single line is consumed: the empty line that ends the body.
      BX_TRY(read_capped_line(reader, kChunkLineCap, deadline));
      return body;
    }
    // The total is checked against kMaxBody before any reservation. For example, chunks of 40 MiB
    // and then 30 MiB fail on the second with 413 and nothing is reserved for it.
    total = saturating_add(total, *size);
    if (total > kMaxBody) return body_too_large();
    // The whole declared chunk size is reserved in the budget before its bytes are read.
    if (!reserve.try_grow(*size)) {
      drain_chunks(reader, *size, deadline);
      return too_many_uploads();
    }
    // The chunk's bytes are taken piece by piece: memory follows the bytes
    // that arrived, not the size a client declared.
    uint64_t missing = *size;
    while (missing > 0) {
      // Pieces are at most kBodyPiece (64 KiB). A client that declares a large chunk and then
      // stalls leaves at most one piece allocated beyond what has arrived.
      size_t want = static_cast<size_t>(std::min<uint64_t>(missing, kBodyPiece));
      size_t old = body.size();
      body.resize(old + want);
      BX_TRY(read_exact_deadline(reader, body.data() + old, want, deadline));
      missing -= want;
    }
    char crlf[2];
    // Consumes the two bytes that end each chunk's data.
    BX_TRY(read_exact_deadline(reader, crlf, 2, deadline));
  }
}

// Reads exactly n bytes of a Content-Length body. A body up to kLargeUpload reserves its bytes as
// they arrive. A larger one reserves all n at once after its first read, and from then on reads
// straight into a string sized for n.
NetResult<std::string> read_sized(ConnReader& reader, uint64_t n, ByteReserve& reserve,
                                  const ReadDeadline& deadline) {
  // Memory follows the bytes that arrived and the budget: until a body's
  // bytes are reserved they pass through this small buffer, never through
  // one sized from the declared length.
  char scratch[ConnReader::kCapacity];
  // Stays empty until bytes are granted; the scratch buffer is what takes each read first.
  std::string body;
  uint64_t missing = n;
  // Set only for a body above kLargeUpload whose whole length was granted. From then on no further
  // reservation is made.
  bool whole_reserved = false;
  while (missing > 0) {
    if (whole_reserved) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(missing, kBodyPiece));
      size_t old = body.size();
      body.resize(old + want);
      // read_some may return fewer bytes than asked, so the string is shrunk back to what arrived
      // before the next round.
      auto got = reader.read_some(body.data() + old, want, deadline);
      if (!got) return got.error();
      body.resize(old + *got);
      missing -= *got;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(missing, sizeof scratch));
    // Each read before the whole body is reserved is limited to the reader's buffer capacity.
    BX_ASSIGN_OR_RETURN(size_t got, reader.read_some(scratch, want, deadline));
    missing -= got;
    bool granted = true;
    // For a small body, each read reserves only the bytes it got; a 500-byte body in three reads
    // reserves three times.
    if (n <= kLargeUpload) {
      granted = reserve.try_grow(got);
    } else {
      // A large body is reserved whole once its first bytes arrived, so a
      // request that cannot fit is refused before it holds anything.
      granted = reserve.try_grow(n);
      // Granting n at once means a body of, say, 30 MiB is refused when its class budget lacks 30
      // MiB, before any of it is kept.
      whole_reserved = granted;
      if (granted) body.reserve(static_cast<size_t>(n));
    }
    if (!granted) {
      // The bytes the client still owes are read and thrown away so it can read the 503, then the
      // request fails as QuotaExceeded.
      discard_some(reader, missing, deadline);
      return too_many_uploads();
    }
    // Reached only for a small body, or for the first read of a large body once it was granted.
    body.append(scratch, got);
  }
  return body;
}

// One upload slot; given back when the request ends.
class BodyGuard {
 public:
  // Constructed only after dispatch has already counted the slot under slots_lock. The guard only
  // gives it back.
  explicit BodyGuard(Shared& shared) : shared_(shared) {}
  // Gives back one of each count, the total and the large slots, both taken together in dispatch.
  // Each count stops at zero rather than wrapping.
  ~BodyGuard() {
    std::lock_guard<std::mutex> guard(shared_.slots_lock);
    if (shared_.slots.total > 0) --shared_.slots.total;
    if (shared_.slots.large > 0) --shared_.slots.large;
  }
  BodyGuard(const BodyGuard&) = delete;
  BodyGuard& operator=(const BodyGuard&) = delete;

 private:
  Shared& shared_;
};

// One place among the routed requests in flight.
class InFlightPlace {
 public:
  // Holds nothing until take succeeds; release is safe to call any number of times.
  explicit InFlightPlace(Shared& shared) : shared_(shared) {}
  ~InFlightPlace() { release(); }
  InFlightPlace(const InFlightPlace&) = delete;
  InFlightPlace& operator=(const InFlightPlace&) = delete;

  // Refuses once kMaxInFlight (32) routed requests hold a place. The caller answers 503.
  bool take() {
    std::lock_guard<std::mutex> guard(shared_.in_flight_lock);
    if (shared_.in_flight >= kMaxInFlight) return false;
    ++shared_.in_flight;
    held_ = true;
    return true;
  }
  // routed_road calls this by hand before waiting at the barrier and once the route is done, so a
  // waiting request holds no place. The destructor covers early returns.
  void release() {
    if (!held_) return;
    std::lock_guard<std::mutex> guard(shared_.in_flight_lock);
    if (shared_.in_flight > 0) --shared_.in_flight;
    held_ = false;
  }

 private:
  Shared& shared_;
  bool held_ = false;
};

// Replaced becomes 409, because the edit belongs to a document that no longer exists. Every other
// outcome short of durable, such as a timed-out wait, becomes 503.
HttpResponse not_durable_reply(Durability outcome) {
  if (outcome == Durability::Replaced) {
    return error_reply(409, "the document was replaced before this edit was saved");
  }
  return error_reply(503, "the edit is not durable yet");
}

HttpResponse internal_error() { return error_reply(500, "internal error"); }

// The body as JSON: as prepared, or read now for a route the gate did not
// know as a JSON route.
const JsonBody& json_of(PreparedBody& body) {
  // Built lazily from the raw bytes when prepare_body left it empty. For a Json route this happens
  // under the App lock and outside the value budget.
  if (!body.json) body.json.emplace(body.bytes);
  return *body.json;
}

// Drops the body's tree and gives its values back to the budget.
void drop_prepared(PreparedBody& body, ValueReserve& values) {
  // Both optionals are emptied first, so the tree is gone before its count leaves the budget.
  body.json.reset();
  body.registry.reset();
  // The budget is released early even though the ValueReserve object lives on. The body may be
  // prepared again and reserve anew.
  values.release();
}

HttpResponse mcp_route(App& app, std::string_view, PreparedBody& body) {
  // When mcp_response gives no reply text, the request is answered 202 with no body.
  std::optional<std::string> reply = mcp::mcp_response(app, json_of(body));
  if (!reply) return HttpResponse::empty(202);
  return HttpResponse::bytes(200, "application/json", std::move(*reply));
}

HttpResponse registry_route(App& app, std::string_view, PreparedBody& body) {
  // Without a prepared registry (the route reached without RegistryDump preparation) the App
  // parses the bytes itself; otherwise the already parsed registry is moved in.
  if (!body.registry) return app.load_registry(body.bytes);
  return app.load_registry(body.bytes, std::move(*body.registry));
}

using B = BodyForm;
// Names the publishes column of kRoutes. Routes marked with it wait at the barrier before running
// and for durability afterwards.
constexpr bool kPublishes = true;

// The one list of what the server answers. The health check, the two
// replacements and the download are taken on by the gate's own roads; the
// others run here under the App lock.
const Route kRoutes[] = {
    {"GET", "/api/health", Road::Health, B::Unread, false, nullptr},
    {"GET", "/api/document", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return HttpResponse::json(200, app.document_json()); }},
    {"POST", "/api/document/new", Road::Replacement, B::Json, false, nullptr},
    {"PUT", "/api/document", Road::Replacement, B::Unread, false, nullptr},
    {"POST", "/api/document/resize", Road::Routed, B::Json, kPublishes,
     [](App& app, std::string_view, PreparedBody& body) { return app.resize_document(json_of(body)); }},
    {"POST", "/api/size-estimate", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.size_estimate(json_of(body)); }},
    {"POST", "/api/edit", Road::Routed, B::Json, kPublishes,
     [](App& app, std::string_view, PreparedBody& body) { return app.edit(json_of(body)); }},
    {"POST", "/api/mix", Road::Routed, B::Json, kPublishes,
     [](App& app, std::string_view, PreparedBody& body) { return app.mix_request(json_of(body)); }},
    {"POST", "/api/undo", Road::Routed, B::Unread, kPublishes,
     [](App& app, std::string_view, PreparedBody&) { return app.undo(); }},
    {"POST", "/api/redo", Road::Routed, B::Unread, kPublishes,
     [](App& app, std::string_view, PreparedBody&) { return app.redo(); }},
    {"GET", "/api/blocks", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return app.blocks_json(); }},
    {"GET", "/api/export", Road::Routed, B::Unread, false,
     [](App& app, std::string_view query, PreparedBody&) { return app.export_response(query); }},
    {"GET", "/api/catalog", Road::Routed, B::Unread, false,
     [](App& app, std::string_view query, PreparedBody&) {
       // The query string is passed straight to catalog_json; this route reads no body.
       return HttpResponse::json(200, app.catalog_json(query));
     }},
    {"GET", "/api/settings", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return HttpResponse::json(200, app.settings_json()); }},
    {"POST", "/api/jars", Road::Routed, B::Unread, false,
     [](App& app, std::string_view query, PreparedBody& body) { return app.add_jar(query, body.bytes); }},
    {"POST", "/api/jars/paths", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.add_jar_paths(json_of(body)); }},
    {"POST", "/api/registry", Road::Routed, B::RegistryDump, false, registry_route},
    {"POST", "/api/vanilla", Road::Download, B::Unread, false, nullptr},
    {"GET", "/api/pack", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return HttpResponse::json(200, app.pack_json()); }},
    {"GET", "/api/textures", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return HttpResponse::json(200, app.textures_json()); }},
    {"POST", "/api/textures", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) {
       // The body's JSON is turned into a list of texture ids first, and textures_for answers only
       // those.
       return HttpResponse::json(200, app.textures_for(texture_request_ids(json_of(body))));
     }},
    {"GET", "/api/texture", Road::Routed, B::Unread, false,
     [](App& app, std::string_view query, PreparedBody&) { return app.texture_response(query); }},
    {"POST", "/api/colors", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.colors_response(json_of(body)); }},
    {"POST", "/api/appearance", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.appearance_response(json_of(body)); }},
    {"POST", "/api/image-to-blocks", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.image_to_blocks_response(json_of(body)); }},
    {"POST", "/api/camera", Road::Routed, B::Json, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.store_camera(json_of(body)); }},
    {"POST", "/api/viewport", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody& body) { return app.store_viewport(body.bytes); }},
    {"POST", "/api/token/rotate", Road::Routed, B::Unread, false,
     [](App& app, std::string_view, PreparedBody&) { return app.rotate_token(); }},
    {"POST", "/mcp", Road::Routed, B::Json, kPublishes, mcp_route},
};

// The body's tree and its values are held only while the request can go on:
// a publishing request takes them after each wait at the barrier, never
// before or during one (a replacement may hold the barrier for minutes, and
// one large body waiting must not keep every other out of its budget), and
// drops them as soon as the route is done, before the durability wait.
HttpResponse routed_road(const Incoming& request, const Route* route, std::string_view bytes,
                         ValueReserve& values, std::optional<std::string_view> auth, const ServerContext& ctx) {
  // The routed road prepares the body before it takes an in-flight place. A request refused for
  // lack of a place has already spent its value reservation, which the ValueReserve gives back at
  // its end.
  SharedApp& shared_app = *ctx.app;
  // A null route (an unknown path) does not publish and reads no body. handle_request then answers
  // 404 or 405 after its token check.
  bool publishing = route && route->publishes;
  BodyForm form = route ? route->body : BodyForm::Unread;
  // The first wait at the barrier happens before any body tree or place is held.
  if (publishing && !ctx.gate.wait_barrier_clear(kPublishWait)) {
    return error_reply(503, "the save did not finish");
  }
  auto body = prepare_body(bytes, form, values);
  if (!body) return body.error();
  InFlightPlace place(*ctx.shared);
  if (!place.take()) return error_reply(503, "too many connections");

  // The download route never reaches handle_request, so its token is checked here against the
  // current token.
  if (route && route->road == Road::Download) {
    // The download takes the App lock itself, only to start and to merge its
    // result, so that other requests are served while it runs.
    if (!token_valid(auth, ctx.token->get())) return error_reply(401, "missing or revoked token");
    try {
      return App::download_vanilla(shared_app);
    } catch (...) {
      return internal_error();
    }
  }

  HttpResponse reply;
  std::optional<uint64_t> sequence;
  uint64_t epoch = 0;
  {
    // Everything from here to the end of this block runs under the App lock, including the route
    // itself and taking the publish sequence.
    std::unique_lock<std::mutex> lock(shared_app.lock);
    App& app = shared_app.app;
    // A replacement may have raised the barrier again since the wait above.
    while (publishing && ctx.gate.barrier()) {
      lock.unlock();
      place.release();
      drop_prepared(*body, values);
      if (!ctx.gate.wait_barrier_clear(kPublishWait)) return error_reply(503, "the save did not finish");
      body = prepare_body(bytes, form, values);
      if (!body) return body.error();
      if (!place.take()) return error_reply(503, "too many connections");
      lock.lock();
    }
    try {
      // An exception from a route becomes a 500 here, so the lock scope still ends normally and
      // publish_sequence is still settled below.
      reply = handle_request(app, route, request.path, request.query, auth, *body);
    } catch (...) {
      reply = internal_error();
    }
    if (reply.status == 200) {
      // Only a 200 keeps the sequence the route recorded; std::exchange also clears it, so the
      // next request under the lock starts with none.
      sequence = std::exchange(app.publish_sequence, std::nullopt);
      epoch = app.epoch;
    } else {
      // A failed route's recorded sequence is thrown away, so it is never waited on or carried
      // into another request.
      app.publish_sequence.reset();
    }
  }
  drop_prepared(*body, values);
  place.release();
  // Requests that recorded no publication reply at once. Only those with a sequence wait, with no
  // lock, place or tree held.
  if (!sequence) return reply;
  // The epoch taken under the lock lets the wait tell a saved edit apart from one whose document
  // was replaced meanwhile.
  Durability outcome = ctx.gate.wait_durable(epoch, *sequence, kPublishWait);
  if (outcome == Durability::Durable) return reply;
  return not_durable_reply(outcome);
}

}  // namespace

// Whatever the reserve still holds is given back when it goes out of scope.
BudgetReserve::~BudgetReserve() { release(); }

void BudgetReserve::release() {
  // A reserve that holds nothing skips the lock.
  if (reserved_ == 0) return;
  std::lock_guard<std::mutex> guard(budget_.lock);
  // Clamped at zero so the shared counter cannot wrap below zero.
  budget_.used = budget_.used >= reserved_ ? budget_.used - reserved_ : 0;
  reserved_ = 0;
}

// Grows only when the shared counter would stay within this reserve's limit. The limit covers
// every request of the class together. For example, used 2,000,000 of 2,097,152 refuses n =
// 100,000.
bool BudgetReserve::try_grow(uint64_t n) {
  std::lock_guard<std::mutex> guard(budget_.lock);
  // Saturating, so a huge n reaches max and fails the limit instead of wrapping to a small sum.
  uint64_t after = saturating_add(budget_.used, n);
  if (after > limit_) return false;
  budget_.used = after;
  reserved_ += n;
  return true;
}

std::span<const Route> routes() { return kRoutes; }

const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    // The path must match exactly, and the method in any case. The first matching entry in table
    // order wins, so GET and PUT on /api/document find different routes.
    if (route.path == path && iequals(route.method, method)) return &route;
  }
  return nullptr;
}

Expected<PreparedBody, HttpResponse> prepare_body(std::string_view bytes, BodyForm form,
                                                  ValueReserve& values) {
  // The returned body views the caller's bytes, which must outlive it.
  PreparedBody body{bytes, std::nullopt, std::nullopt};
  // An Unread body reserves nothing and builds nothing.
  if (form == BodyForm::Unread) return body;
  // A dump is read with invalid UTF-8 replaced, so that text is counted.
  std::string lossy;
  std::string_view text = bytes;
  if (form == BodyForm::RegistryDump) {
    // The registry is built from the lossy copy inside this function, so the local string need not
    // outlive the returned body. A Json body is read from the original bytes.
    lossy = utf8_lossy(bytes);
    text = lossy;
  }
  // The count nests as deep as any reader of a body, so it covers all that
  // the reader below can take in.
  JsonCount counted = count_json_values(text, kJsonBodyMaxValues, JsonLimits{kJsonBodyMaxDepth});
  if (counted.over_limit) {
    return error_reply(413, fmt::format("request body holds more than {} JSON values", kJsonBodyMaxValues));
  }
  // The values are reserved by their count before the tree is built, so a refused body never
  // allocates one.
  if (!values.try_grow(counted.values)) return error_reply(503, "too many uploads");
  if (form == BodyForm::Json) {
    // A body that is not JSON still yields a JsonBody; its route decides how to answer it.
    body.json.emplace(text);
  } else {
    body.registry.emplace(load_registry_json(text));
  }
  return body;
}

bool origin_allowed(std::string_view origin) {
  // The only other scheme accepted, compared exactly.
  if (origin == "app://brindlex") return true;
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view rest = origin.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(0, authority.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

bool request_allowed(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                     uint16_t port) {
  if (!host) return false;
  std::string_view h = trim_ws(*host);
  if (h.empty()) return false;
  // The Host value must carry this server's port. Bare "localhost" or another port is refused.
  if (h != fmt::format("127.0.0.1:{}", port) && h != fmt::format("localhost:{}", port)) return false;
  if (origin) {
    std::string_view o = trim_ws(*origin);
    // An absent or blank Origin passes; any other must be allowed.
    if (!o.empty() && !origin_allowed(o)) return false;
  }
  return true;
}

bool token_valid(std::optional<std::string_view> authorization, std::string_view current) {
  if (!authorization) return false;
  std::string_view value = trim_ws(*authorization);
  std::string_view presented;
  // Only the exact prefixes "Bearer " and "bearer " are understood. Anything else leaves presented
  // empty, which matches no non-empty token.
  if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer "))) {
    presented = value.substr(7);
  }
  // Every one of the 128 positions is compared, whatever the texts hold, so
  // the time taken says nothing about how much of a guess was right.
  unsigned difference = 0;
  // Positions past either text's end compare as zero bytes. The length check below is what tells
  // "abc" from "abc" followed by NULs.
  for (size_t i = 0; i < kMaxTokenBytes; ++i) {
    auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    auto b = static_cast<unsigned char>(i < current.size() ? current[i] : 0);
    difference |= static_cast<unsigned>(a ^ b);
  }
  // A text longer than 128 bytes fails even when its first 128 bytes match.
  return presented.size() <= kMaxTokenBytes && current.size() <= kMaxTokenBytes &&
         presented.size() == current.size() && difference == 0;
}

std::optional<uint64_t> content_length(const Incoming& request) {
  auto value = request.header("content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // One leading "+" is dropped. "-5", " 5" and "" fail the digit check, and "5x" fails the end
  // check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars reports a value past uint64_t as an error, so an overflowing length reads as
  // absent.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<std::string_view> header_value(const Incoming& request) {
  return request.header("transfer-encoding");
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  // The line is made valid UTF-8 and trimmed before parsing.
  std::string text = utf8_lossy(line);
  std::string_view size = trim_ws(text);
  // Extensions after ";" are cut off first. " 1A;name=v " parses as hex 1A = 26.
  size = size.substr(0, size.find(';'));
  if (size.starts_with('+')) size.remove_prefix(1);
  if (size.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
  if (ec != std::errc() || end != size.data() + size.size()) return std::nullopt;
  // Hex digits in either case are accepted, and a value past uint64_t is refused.
  return n;
}

NetResult<std::string> read_body(const Incoming& request, ConnReader& reader, ByteReserve& reserve,
                                 const ReadDeadline& deadline) {
  // Chunked wins over Content-Length when a request carries both.
  if (is_chunked(request)) return read_chunked(reader, reserve, deadline);
  if (auto n = content_length(request)) return read_sized(reader, *n, reserve, deadline);
  // Neither header means an empty body.
  return std::string();
}

HttpResponse handle_request(App& app, const Route* route, std::string_view path, std::string_view query,
                            std::optional<std::string_view> authorization, PreparedBody& body) {
  // The token is checked again under the App lock against the App's own token, so a rotation since
  // dispatch's check is seen here.
  if (!token_valid(authorization, app.token())) return error_reply(401, "missing or revoked token");
  // Only routes with a run function are answered here. Replacement, health and download routes
  // have none and fall through to 404 if they ever reach this point.
  if (route && route->run) return route->run(app, query, body);
  if (path == "/mcp") {
    // The endpoint takes POSTs only: it offers no event stream, and a client
    // of the streamable HTTP transport that asks for one must hear so.
    HttpResponse reply = error_reply(405, "method not allowed");
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  return error_reply(404, "not found");
}

HttpResponse dispatch(const Incoming& request, ConnReader& reader, const ServerContext& ctx,
                      const ReadDeadline& body_deadline) {
  try {
    auto host = request.header("host");
    auto origin = request.header("origin");
    auto auth = request.header("authorization");
    auto length = content_length(request);
    // The declared size is refused before Host, Origin or token are looked at, and before any byte
    // of the body is read.
    if (length && *length > kMaxBody) return error_reply(413, "request body is too large");
    if (!request_allowed(host, origin, ctx.port)) return error_reply(403, "rejected host or origin");
    // A preflight is answered 204 before the token check, since it carries no Authorization.
    if (iequals(request.method, "OPTIONS")) return HttpResponse::empty(204);
    if (!token_valid(auth, ctx.token->get())) return error_reply(401, "missing or revoked token");
    const Route* route = find_route(request.method, request.path);
    if (route && route->road == Road::Health) {
      JsonValue health = JsonValue::object();
      health["app"] = ctx.product;
      health["ok"] = true;
      return HttpResponse::json(200, std::move(health));
    }

    // The gate's shared counters, each behind its own mutex and none taken under the App lock.
    Shared& shared = *ctx.shared;
    std::optional<BodyGuard> slot;
    bool post = iequals(request.method, "POST");
    bool put = iequals(request.method, "PUT");
    // A slot is needed for a POST or PUT with no declared length (chunked or none) or one above
    // kLargeUpload. A POST of 2 KiB with Content-Length takes none.
    if ((post || put) && (!length || *length > kLargeUpload)) {
      bool granted = false;
      {
        std::lock_guard<std::mutex> guard(shared.slots_lock);
        // One grant takes both a total and a large slot. The limit is whichever is reached first
        // of kMaxSlots (8) and kMaxLargeSlots (4).
        if (shared.slots.total < kMaxSlots && shared.slots.large < kMaxLargeSlots) {
          ++shared.slots.total;
          ++shared.slots.large;
          granted = true;
        }
      }
      if (!granted) {
        // The declared body, capped at kMaxBody, is read and thrown away before the 503, so a
        // client still sending can read it.
        if (length && *length > 0) discard_some(reader, std::min(*length, kMaxBody), body_deadline);
        return error_reply(503, "too many connections");
      }
      slot.emplace(shared);
    }
    // Class 0 holds declared lengths 1 to 8192 and class 1 holds 8193 to 65536. Class 2 holds the
    // rest, including a chunked body, a missing or zero length and anything above 64 KiB. Each
    // class has its own byte and value budgets.
    int size_class = 2;
    if (!is_chunked(request) && length) {
      if (*length >= 1 && *length <= 8192) {
        size_class = 0;
      } else if (*length > 8192 && *length <= 65536) {
        size_class = 1;
      }
    }
    // The byte reserve lives until dispatch returns, so the body's bytes stay counted while the
    // route runs.
    ByteReserve reserve(shared, size_class);
    auto body = read_body(request, reader, reserve, body_deadline);
    if (!body) {
      switch (body.error().kind) {
        case NetKind::InvalidData:
          return error_reply(413, "request body is too large");
        case NetKind::QuotaExceeded:
          return error_reply(503, "too many uploads");
        default:
          // Any other failure, a timeout or a vanished client, is answered 408.
          return error_reply(408, kTimedOutText);
      }
    }
    // The body is read in its route's form before any App lock is taken.
    ValueReserve values(shared, size_class);
    if (route && route->road == Road::Replacement) {
      auto prepared = prepare_body(*body, route->body, values);
      if (!prepared) return prepared.error();
      // PUT opens a document from raw bytes and the query; POST /api/document/new builds one from
      // the prepared JSON.
      bool open = iequals(request.method, "PUT");
      // replace_document runs on this request's own thread. prepared and request stay alive for
      // the call, since the lambda holds them by reference.
      return replace_document(
          ctx.app,
          [&](App& app) {
            return open ? app.begin_open(request.query, prepared->bytes) : app.begin_new(json_of(*prepared));
          },
          kPublishWait);
    }
    return routed_road(request, route, *body, values, auth, ctx);
  } catch (...) {
    return internal_error();
  }
}

}  // namespace brindlex
