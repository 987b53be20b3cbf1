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

namespace {

void take_apart(JsonValue& value, size_t depth) noexcept {
  if (depth == kJsonTakeApartDepth) return;
  // Children first: once each is a scalar or an empty container, clearing
  // the parent frees them without the library's stack.
  if (auto* array = value.get_ptr<JsonValue::array_t*>()) {
    for (JsonValue& child : *array) take_apart(child, depth + 1);
    array->clear();
  } else if (auto* object = value.get_ptr<JsonValue::object_t*>()) {
    for (auto& member : *object) take_apart(member.second, depth + 1);
    object->clear();
  }
}

}  // namespace

void take_apart(JsonValue& value) noexcept { take_apart(value, 0); }

JsonBody::~JsonBody() {
  if (parsed_) take_apart(parsed_.value());
}

const JsonValue& JsonBody::value_or_empty() const {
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

}  // namespace brindlex
