// A JSON reader for typed records, with positions in every error.
//
// JsonCursor is a pull reader over one JSON text held in memory. Typed reads
// report a value of the wrong kind as "invalid type: {found}, expected {what}";
// RecordSchema reads a record given as an object (keys matched exactly, unknown
// keys skipped, a missing required key and a repeated key each reported) or as
// an array of its fields in declaration order. Every error carries the 1-based
// line and byte column at which the reader stopped, and its text() is
// "{message} at line {line} column {column}".
//
// The input is untrusted: containers nest at most JsonLimits::max_depth deep
// (the reader's own recursion is bounded by the same figure), strings must be
// valid UTF-8 and nothing is allocated beyond what the text itself holds.
// The reader never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brindlex {

struct JsonLimits {
  size_t max_depth = 128;  // containers open at once
};

struct JsonError {
  std::string message;
  size_t line = 1;    // 1-based
  size_t column = 1;  // 1-based, in bytes

  bool operator==(const JsonError&) const = default;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

template <class T>
using JsonResult = Expected<T, JsonError>;
using JsonStatus = Expected<void, JsonError>;

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// Contract for callers: after begin_object()/next_member() returned true, the
// member's value must be read or skipped before the next next_member(); the
// same holds for array elements. After an error the cursor must not be used.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, JsonLimits limits = {});

  // Kind of the value that starts at the next non-blank character; a syntax
  // error when no value starts there.
  JsonResult<JsonKind> peek();

  // Each typed read fails with invalid_type(expected) on a value of another kind.
  JsonStatus read_string(std::string& out, std::string_view expected = "a string");
  JsonStatus read_bool(bool& out, std::string_view expected = "a boolean");
  JsonStatus read_null(std::string_view expected = "null");
  // The number's text, checked against the JSON grammar; `is_integer` is false
  // when it has a fraction or an exponent.
  JsonStatus read_number(std::string_view& token, bool& is_integer, std::string_view expected = "a number");

  JsonStatus begin_object(std::string_view expected = "a map");
  // Reads the next member's key and its ":"; false once the closing "}" is
  // consumed. `key_offset` receives the offset of the key's opening quote.
  JsonResult<bool> next_member(std::string& key, size_t* key_offset = nullptr);
  JsonStatus begin_array(std::string_view expected = "a sequence");
  // True when another element follows; false once the closing "]" is consumed.
  JsonResult<bool> next_element();

  // Skips one whole value of any kind.
  JsonStatus skip_value();
  // Skips one whole value like skip_value, adding the values it holds (itself
  // included) to `count`; stops with an error once `count` passes `max`.
  JsonStatus skip_counting(size_t& count, size_t max);
  // Reads one whole value into a dynamic JSON value (objects sorted by key; a
  // repeated key keeps its last value).
  JsonStatus read_value(nlohmann::json& out);
  // Only white space may remain.
  JsonStatus finish();

  // "invalid type: {found}, expected {expected}" at the start of the next
  // value, or the syntax error met while looking at it.
  JsonError invalid_type(std::string_view expected);

  size_t offset() const { return pos_; }
  JsonError error_at(size_t offset, std::string message) const;
  JsonError error_here(std::string message) const { return error_at(pos_, std::move(message)); }

 private:
  void skip_ws();
  JsonStatus open_container();
  // Decodes into `out`, or only checks when it is null.
  JsonStatus scan_string(std::string* out);
  JsonStatus scan_number(std::string_view& token, bool& is_integer);
  JsonStatus scan_literal(std::string_view word);
  JsonStatus read_value_at(nlohmann::json& out);

  std::string_view text_;
  size_t pos_ = 0;
  JsonLimits limits_;
  // One entry per open container: true until its first member or element.
  std::vector<bool> first_;
};

// Unsigned 64-bit, unsigned and signed 32-bit integers ("u64", "u32", "i32"
// in messages). A fraction or exponent is the wrong kind; an integer out of
// range is "invalid value: integer `{}`, expected u32".
JsonStatus read_u64(JsonCursor& c, uint64_t& out);
JsonStatus read_u32(JsonCursor& c, uint32_t& out);
JsonStatus read_i32(JsonCursor& c, int32_t& out);
// A string, as an element or member reader.
inline JsonStatus read_text(JsonCursor& c, std::string& out) { return c.read_string(out); }

// An array whose elements are read by `element(cursor, T&)`.
template <class T, class F>
JsonStatus read_sequence(JsonCursor& c, std::vector<T>& out, F&& element) {
  BX_TRY(c.begin_array("a sequence"));
  out.clear();
  for (;;) {
    BX_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return {};
    out.emplace_back();
    BX_TRY(element(c, out.back()));
  }
}

// null gives nothing; any other value is read by `inner(cursor, T&)`.
template <class T, class F>
JsonStatus read_nullable(JsonCursor& c, std::optional<T>& out, F&& inner) {
  BX_ASSIGN_OR_RETURN(JsonKind kind, c.peek());
  if (kind == JsonKind::Null) {
    out.reset();
    return c.read_null();
  }
  out.emplace();
  return inner(c, *out);
}

// How a record field may be left out.
enum class FieldPresence {
  Required,   // must be given, as a key or as an array element
  Defaulted,  // may be left out of an object, and off the end of an array
  Optional,   // may be left out of an object, but an array must hold it (null for none)
};

// The type-independent half of RecordSchema.
class RecordSchemaBase {
 public:
  using ErasedReader = std::function<JsonStatus(JsonCursor&, void*)>;

 protected:
  explicit RecordSchemaBase(std::string name) : name_(std::move(name)) {}
  void add(std::string key, FieldPresence presence, ErasedReader read);
  JsonStatus read_erased(JsonCursor& c, void* record) const;

 private:
  struct Field {
    std::string key;
    FieldPresence presence;
    ErasedReader read;
  };
  std::string name_;  // "RegistryFile": messages say "struct RegistryFile"
  std::vector<Field> fields_;
  size_t min_array_length_ = 0;
};

// Declares a record: its name and its fields in order, each with a reader that
// fills the record from the field's value. Fields not given keep the values
// the record was made with.
//   Messages: "missing field `{key}`" (at the closing brace), "duplicate field
//   `{key}`" (at the repeated key), "invalid type: {found}, expected struct
//   {Name}", and for an array of the wrong length "invalid length {n},
//   expected struct {Name} with {field count} elements" ("1 element" for a
//   record of one field).
template <class Rec>
class RecordSchema : public RecordSchemaBase {
 public:
  using FieldReader = std::function<JsonStatus(JsonCursor&, Rec&)>;

  explicit RecordSchema(std::string name) : RecordSchemaBase(std::move(name)) {}

  RecordSchema& field(std::string key, FieldPresence presence, FieldReader read) {
    add(std::move(key), presence,
        [read = std::move(read)](JsonCursor& c, void* rec) { return read(c, *static_cast<Rec*>(rec)); });
    return *this;
  }

  JsonStatus read(JsonCursor& c, Rec& out) const { return read_erased(c, &out); }
};

// Reads a whole text as one record; nothing but white space may follow it.
template <class Rec>
JsonResult<Rec> read_json_record(std::string_view text, const RecordSchema<Rec>& schema,
                                 JsonLimits limits = {}) {
  JsonCursor c(text, limits);
  Rec rec{};
  BX_TRY(schema.read(c, rec));
  BX_TRY(c.finish());
  return rec;
}

// Reads a whole text as one dynamic JSON value. Memory running out throws
// std::bad_alloc, and whatever was read is freed without allocating.
JsonResult<nlohmann::json> read_json_value(std::string_view text, JsonLimits limits = {});

// Frees the containers of `value` from the leaves up, leaving it an empty
// container (or the scalar it was), so that destroying it afterwards
// allocates nothing. The library's own destructor flattens nested containers
// onto a stack it allocates, inside a noexcept destructor: memory running
// out there ends the process. Recursive: nesting is bounded by the reader
// and by the builders of values; below kJsonTakeApartDepth the rest is left
// to the library's destructor.
inline constexpr size_t kJsonTakeApartDepth = 4096;
void take_apart(nlohmann::json& value) noexcept;

// Takes a value apart when the scope it guards ends, however it ends: a
// tree held where something may throw must not allocate as it is freed.
// Declared after the value, so that it runs first.
class TakeApartAtExit {
 public:
  explicit TakeApartAtExit(nlohmann::json& value) : value_(value) {}
  TakeApartAtExit(const TakeApartAtExit&) = delete;
  TakeApartAtExit& operator=(const TakeApartAtExit&) = delete;
  ~TakeApartAtExit() { take_apart(value_); }

 private:
  nlohmann::json& value_;
};

// What counting the values of a text found.
struct JsonCount {
  size_t values = 0;        // every scalar, array and object met, the outermost included
  bool over_limit = false;  // counting stopped because there were more than the limit
};

// Counts the values of one JSON text without building or copying anything,
// so that a caller can bound what reading the text will allocate before it
// reads it. Counting stops at the end of the first value, at the first error
// of the JSON grammar (a reader stops there too, so what was counted up to
// there bounds what any reader can take in), or once more than `max_values`
// were met. Numbers are checked against the grammar only, and the nesting
// against `limits`: a reader with a deeper nesting limit can read further.
JsonCount count_json_values(std::string_view text, size_t max_values, JsonLimits limits = {});

// The member `key` of an object, or null when the value is not an object or
// has no such member (a member holding JSON null is returned as present).
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

}  // namespace brindlex
