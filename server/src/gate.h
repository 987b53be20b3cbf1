// The top half of the HTTP server: from a parsed request head to the reply.
// The gate checks a request in a fixed order (declared size, Host and Origin,
// preflight, token), answers the health check, limits concurrent uploads and
// the body bytes held in memory, reads the body, and then takes one road: a
// document replacement, written on the request's own thread, or the router,
// which runs one App operation under the App lock. Publishing routes wait,
// with no lock held, until the saver has made their change durable, so a 200
// reply means the change is on disk.
//
// Lock order: replace lock -> App lock -> token lock. The upload slots, the
// in-flight counter and the body budgets (http.h) are leaves, never taken
// while the App lock is held; barrier and durability waits hold no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// The bytes one request holds in its size class's budget; given back when the
// reserve ends.
class ByteReserve {
 public:
  ByteReserve(Shared& shared, int size_class) : shared_(shared), size_class_(size_class) {}
  ~ByteReserve();
  ByteReserve(const ByteReserve&) = delete;
  ByteReserve& operator=(const ByteReserve&) = delete;

  // Adds n to the class's counter when it stays within the budget.
  bool try_grow(uint64_t n);
  uint64_t reserved() const { return reserved_; }

 private:
  Shared& shared_;
  int size_class_;
  uint64_t reserved_ = 0;
};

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
// POST to one of the six routes that change the document.
bool waits_for_publish(const Incoming& request);
// A chunk-size line's size (extensions after ";" ignored).
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// Reads the request's body (chunked, Content-Length or none) under the
// deadline, reserving its bytes in `reserve`. Errors by kind: invalid data
// (a malformed or over-long chunked body), quota exceeded ("too many
// uploads", after draining what the client still sends), anything else (the
// time ran out, the client went away).
NetResult<std::string> read_body(const Incoming& request, ConnReader& reader, ByteReserve& reserve,
                                 const ReadDeadline& deadline);

// Routes one request to its App operation; the caller holds the App lock.
HttpResponse handle_request(App& app, std::string_view method, std::string_view path, std::string_view query,
                            std::optional<std::string_view> authorization, std::string_view body);

// The document replacement road: prepares with `begin` under the App lock
// (the replace lock held throughout), writes each snapshot with the App lock
// released and publishes it under the lock.
HttpResponse replace_document(const AppRef& app,
                              const std::function<std::variant<PendingSave, HttpResponse>(App&)>& begin);

// The gate and the roads; never fails, every outcome is a reply.
HttpResponse dispatch(const Incoming& request, ConnReader& reader, const ServerContext& ctx,
                      const ReadDeadline& body_deadline);

}  // namespace brindlex
