// The reply every App operation returns, the one conversion of a core error
// into the API's JSON error reply, and the decoding of URL query strings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json_io.h"

namespace brindlex {

// One HTTP reply: a plain value, written to the connection by the front end.
struct HttpResponse {
  uint16_t status = 200;
  std::string content_type;
  std::string body;  // raw bytes
  // Header lines the front end writes after its own, name and value (such
  // as the "Allow" of a 405).
  std::vector<std::pair<std::string, std::string>> headers;

  // "application/json" with the value written compact (json_text). A value
  // built for the reply is given up (moved in, or a temporary): it is taken
  // apart once written, so freeing it allocates nothing, however nested.
  static HttpResponse json(uint16_t status, const JsonValue& value);
  static HttpResponse json(uint16_t status, JsonValue&& value);
  static HttpResponse bytes(uint16_t status, std::string content_type, std::string body);
  static HttpResponse bytes(uint16_t status, std::string content_type, const std::vector<uint8_t>& body);
  // "text/plain" with no body.
  static HttpResponse empty(uint16_t status);

  bool operator==(const HttpResponse&) const = default;
};

// {"error": text, "ok": false}.
JsonValue error_value(std::string_view text);
// HttpResponse::json(status, error_value(text)).
HttpResponse error_reply(uint16_t status, std::string_view text);

// Status 400: {"code": "no_block_list", ...} for NoBlockList; {"code":
// "unknown_block", "error": "unknown block {id}", "suggestions": [...]} for an
// unknown block; {"error": display text, "ok": false} for every other error.
HttpResponse error_response(const CoreError& error);

// "+" is a space, "%" and two hexadecimal digits one byte, any other "%" stays;
// the bytes become text with each maximal ill-formed UTF-8 subsequence
// replaced by U+FFFD. Never fails.
std::string urlencoding_decode(std::string_view text);

// The query part of a request target (after "?") as a sorted map: pairs split
// at "&" (empty parts skipped), key and value at the first "=", each decoded
// after splitting; a later key replaces an earlier one.
std::map<std::string, std::string> query_map(std::string_view query);

}  // namespace brindlex
