// Reading and writing the JSON bodies of the application and the front end.
//
// Every request body and tool argument is read through read_json_body, which
// bounds the nesting, so a hostile body of a million brackets is a parse error
// and never a deep recursion. Numbers keep the form they were written in: an
// unsigned integer, a negative integer, or a float (a fraction, an exponent,
// or too large for 64 bits). Every reply is written through json_text, which
// replaces invalid UTF-8 instead of throwing, so writing a reply never fails.
#pragma once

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

// One whole JSON value; the error is the reader's text with its position.
Expected<JsonValue, std::string> read_json_body(std::string_view text);
// The same for routes that read every member leniently: a body that is not
// JSON counts as an empty object.
JsonValue json_body_or_empty(std::string_view text);

// Compact JSON with the keys of every object in ascending byte order; invalid
// UTF-8 in strings becomes U+FFFD. Never throws.
std::string json_text(const JsonValue& value);
// The same with two-space indentation.
std::string json_text_pretty(const JsonValue& value);

}  // namespace brindlex
