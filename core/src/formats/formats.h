// The single entrance to the three schematic formats: choosing a format by
// file name or by the document's root keys, reading, and writing one file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "volume.h"

namespace brindlex {

class SchematicFormat {
 public:
  enum Value : uint8_t { Create, Sponge, Litematic };

  constexpr SchematicFormat(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // By the name's ending, compared in ASCII lower case: ".litematic",
  // ".schem" or ".schematic", ".nbt"; none otherwise.
  static std::optional<SchematicFormat> from_name(std::string_view name);

 private:
  Value v_;
};

// By the name's ending when it names a format (the content is not inspected),
// else by the document's root keys. A build that reached the block limit is refused.
Result<Volume> read_bytes(std::span<const uint8_t> bytes,
                          std::optional<std::string_view> name = std::nullopt);
// The format's reader, then the block-limit test.
Result<Volume> read_as(std::span<const uint8_t> bytes, SchematicFormat format);
// Picks the reader by the root keys of the document, walked without building
// it, then reads the bytes again with that reader.
Result<Volume> sniff(std::span<const uint8_t> bytes);
// One file of the build; a Create file carries the build's own split record.
Result<std::vector<uint8_t>> write_as(const Volume& volume, SchematicFormat format);

}  // namespace brindlex
