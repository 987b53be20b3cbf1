#include "json_io.h"

#include "platform/json_record.h"

namespace brindlex {
namespace {

std::string dump(const JsonValue& value, int indent) {
  try {
    return value.dump(indent, ' ', false, JsonValue::error_handler_t::replace);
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

const JsonValue& JsonBody::value_or_empty() const {
  static const JsonValue kEmpty = JsonValue::object();
  return parsed_ ? parsed_.value() : kEmpty;
}

std::string json_text(const JsonValue& value) { return dump(value, -1); }

std::string json_text_pretty(const JsonValue& value) { return dump(value, 2); }

}  // namespace brindlex
