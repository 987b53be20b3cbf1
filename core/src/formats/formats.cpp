/*
 * Routes schematic bytes to the Create, Sponge or Litematic reader, chosen by the file name's
 * ending or else by the document's root keys, and routes a build to a format's writer. Every
 * public read ends in refuse_past_limit, so a build whose store hit the block limit comes back as
 * an error.
 */
#include "formats/formats.h"

#include "formats/common.h"
#include "formats/create.h"
#include "formats/litematic.h"
#include "formats/sponge.h"
#include "nbtstream.h"

namespace brindlex {

namespace {

// Only the name's tail is lowered, so the suffix must be given in lower case; "A.NBT" matches
// ".nbt".
bool ends_with_ascii_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

Result<Volume> refuse_past_limit(Result<Volume> r) {
  // A reader's error passes through unchanged; only a successful read is tested against the limit.
  if (r.ok() && r->store.limit_hit()) return formats_internal::file_block_limit_error();
  return r;
}

Result<Volume> read_with(std::span<const uint8_t> bytes, SchematicFormat format) {
  switch (format) {
    case SchematicFormat::Create:
      return create::read(bytes);
    case SchematicFormat::Sponge:
      return sponge::read(bytes);
    case SchematicFormat::Litematic:
      return litematic::read(bytes);
  }
  // Reached only by a value outside the three enumerators.
  return CoreError::msg("unknown schematic format");
}

}  // namespace

std::optional<SchematicFormat> SchematicFormat::from_name(std::string_view name) {
  if (ends_with_ascii_ci(name, ".litematic")) return SchematicFormat(Litematic);
  if (ends_with_ascii_ci(name, ".schem") || ends_with_ascii_ci(name, ".schematic"))
    return SchematicFormat(Sponge);
  if (ends_with_ascii_ci(name, ".nbt")) return SchematicFormat(Create);
  return std::nullopt;
}

Result<Volume> read_as(std::span<const uint8_t> bytes, SchematicFormat format) {
  return refuse_past_limit(read_with(bytes, format));
}

Result<Volume> sniff(std::span<const uint8_t> bytes) {
  // Walk the root's entries, skipping every value: the keys decide, and the
  // document is never built. The walk also applies every bound of the parser.
  Parser p = Parser::over_file(bytes);
  // The first byte must be the Compound tag; the root's name is read and dropped.
  BX_ASSIGN_OR_RETURN(uint8_t root_tag, p.u8());
  if (root_tag != static_cast<uint8_t>(NbtTag::Compound))
    return CoreError::msg("schematic root is not a compound");
  BX_TRY(p.string());
  bool regions = false, schematic = false, block_data = false, version = false, width = false,
       palette = false, blocks_or_palettes = false;
  for (;;) {
    BX_ASSIGN_OR_RETURN(uint8_t tag, p.u8());
    // An End tag (0) closes the root, and nothing after it is looked at.
    if (tag == 0) break;
    BX_ASSIGN_OR_RETURN(std::string name, p.string());
    regions |= name == "Regions";
    schematic |= name == "Schematic";
    block_data |= name == "BlockData";
    version |= name == "Version";
    width |= name == "Width";
    palette |= name == "palette";
    blocks_or_palettes |= name == "blocks" || name == "palettes";
    BX_TRY(p.skip(tag));
  }
  // Regions decides Litematic even beside other keys. Sponge needs Schematic, BlockData, or both
  // Version and Width. Only then do palette, blocks or palettes mean Create; for example, root
  // keys palette, blocks, size give Create.
  std::optional<SchematicFormat> format;
  if (regions) {
    format = SchematicFormat::Litematic;
  } else if (schematic || block_data || (version && width)) {
    format = SchematicFormat::Sponge;
  } else if (palette || blocks_or_palettes) {
    format = SchematicFormat::Create;
  }
  if (!format) {
    return CoreError::msg(
        "unrecognized schematic. Expected a Create .nbt, Sponge .schem, or .litematic file");
  }
  // The walk's parser is discarded, and the chosen reader parses the bytes again from the start;
  // the limit test is left to the caller.
  return read_with(bytes, *format);
}

Result<Volume> read_bytes(std::span<const uint8_t> bytes, std::optional<std::string_view> name) {
  if (name) {
    // A name with an unrecognised ending falls back to sniffing.
    if (auto format = SchematicFormat::from_name(*name)) return read_as(bytes, *format);
  }
  return refuse_past_limit(sniff(bytes));
}

Result<std::vector<uint8_t>> write_as(const Volume& volume, SchematicFormat format) {
  switch (format) {
    case SchematicFormat::Create:
      // Only the Create writer takes volume.split; the other writers take the build alone.
      return create::write(volume, volume.split);
    case SchematicFormat::Sponge:
      return sponge::write(volume);
    case SchematicFormat::Litematic:
      return litematic::write(volume);
  }
  return CoreError::msg("unknown schematic format");
}

}  // namespace brindlex
