/*
 * Reads JSON bodies with a nesting bound and writes JsonValue trees back as text. dump_or_throw
 * asks the library to replace invalid UTF-8 rather than throw, so allocation is the only failure
 * left. dump turns that failure into "{}" for json_text and json_text_pretty, while
 * json_text_whole and json_string_text let std::bad_alloc reach the caller.
 */
#include "json_io.h"

#include "platform/json_record.h"

namespace brindlex {
namespace {

std::string dump_or_throw(const JsonValue& value, int indent) {
  return value.dump(indent, ' ', false, JsonValue::error_handler_t::replace);
}

std::string dump(const JsonValue& value, int indent) {
  try {
    return dump_or_throw(value, indent);
  } catch (...) {
    // Only an allocation failure is left; an empty object keeps the reply JSON.
    return "{}";
  }
}

}  // namespace

Expected<JsonValue, std::string> read_json_body(std::string_view text) {
  auto value = read_json_value(text, JsonLimits{kJsonBodyMaxDepth});
  if (!value) return value.error().text();
  return std::move(value).value();
}

JsonBody::~JsonBody() {
  if (parsed_) take_apart(parsed_.value());
}

const JsonValue& JsonBody::value_or_empty() const {
  // A function-local static, so the reference returned stays valid after any JsonBody is gone.
  static const JsonValue kEmpty = JsonValue::object();
  return parsed_ ? parsed_.value() : kEmpty;
}

std::string json_text(const JsonValue& value) { return dump(value, -1); }

std::string json_text(JsonValue&& value) {
  std::string text = dump(value, -1);
  take_apart(value);
  return text;
}

std::string json_text_pretty(const JsonValue& value) { return dump(value, 2); }

std::string json_text_whole(const JsonValue& value) { return dump_or_throw(value, -1); }

std::string json_string_text(std::string_view text) {
  // A string value frees without allocating.
  return dump_or_throw(JsonValue(std::string(text)), -1);
}

}  // namespace brindlex
