// The built-in brand record: the product's names and the game edition the whole
// system targets. It is compiled into the executable as JSON text and parsed on
// every call, so callers get a fresh value and there is no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

struct Brand {
  std::string name;           // display name; default author of a new build
  std::string slug;           // short lower-case product name
  std::string bundleId;       // reverse-DNS bundle identifier
  std::string minecraft;      // game version the catalogue, downloads and files target
  int32_t dataVersion = 0;    // data version of that game version; default of a new build
  std::string createVersion;  // Create mod version
  std::string loader;         // mod loader name

  bool operator==(const Brand&) const = default;
};

// The built-in brand.json text, byte for byte.
std::string_view brand_json();

// Parses the built-in text. The text is part of the program, so a parse failure
// is a broken build: the process stops with "brand.json is valid" and the
// reader's error on standard error.
Brand brand();

}  // namespace brindlex
