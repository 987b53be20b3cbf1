// Fixture helpers for the query tests: index entries made by hand (no pack
// needed) and images as the queries receive them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appearance.h"
#include "platform/base64.h"
#include "platform/json_record.h"
#include "platform/png.h"
#include "realdata.h"

namespace brindlex::appearance::test {

using nlohmann::json;

inline json parse(std::string_view text) {
  auto v = read_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json();
}

inline std::string error_of(const Result<json>& r) { return r.ok() ? "(no error)" : r.error().display(); }

// The real-data jar merged into a pack; nothing (and a failure noted) when
// it is present but does not load, nothing when it is absent.
inline std::optional<AssetPack> real_pack() {
  const std::filesystem::path jar = brindlex::testing::realdata_jar();
  if (!std::filesystem::exists(jar)) return std::nullopt;
  auto loaded = assets::load_jar_path(jar);
  EXPECT_TRUE(loaded.ok()) << loaded.error().display();
  if (!loaded.ok()) return std::nullopt;
  AssetPack pack;
  pack.merge(std::move(loaded).value());
  return pack;
}

inline constexpr const char* kNoRealData =
    "the real-data jar is absent; build it with scripts/realdata_jar.sh";

// A coloured full cube: every face, the dominant colour and the overall
// colour are `c`.
inline Entry solid_entry(const std::string& id, Rgb c) {
  Entry e;
  e.id = id;
  const FaceColor face{"minecraft:block/" + id.substr(id.find(':') + 1), std::nullopt, oklab(c), c};
  e.top = face;
  e.side = face;
  e.bottom = face;
  e.dominant = c;
  e.dominant_lab = oklab(c);
  e.lab = oklab(c);
  e.full_cube = true;
  e.no_data = false;
  return e;
}

inline AppearanceIndex index_of(std::vector<Entry> entries) {
  AppearanceIndex index;
  for (Entry& e : entries) {
    std::string id = e.id;
    index.entries.emplace(std::move(id), std::move(e));
  }
  return index;
}

// An RGBA image from its pixels (4 bytes each, rows from the top) as PNG.
inline std::vector<uint8_t> png_of(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  auto png = png_encode_rgba(width, height, rgba);
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : std::vector<uint8_t>{};
}

inline std::string png_b64(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  return base64_encode(png_of(width, height, rgba));
}

// Pixels of one colour.
inline std::vector<uint8_t> flat_pixels(uint32_t width, uint32_t height, Rgb c, uint8_t alpha = 255) {
  std::vector<uint8_t> rgba;
  rgba.reserve(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, alpha});
  return rgba;
}

}  // namespace brindlex::appearance::test
