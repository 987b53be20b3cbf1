// Reading and writing the JSON bodies of the application and the front end.
//
// Every request body and tool argument is read through read_json_body, which
// bounds the nesting, so a hostile body of a million brackets is a parse error
// and never a deep recursion. The front end also bounds what a body's tree may
// cost: it counts a body's values before reading it (kJsonBodyMaxValues) and
// reads it before it takes the App lock, handing the routes a JsonBody. Numbers keep the form they were
// written in: an unsigned integer, a negative integer, or a float (a fraction, an exponent, or too large for
// 64 bits). Every reply is written through json_text, which replaces invalid UTF-8 instead of throwing, so
// writing a reply never fails.
#pragma once

#include <concepts>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json_record.h"  // json_member
#include "platform/result.h"

namespace brindlex {

using JsonValue = nlohmann::json;

// Containers that one body may hold open at once.
inline constexpr size_t kJsonBodyMaxDepth = 512;
// Values (scalars, arrays and objects) that one request body may hold. A tree
// costs at most about 160 bytes per value besides the text of its strings, so
// one body's tree stays under about 170 MB; every body a client has reason to
// send holds far fewer (a batch of 4096 tool calls, the registry dump of a
// heavily modded game; a Base64 image is one value however long).
inline constexpr size_t kJsonBodyMaxValues = 1048576;

// One whole JSON value; the error is the reader's text with its position.
Expected<JsonValue, std::string> read_json_body(std::string_view text);

// A request body read as JSON: its value, or the reader's error text when it
// is not JSON. The front end reads each body before it takes the App lock;
// a caller that has only the text converts it implicitly, which reads it
// there and then. Its value is taken apart when it goes (take_apart), so
// that freeing a large body never allocates.
class JsonBody {
 public:
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> JsonBody(const Text& text)
      : parsed_(read_json_body(std::string_view(text))) {}
  explicit JsonBody(Expected<JsonValue, std::string> parsed) : parsed_(std::move(parsed)) {}
  JsonBody(const JsonBody&) = default;
  JsonBody(JsonBody&&) = default;
  JsonBody& operator=(const JsonBody&) = default;
  JsonBody& operator=(JsonBody&&) = default;
  ~JsonBody();

  bool ok() const { return parsed_.ok(); }
  const JsonValue& value() const { return parsed_.value(); }
  // The reader's text; only when !ok().
  const std::string& error() const { return parsed_.error(); }
  // The value, or an empty object when the body is not JSON: for the routes
  // that read every member leniently.
  const JsonValue& value_or_empty() const;

 private:
  Expected<JsonValue, std::string> parsed_;
};

// Compact JSON with the keys of every object in ascending byte order; invalid
// UTF-8 in strings becomes U+FFFD. Never throws.
std::string json_text(const JsonValue& value);
// The same for a value that goes once written (a reply built for it): it is
// taken apart (take_apart), so that freeing it allocates nothing.
std::string json_text(JsonValue&& value);
// The same with two-space indentation.
std::string json_text_pretty(const JsonValue& value);
// The compact text, for an answer that is no use without its value (a new
// access token): memory running out throws std::bad_alloc instead of giving
// "{}".
std::string json_text_whole(const JsonValue& value);
// The compact text of one JSON string (invalid UTF-8 becomes U+FFFD), for
// the small files that are written without a tree: freeing a tree allocates
// (take_apart), and memory running out there ends the process. Memory
// running out here throws std::bad_alloc; nothing stands in for the text.
std::string json_string_text(std::string_view text);

}  // namespace brindlex
