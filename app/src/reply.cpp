/*
 * Builds HttpResponse values and the API's JSON error replies, and decodes query strings: a
 * request's query goes through query_map, which splits it and runs each key and value through
 * urlencoding_decode.
 */
#include "reply.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace brindlex {

HttpResponse HttpResponse::json(uint16_t status, const JsonValue& value) {
  return HttpResponse{status, "application/json", json_text(value), {}};
}

// The rvalue overload hands the value to json_text by move, so the writer may take it apart as it
// goes.
HttpResponse HttpResponse::json(uint16_t status, JsonValue&& value) {
  std::string body = json_text(std::move(value));
  return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse HttpResponse::bytes(uint16_t status, std::string content_type, std::string body) {
  return HttpResponse{status, std::move(content_type), std::move(body), {}};
}

HttpResponse HttpResponse::bytes(uint16_t status, std::string content_type,
                                 const std::vector<uint8_t>& body) {
  // The bytes are copied as they are into the string body; no text decoding happens.
  return HttpResponse{status, std::move(content_type), std::string(body.begin(), body.end()), {}};
}

HttpResponse HttpResponse::empty(uint16_t status) {
  return HttpResponse{status, "text/plain", std::string(), {}};
}

JsonValue error_value(std::string_view text) {
  JsonValue v = JsonValue::object();
  v["error"] = std::string(text);
  v["ok"] = false;
  return v;
}

HttpResponse error_reply(uint16_t status, std::string_view text) {
  return HttpResponse::json(status, error_value(text));
}

HttpResponse error_response(const CoreError& error) {
  JsonValue v = error_value(error.display());
  switch (error.kind()) {
    case CoreError::Kind::NoBlockList:
      v["code"] = "no_block_list";
      break;
    case CoreError::Kind::UnknownBlock:
      v["code"] = "unknown_block";
      // Replaces the display text set by error_value just above, so an unknown block always reads
      // "unknown block {id}".
      v["error"] = fmt::format("unknown block {}", error.id());
      v["suggestions"] = suggestions_to_json(error.suggestions());
      break;
    default:
      break;
  }
  // Every core error maps to 400, whatever its kind.
  return HttpResponse::json(400, std::move(v));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string urlencoding_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%2F", 2*16 + 15 = 47, the byte "/"; the two digits are then skipped.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded bytes may be any value, so they are made valid UTF-8 only here, at the end.
  return utf8_lossy(bytes);
}

std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, as from "a=1&&b=2" or a trailing "&", are dropped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // A part with no "=" gives an empty value; for "a=1&a=2" the result holds a=2.
    out.insert_or_assign(urlencoding_decode(key), urlencoding_decode(value));
  }
  return out;
}

}  // namespace brindlex
