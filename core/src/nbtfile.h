// Whole NBT documents for the schematic formats: reading a file (gzipped or
// not) into its root compound under fixed bounds, writing a root compound as a
// gzipped file, gzip of a byte buffer, the varint cell data of Sponge files,
// and the accessor rules by which every reader takes numbers and texts out of
// NBT values. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/gzip.h"
#include "platform/nbt.h"

namespace brindlex {

// The most varint cells one Sponge file may store.
inline constexpr uint64_t kMaxVarintCells = 134217728;

// Reads a whole NBT file, gzipped or not, into its root compound. The bounded
// pre-pass (assert_bounded) runs first and its error is returned unchanged; a
// gzip member that cannot be decoded, or inflates past kGzipMaxInflated, gives
// CoreError::Io; a document the NBT reader refuses gives CoreError::Nbt.
// A gzipped file is refused by its first inflated bytes when they already
// break a bound, before the rest is inflated; the inflated bytes it makes the
// reader hold never pass kGzipMaxInflated.
Result<NbtCompound> read_nbt_document(std::span<const uint8_t> bytes);

// The first step of read_nbt_document for a gzipped file: its document
// inflated whole and checked by the bounded pre-pass, with the same errors.
// A caller that walks the whole document itself with the pre-pass's checks
// (index_document) passes walk_whole = false: the walk over a document that
// inflated whole is then left to it.
Result<PageBytes> inflate_nbt_document(std::span<const uint8_t> gz, bool walk_whole = true);

// Writes the compound as a root compound with the empty name, gzipped.
Result<std::vector<uint8_t>> write_nbt_gzip(NbtCompound root);

// One gzip member: header 1f 8b 08 00 00 00 00 00 00 ff, deflate level 6, CRC-32, length.
Result<std::vector<uint8_t>> gzip_encode(std::span<const uint8_t> bytes);

// Exactly `count` unsigned LEB128-style varints (at most 5 bytes each) from the
// start of data; trailing bytes are ignored.
Result<std::vector<uint32_t>> read_varints(std::span<const uint8_t> data, uint64_t count);

// Accessors: a value of the wrong kind gives nothing; callers decide what
// nothing means.
std::optional<std::vector<uint8_t>> byte_array_bytes(const NbtValue& value);
// Byte, Short, Int; a Long within 32 bits; a Float or Double truncated toward
// zero when the result fits 32 bits. Never parses text.
std::optional<int32_t> as_i32(const NbtValue& value);
// An IntArray, or a List whose every element converts by as_i32.
std::optional<std::vector<int32_t>> as_i32s(const NbtValue& value);
std::optional<int32_t> get_i32(const NbtCompound& compound, std::string_view key);
// A String as is; a number in plain decimal (floats truncated to 64 bits first).
std::optional<std::string> as_string(const NbtValue& value);
std::optional<std::string> get_str(const NbtCompound& compound, std::string_view key);
// A block state's properties as a compound of String entries.
NbtCompound string_map(const std::map<std::string, std::string>& properties);

}  // namespace brindlex
