#include "branding.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

[[noreturn]] void brand_invalid(const std::string& why) {
  std::fprintf(stderr, "brand.json is valid: %s\n", why.c_str());
  std::abort();
}

std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) brand_invalid(fmt::format("missing field `{}`", key));
  if (!it->is_string()) brand_invalid(fmt::format("field `{}` is not a string", key));
  return it->get<std::string>();
}

}  // namespace

std::string_view brand_json() { return kBrandJson; }

Brand brand() {
  nlohmann::json j = nlohmann::json::parse(kBrandJson, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) brand_invalid("not a JSON object");
  Brand b;
  b.name = text_field(j, "name");
  b.slug = text_field(j, "slug");
  b.bundleId = text_field(j, "bundleId");
  b.minecraft = text_field(j, "minecraft");
  auto dv = j.find("dataVersion");
  if (dv == j.end()) brand_invalid("missing field `dataVersion`");
  if (dv->is_number_unsigned()) {
    uint64_t v = dv->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int32_t>::max())) brand_invalid("dataVersion out of range");
    b.dataVersion = static_cast<int32_t>(v);
  } else if (dv->is_number_integer()) {
    int64_t v = dv->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      brand_invalid("dataVersion out of range");
    b.dataVersion = static_cast<int32_t>(v);
  } else {
    brand_invalid("dataVersion is not an integer");
  }
  b.createVersion = text_field(j, "createVersion");
  b.loader = text_field(j, "loader");
  return b;
}

}  // namespace brindlex
