// The top half of the HTTP server: from a parsed request head to the reply.
// The gate checks a request in a fixed order (declared size, Host and Origin,
// preflight, token), answers the health check, limits concurrent uploads and
// the body bytes held in memory, reads the body, reads it as its route reads
// it (JSON or a registry dump, within a budget of values) before any App
// lock is taken, and then takes one road: a document replacement, written on
// the request's own thread, or the router, which runs one App operation
// under the App lock. Publishing routes wait, with no lock held, until the
// saver has made their change durable, so a 200 reply means the change is on
// disk.
//
// Lock order: replace lock -> App lock -> token lock. The upload slots, the
// in-flight counter and the body and value budgets (http.h) are leaves, never
// taken while the App lock is held; barrier and durability waits hold no
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app.h"
#include "http.h"

namespace brindlex {

// Body limits.
inline constexpr uint64_t kMaxBody = 67108864;     // declared or chunked total
inline constexpr uint64_t kLargeUpload = 1048576;  // above this an upload takes a slot
inline constexpr size_t kChunkLineCap = 1024;
inline constexpr size_t kBodyPiece = 65536;
inline constexpr unsigned kMaxSlots = 8;
inline constexpr unsigned kMaxLargeSlots = 4;
inline constexpr unsigned kMaxInFlight = 32;
inline constexpr uint64_t kClassBudget[3] = {2097152, 8388608, 100663296};
inline constexpr size_t kMaxTokenBytes = 128;
inline constexpr std::chrono::milliseconds kPublishWait{180000};

// Units one request holds in a shared budget; given back when the reserve
// ends.
class BudgetReserve {
 public:
  BudgetReserve(ByteBudget& budget, uint64_t limit) : budget_(budget), limit_(limit) {}
  ~BudgetReserve();
  BudgetReserve(const BudgetReserve&) = delete;
  BudgetReserve& operator=(const BudgetReserve&) = delete;

  // Adds n to the budget's counter when it stays within the limit.
  bool try_grow(uint64_t n);
  // Gives back what is reserved now instead of at the end.
  void release();
  uint64_t reserved() const { return reserved_; }

 private:
  ByteBudget& budget_;
  uint64_t limit_;
  uint64_t reserved_ = 0;
};

// The body bytes one request holds in its size class's budget.
class ByteReserve : public BudgetReserve {
 public:
  ByteReserve(Shared& shared, int size_class)
      : BudgetReserve(shared.byte_budgets[size_class], kClassBudget[size_class]) {}
};

// JSON values of request bodies held as trees at once, per body size class
// (Shared::value_budgets). With at most about 160 bytes per value this bounds
// the trees of all requests together at about 230 MB; a body has at most
// kJsonBodyMaxValues, so one body of the largest class fills its budget.
inline constexpr uint64_t kValueBudget[3] = {131072, 262144, 1048576};

// The values of one request's body tree in its size class's budget, held
// from before the tree is built until it is dropped.
class ValueReserve : public BudgetReserve {
 public:
  ValueReserve(Shared& shared, int size_class)
      : BudgetReserve(shared.value_budgets[size_class], kValueBudget[size_class]) {}
};

// How the route of a request reads its body.
enum class BodyForm {
  Unread,        // no body, or raw bytes (a jar, a PNG, a schematic file)
  Json,          // one JSON value (JsonBody)
  RegistryDump,  // a registry dump (load_registry_json)
};

// A request body as its route reads it. The gate reads it before it takes
// the App lock, so that no route parses under the lock.
struct PreparedBody {
  std::string_view bytes;
  std::optional<JsonBody> json;              // BodyForm::Json
  std::optional<Result<Registry>> registry;  // BodyForm::RegistryDump
};

// How the gate takes a request on.
enum class Road {
  Health,       // answered by the gate itself, without the App lock
  Replacement,  // a new or opened document, written on the request's own thread
  Download,     // the game download, which takes the App lock only to start and to finish
  Routed,       // one App operation under the App lock
};

// One route: every request the server answers other than a preflight
// (OPTIONS) has one, and nothing answers a request without one but "not
// found" (or 405 for /mcp). The route reference and its test read this table.
struct Route {
  std::string_view method;  // upper case; requests match in any case
  std::string_view path;    // matched exactly
  Road road;
  BodyForm body;
  bool publishes;  // the reply waits until the change is durable
  // The App operation of a routed route; the caller holds the App lock.
  HttpResponse (*run)(App& app, std::string_view query, PreparedBody& body);
};

// Every route, in the order of the route reference.
std::span<const Route> routes();
// The route of a request, or null.
const Route* find_route(std::string_view method, std::string_view path);

// Reads a body in its route's form. Its values are counted first, without
// building anything: more than kJsonBodyMaxValues is refused with 413, and
// values that do not fit in `values` with 503 "too many uploads"; only then
// is the tree built. A body that is not JSON is no refusal here: its route
// answers it as the route does.
Expected<PreparedBody, HttpResponse> prepare_body(std::string_view bytes, BodyForm form,
                                                  ValueReserve& values);

// Origins the server answers: "app://brindlex" and http:// on 127.0.0.1 or
// localhost (any port); case and scheme exactly.
bool origin_allowed(std::string_view origin);
// Host must name this server on 127.0.0.1 or localhost; a non-empty Origin
// must be allowed.
bool request_allowed(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                     uint16_t port);
// Whether the Authorization value presents the current token; runs in the
// same time for any token of at most 128 bytes.
bool token_valid(std::optional<std::string_view> authorization, std::string_view current);

// The first Content-Length as an unsigned decimal ("+" allowed); nothing when
// absent or malformed.
std::optional<uint64_t> content_length(const Incoming& request);
// The first Transfer-Encoding value.
std::optional<std::string_view> header_value(const Incoming& request);
// A chunk-size line's size (extensions after ";" ignored).
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// Reads the request's body (chunked, Content-Length or none) under the
// deadline, reserving its bytes in `reserve`. Errors by kind: invalid data
// (a malformed or over-long chunked body), quota exceeded ("too many
// uploads", after draining what the client still sends), anything else (the
// time ran out, the client went away).
NetResult<std::string> read_body(const Incoming& request, ConnReader& reader, ByteReserve& reserve,
                                 const ReadDeadline& deadline);

// Runs one request's route (find_route of its method and path, null when
// it has none) as its App operation; the caller holds the App lock. The
// token is checked again first. Without a routed operation: 405 for /mcp,
// else 404. A JSON route whose body was not prepared reads it here, under
// the lock.
HttpResponse handle_request(App& app, const Route* route, std::string_view path, std::string_view query,
                            std::optional<std::string_view> authorization, PreparedBody& body);

// The gate and the roads; never fails, every outcome is a reply.
HttpResponse dispatch(const Incoming& request, ConnReader& reader, const ServerContext& ctx,
                      const ReadDeadline& body_deadline);

}  // namespace brindlex
