/*
 * Implements a pull reader over one JSON text held in memory: JsonCursor keeps a byte position and
 * a stack of per-container "first" flags, peek classifies the next value by its first byte, and
 * the private scan routines consume and check one token each. Typed reads, skipping, counting and
 * building nlohmann::json trees are all layered on those. Errors are placed by recounting lines up
 * to an offset. RecordSchemaBase maps object keys or array positions to field readers. take_apart
 * dismantles trees bottom-up so that destroying them allocates nothing.
 */
#include "platform/json_record.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/text.h"

namespace brindlex {

namespace {

// Only these four bytes are JSON white space; a form feed or other byte is left in place, so peek
// reports it as "expected a JSON value".
bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Length of the valid UTF-8 sequence starting at s[0] (a non-ASCII lead byte),
// or 0 when it is not one: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t utf8_sequence_length(std::string_view s) {
  // Bytes are compared as unsigned so that 0x80 and above compare correctly; b(0) needs a
  // non-empty view, which callers guarantee by passing text that starts at a non-ASCII byte.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  size_t len;
  // lo and hi bound the second byte only. The defaults are the continuation range, narrowed for E0
  // (no overlong 3-byte forms), ED (no surrogates), F0 (no overlong 4-byte forms) and F4 (nothing
  // past U+10FFFF). For example, ED A0 80 would encode U+D800 and fails because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  // Bytes after the second need only be plain continuation bytes.
  for (size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

// Gives -1 for any non-hex character, which read_hex4 treats as a malformed escape.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A found string in a message: its first 64 bytes (cut at a character
// boundary) so a huge value cannot make a huge message.
std::string quote_found(std::string_view s) {
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return fmt::format("string \"{}\"", s);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("string \"{}...\"", s.substr(0, cut));
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

JsonCursor::JsonCursor(std::string_view text, JsonLimits limits) : text_(text), limits_(limits) {}

JsonError JsonCursor::error_at(size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

// Classification looks at one byte only; a misspelled literal such as "nul" is still Null here and
// fails later in scan_literal.
JsonResult<JsonKind> JsonCursor::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return error_here("unexpected end of input");
  switch (text_[pos_]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Boolean;
    case 'n':
      return JsonKind::Null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonKind::Number;
      return error_here("expected a JSON value");
  }
}

// Numbers and strings are scanned so the message can quote them, moving the position; the error is
// still placed at the value's start. Malformed literals, numbers and strings yield the syntax
// error instead of an invalid-type message.
JsonError JsonCursor::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind.ok()) return kind.error();
  size_t start = pos_;
  std::string found;
  switch (*kind) {
    case JsonKind::Object:
      found = "map";
      break;
    case JsonKind::Array:
      found = "sequence";
      break;
    case JsonKind::Null:
      if (text_.substr(pos_, 4) != "null") return error_here("expected a JSON value");
      found = "null";
      break;
    case JsonKind::Boolean:
      if (text_.substr(pos_, 4) == "true") {
        found = "boolean `true`";
      } else if (text_.substr(pos_, 5) == "false") {
        found = "boolean `false`";
      } else {
        return error_here("expected a JSON value");
      }
      break;
    case JsonKind::Number: {
      std::string_view token;
      bool is_integer = false;
      if (auto r = scan_number(token, is_integer); !r.ok()) return std::move(r).error();
      found = fmt::format("{} `{}`", is_integer ? "integer" : "floating point", token);
      break;
    }
    case JsonKind::String: {
      std::string s;
      if (auto r = scan_string(&s); !r.ok()) return std::move(r).error();
      found = quote_found(s);
      break;
    }
  }
  return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonStatus JsonCursor::scan_literal(std::string_view word) {
  // substr clamps at the end of the text, so a truncated "tru" compares unequal instead of reading
  // past it.
  if (text_.substr(pos_, word.size()) != word) return error_here("expected a JSON value");
  pos_ += word.size();
  return {};
}

// At the opening quote. Decodes escapes; the raw text must be valid UTF-8
// without control characters.
JsonStatus JsonCursor::scan_string(std::string* out) {
  // Cleared first so that one key string can be reused across members.
  if (out) out->clear();
  ++pos_;  // opening quote
  for (;;) {
    // Plain ASCII runs are appended in one call rather than byte by byte.
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char ch = static_cast<unsigned char>(text_[pos_]);
      if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return error_here("unterminated string");
    unsigned char ch = static_cast<unsigned char>(text_[pos_]);
    if (ch == '"') {
      ++pos_;
      return {};
    }
    if (ch < 0x20) return error_here("control character in a string");
    if (ch >= 0x80) {
      // Non-ASCII bytes must form a valid sequence and are copied unchanged.
      size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return error_here("invalid UTF-8 in a string");
      if (out) out->append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // Escape.
    size_t escape_at = pos_;
    // A backslash as the last byte leaves no escape letter to read.
    if (pos_ + 1 >= text_.size()) return error_here("unterminated string");
    char e = text_[pos_ + 1];
    pos_ += 2;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        // Needs four hex digits and advances past them only on success.
        auto read_hex4 = [&](uint32_t& v) -> bool {
          if (text_.size() - pos_ < 4) return false;
          v = 0;
          for (size_t i = 0; i < 4; ++i) {
            int h = hex_value(text_[pos_ + i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!read_hex4(cp)) return error_at(escape_at, "invalid \\u escape in a string");
        // A low surrogate may only follow a high one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(escape_at, "unpaired surrogate in a \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u")
            return error_at(escape_at, "unpaired surrogate in a \\u escape");
          pos_ += 2;
          // Placed at the second escape's backslash, two bytes before its digits.
          if (!read_hex4(low)) return error_at(pos_ - 2, "invalid \\u escape in a string");
          if (low < 0xDC00 || low > 0xDFFF) return error_at(escape_at, "unpaired surrogate in a \\u escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        // Skips the single-byte push_back below.
        continue;
      }
      default:
        return error_at(escape_at, "invalid escape sequence in a string");
    }
    if (out) out->push_back(plain);
  }
}

// At a '-' or digit.
JsonStatus JsonCursor::scan_number(std::string_view& token, bool& is_integer) {
  // Grammar: optional minus, then a lone 0 or a run of digits, an optional fraction and an
  // optional exponent. A lone leading zero ends the integer part, so "01" yields token "0" and the
  // "1" is left for the caller, which then fails. Callers reach here only after peek saw '-' or a
  // digit, so the first read is in range.
  size_t start = pos_;
  is_integer = true;
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return error_at(start, "invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return error_at(start, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return error_at(start, "invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  // The token views the cursor's text and lives as long as it does.
  token = text_.substr(start, pos_ - start);
  return {};
}

JsonStatus JsonCursor::read_string(std::string& out, std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::String) return invalid_type(expected);
  return scan_string(&out);
}

JsonStatus JsonCursor::read_bool(bool& out, std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::Boolean) return invalid_type(expected);
  // peek checked only the first letter; scan_literal checks the whole word.
  out = text_[pos_] == 't';
  return scan_literal(out ? "true" : "false");
}

JsonStatus JsonCursor::read_null(std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::Null) return invalid_type(expected);
  return scan_literal("null");
}

JsonStatus JsonCursor::read_number(std::string_view& token, bool& is_integer, std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::Number) return invalid_type(expected);
  return scan_number(token, is_integer);
}

JsonStatus JsonCursor::open_container() {
  // The depth check comes before the bracket is consumed; with max_depth 128 the 129th nested
  // container fails at its own bracket.
  if (first_.size() >= limits_.max_depth)
    return error_here(fmt::format("nesting deeper than {} levels", limits_.max_depth));
  ++pos_;
  first_.push_back(true);
  return {};
}

JsonStatus JsonCursor::begin_object(std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::Object) return invalid_type(expected);
  return open_container();
}

// Requires an object opened by begin_object; the closing brace pops its flag. After the first
// member a comma must come, and a comma directly before '}' is a trailing-comma error.
JsonResult<bool> JsonCursor::next_member(std::string& key, size_t* key_offset) {
  skip_ws();
  if (pos_ >= text_.size()) return error_here("unexpected end of input in an object");
  bool first = first_.back();
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return error_here("expected `,` or `}` in an object");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') return error_here("trailing comma in an object");
  }
  // Cleared before the key is scanned, so any later call demands a comma.
  first_.back() = false;
  if (pos_ >= text_.size()) return error_here("unexpected end of input in an object");
  if (text_[pos_] != '"') return error_here("expected a string key in an object");
  if (key_offset) *key_offset = pos_;
  BX_TRY(scan_string(&key));
  skip_ws();
  if (pos_ >= text_.size()) return error_here("unexpected end of input in an object");
  if (text_[pos_] != ':') return error_here("expected `:` after an object key");
  ++pos_;
  return true;
}

JsonStatus JsonCursor::begin_array(std::string_view expected) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (kind != JsonKind::Array) return invalid_type(expected);
  return open_container();
}

// Mirrors next_member for arrays, without a key; the open container's value must be consumed
// before the next call.
JsonResult<bool> JsonCursor::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return error_here("unexpected end of input in an array");
  bool first = first_.back();
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return error_here("expected `,` or `]` in an array");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return error_here("trailing comma in an array");
  }
  first_.back() = false;
  return true;
}

JsonStatus JsonCursor::skip_value() {
  size_t count = 0;
  // With the largest size_t as the limit, the count never stops a skip.
  return skip_counting(count, std::numeric_limits<size_t>::max());
}

// Recursion is bounded: every level opens a container, and open_container
// refuses to pass max_depth.
JsonStatus JsonCursor::skip_counting(size_t& count, size_t max) {
  // peek runs before the limit check, so a syntax error at a value outranks the count. Every value
  // adds one, containers included: [1,[2]] counts 4.
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  if (count >= max) return error_here(fmt::format("more than {} JSON values", max));
  ++count;
  switch (kind) {
    case JsonKind::Null:
      return scan_literal("null");
    case JsonKind::Boolean:
      return scan_literal(text_[pos_] == 't' ? "true" : "false");
    case JsonKind::Number: {
      std::string_view token;
      bool is_integer = false;
      return scan_number(token, is_integer);
    }
    case JsonKind::String:
      return scan_string(nullptr);
    case JsonKind::Array: {
      BX_TRY(open_container());
      for (;;) {
        BX_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return {};
        BX_TRY(skip_counting(count, max));
      }
    }
    case JsonKind::Object: {
      BX_TRY(open_container());
      std::string key;
      for (;;) {
        BX_ASSIGN_OR_RETURN(bool more, next_member(key));
        if (!more) return {};
        BX_TRY(skip_counting(count, max));
      }
    }
  }
  return {};
}

JsonStatus JsonCursor::read_value(nlohmann::json& out) { return read_value_at(out); }

JsonStatus JsonCursor::read_value_at(nlohmann::json& out) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, peek());
  switch (kind) {
    case JsonKind::Null:
      out = nullptr;
      return scan_literal("null");
    case JsonKind::Boolean: {
      bool b = text_[pos_] == 't';
      out = b;
      return scan_literal(b ? "true" : "false");
    }
    case JsonKind::Number: {
      size_t start = pos_;
      std::string_view token;
      bool is_integer = false;
      BX_TRY(scan_number(token, is_integer));
      const char* first = token.data();
      const char* last = token.data() + token.size();
      // A token with '-' is read as int64 and any other as uint64; one that fits neither, such as
      // 2^64, falls through to a double.
      if (is_integer) {
        if (token[0] == '-') {
          int64_t v = 0;
          auto r = std::from_chars(first, last, v);
          if (r.ec == std::errc() && r.ptr == last) {
            out = v;
            return {};
          }
        } else {
          uint64_t v = 0;
          auto r = std::from_chars(first, last, v);
          if (r.ec == std::errc() && r.ptr == last) {
            out = v;
            return {};
          }
        }
        // Too large for 64 bits: kept as a float.
      }
      double d = 0;
      auto r = std::from_chars(first, last, d);
      // A double out of range, such as 1e400, makes from_chars fail with result_out_of_range.
      if (r.ec != std::errc() || r.ptr != last) return error_at(start, "number out of range");
      out = d;
      return {};
    }
    case JsonKind::String: {
      std::string s;
      BX_TRY(scan_string(&s));
      out = std::move(s);
      return {};
    }
    case JsonKind::Array: {
      BX_TRY(open_container());
      out = nlohmann::json::array();
      for (;;) {
        BX_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return {};
        nlohmann::json element;
        // Guards the element while it is read, so a failure or bad_alloc partway leaves it
        // dismantled before it is destroyed.
        TakeApartAtExit freed(element);
        BX_TRY(read_value_at(element));
        out.push_back(std::move(element));
      }
    }
    case JsonKind::Object: {
      BX_TRY(open_container());
      out = nlohmann::json::object();
      std::string key;
      for (;;) {
        BX_ASSIGN_OR_RETURN(bool more, next_member(key));
        if (!more) return {};
        nlohmann::json member;
        TakeApartAtExit freed(member);
        BX_TRY(read_value_at(member));
        // Assigning by key keeps the last value of a repeated key.
        out[key] = std::move(member);
      }
    }
  }
  return {};
}

JsonStatus JsonCursor::finish() {
  skip_ws();
  if (pos_ < text_.size()) return error_here("unexpected text after the JSON value");
  return {};
}

namespace {

// Reads an integer token into [lo, hi]; `what` names the type in messages.
template <class T>
JsonStatus read_bounded_integer(JsonCursor& c, T& out, std::string_view what) {
  // Peeks first so that a non-number is reported with `what` as the expected type.
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind != JsonKind::Number) return c.invalid_type(what);
  size_t start = c.offset();
  std::string_view token;
  bool is_integer = false;
  BX_TRY(c.read_number(token, is_integer, what));
  // The whole token is quoted and the error placed at its start.
  if (!is_integer)
    return c.error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", token, what));
  T v{};
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars rejects values outside T and, for unsigned T, any minus sign: "-1" read as u32
  // gives "invalid value: integer `-1`, expected u32".
  if (r.ec != std::errc() || r.ptr != token.data() + token.size())
    return c.error_at(start, fmt::format("invalid value: integer `{}`, expected {}", token, what));
  out = v;
  return {};
}

// "1 element", "3 elements".
std::string element_count(size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

}  // namespace

JsonStatus read_u64(JsonCursor& c, uint64_t& out) { return read_bounded_integer(c, out, "u64"); }
JsonStatus read_u32(JsonCursor& c, uint32_t& out) { return read_bounded_integer(c, out, "u32"); }
JsonStatus read_i32(JsonCursor& c, int32_t& out) { return read_bounded_integer(c, out, "i32"); }

JsonResult<nlohmann::json> read_json_value(std::string_view text, JsonLimits limits) {
  JsonCursor c(text, limits);
  nlohmann::json value;
  TakeApartAtExit freed(value);  // left empty when the text reads whole
  // On failure the guard dismantles whatever was built before it is destroyed.
  BX_TRY(c.read_value(value));
  BX_TRY(c.finish());
  // Moved into the result (a return of a local to another type moves).
  return value;
}

namespace {

// Recursion stops at kJsonTakeApartDepth levels; deeper subtrees are left to the library's
// destructor.
void take_apart_at(nlohmann::json& value, size_t depth) noexcept {
  if (depth == kJsonTakeApartDepth) return;
  // Children first: once each is a scalar or an empty container, clearing
  // the parent frees them without the library's stack.
  if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
    for (nlohmann::json& child : *array) take_apart_at(child, depth + 1);
    array->clear();
  } else if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
    for (auto& member : *object) take_apart_at(member.second, depth + 1);
    object->clear();
  }
}

}  // namespace

void take_apart(nlohmann::json& value) noexcept { take_apart_at(value, 0); }

// A limit of the largest size_t is passed through unchanged, since adding one would wrap it to
// zero.
JsonCount count_json_values(std::string_view text, size_t max_values, JsonLimits limits) {
  JsonCursor c(text, limits);
  JsonCount counted;
  // Stops one value past the limit, so that reaching it exactly still counts
  // as within it.
  size_t max = max_values == std::numeric_limits<size_t>::max() ? max_values : max_values + 1;
  (void)c.skip_counting(counted.values, max);
  // The error from skip_counting is dropped on purpose: the values counted up to it are the
  // result. With max_values 10, a text of exactly 10 values ends with 10 and no flag; one of 12
  // stops at 11 with the flag set.
  counted.over_limit = counted.values > max_values;
  return counted;
}

void RecordSchemaBase::add(std::string key, FieldPresence presence, ErasedReader read) {
  fields_.push_back(Field{std::move(key), presence, std::move(read)});
  // The minimum array length becomes one past the last field that is not Defaulted, so only a
  // trailing run of Defaulted fields may be left off. For fields Required, Defaulted, Optional,
  // Defaulted it is 3.
  if (presence != FieldPresence::Defaulted) min_array_length_ = fields_.size();
}

// Object keys are matched by a linear search over the fields for each member. Unknown keys are
// skipped whole and are never checked for repeats; a known key met twice fails at the second
// occurrence.
JsonStatus RecordSchemaBase::read_erased(JsonCursor& c, void* record) const {
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  std::string expected = fmt::format("struct {}", name_);
  if (kind == JsonKind::Object) {
    BX_TRY(c.begin_object(expected));
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    for (;;) {
      size_t key_offset = 0;
      BX_ASSIGN_OR_RETURN(bool more, c.next_member(key, &key_offset));
      if (!more) break;
      size_t index = fields_.size();
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == fields_.size()) {
        BX_TRY(c.skip_value());
        continue;
      }
      if (seen[index]) return c.error_at(key_offset, fmt::format("duplicate field `{}`", key));
      seen[index] = true;
      BX_TRY(fields_[index].read(c, record));
    }
    // next_member has just consumed the '}', so the brace lies one byte back.
    size_t closing_brace = c.offset() - 1;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == FieldPresence::Required)
        return c.error_at(closing_brace, fmt::format("missing field `{}`", fields_[i].key));
    }
    return {};
  }
  if (kind == JsonKind::Array) {
    BX_TRY(c.begin_array(expected));
    size_t count = 0;
    for (;;) {
      BX_ASSIGN_OR_RETURN(bool more, c.next_element());
      if (!more) break;
      // An extra element is caught as it begins, before it is read: a two-field record given
      // [1,2,3] fails at the third element with "invalid length 3".
      if (count == fields_.size()) {
        return c.error_here(fmt::format("invalid length {}, expected {} with {}", count + 1, expected,
                                        element_count(fields_.size())));
      }
      BX_TRY(fields_[count].read(c, record));
      ++count;
    }
    // A short array is reported at its closing bracket, which next_element has just consumed.
    if (count < min_array_length_)
      return c.error_at(c.offset() - 1, fmt::format("invalid length {}, expected {} with {}", count, expected,
                                                    element_count(fields_.size())));
    return {};
  }
  // Neither an object nor an array, so the wrong kind is reported against "struct {Name}".
  return c.invalid_type(expected);
}

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace brindlex
