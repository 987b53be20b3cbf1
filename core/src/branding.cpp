/*
 * Keeps a brand record as JSON text compiled into the program and reads it into a Brand through a
 * schema in which each listed field is required. brand_json returns the raw text, which lasts for
 * the whole run; brand parses it again on every call and aborts after printing the error if
 * parsing fails.
 */
#include "branding.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/json_record.h"

namespace brindlex {

namespace {

constexpr std::string_view kBrandJson =
    "{\n"
    "  \"name\": \"Brindlex\",\n"
    "  \"product\": \"brindlex\",\n"
    "  \"slug\": \"brindlex\",\n"
    "  \"bundleId\": \"app.brindlex.server\",\n"
    "  \"minecraft\": \"1.21.1\",\n"
    "  \"dataVersion\": 3955,\n"
    "  \"createVersion\": \"6.0.10\",\n"
    "  \"loader\": \"neoforge\"\n"
    "}\n";

const RecordSchema<Brand>& brand_schema() {
  // Built once on first use as a function-local static, then shared by every call.
  static const RecordSchema<Brand> schema = [] {
    RecordSchema<Brand> s("Brand");
    // Binds a pointer to a string member so one reader serves each text field.
    auto text = [](std::string Brand::*member) {
      return [member](JsonCursor& c, Brand& b) { return c.read_string(b.*member); };
    };
    s.field("name", FieldPresence::Required, text(&Brand::name));
    s.field("slug", FieldPresence::Required, text(&Brand::slug));
    s.field("bundleId", FieldPresence::Required, text(&Brand::bundleId));
    s.field("minecraft", FieldPresence::Required, text(&Brand::minecraft));
    s.field("dataVersion", FieldPresence::Required,
            [](JsonCursor& c, Brand& b) { return read_i32(c, b.dataVersion); });
    s.field("createVersion", FieldPresence::Required, text(&Brand::createVersion));
    s.field("loader", FieldPresence::Required, text(&Brand::loader));
    return s;
  }();
  return schema;
}

}  // namespace

std::string_view brand_json() { return kBrandJson; }

Brand brand() {
  auto parsed = read_json_record(kBrandJson, brand_schema());
  if (!parsed.ok()) {
    // The text is compiled in: failing here means the program itself is broken.
    std::fprintf(stderr, "brand.json is valid: %s\n", parsed.error().text().c_str());
    std::abort();
  }
  return std::move(parsed).value();
}

}  // namespace brindlex
