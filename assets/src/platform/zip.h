// Reading ZIP archives (game and mod jars) over libzip, from a file on disk or
// from bytes held in memory.
//
// Entries are read in pieces the caller sizes, and the layer hands out the
// bytes the decompressor actually produced: the sizes in the central directory
// are only what the archive claims, so callers that cap an entry count what
// read() returns, never the declared size.
//
// Errors are texts; callers carry them in their own error type. Nothing
// throws. An archive and its open entries are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

struct zip;
struct zip_file;

namespace brindlex {

// What the central directory says about one entry.
struct ZipEntryInfo {
  std::string name;            // as stored; names not flagged UTF-8 are read as CP437
  bool is_directory = false;   // the name ends with "/" or "\"
  uint64_t declared_size = 0;  // uncompressed size as declared, not verified
};

// Why an archive could not be opened: the file itself (the operating system's
// text, with the path) or its content (the ZIP reader's text).
struct ZipOpenError {
  bool file_error = false;  // true: opening the file failed; false: not a readable ZIP archive
  std::string text;
};

// One entry opened for reading. Move-only; closes the entry when destroyed.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Fills up to `size` bytes at out with decompressed data; 0 only at the end
  // of the entry. Fails on corrupt data, including a checksum that does not
  // match at the end.
  Expected<size_t, std::string> read(uint8_t* out, size_t size);

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(zip_file* file) : file_(file) {}
  zip_file* file_ = nullptr;
};

// An open archive. Move-only; the archive is closed when destroyed. An
// archive opened from memory borrows the bytes, which must outlive it and
// every entry reader opened from it.
class ZipArchive {
 public:
  static Expected<ZipArchive, ZipOpenError> open_file(const std::string& path);
  static Expected<ZipArchive, std::string> open_memory(std::span<const uint8_t> bytes);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // Number of entries in the central directory; indices run from 0 to this - 1.
  uint64_t entry_count() const;
  Expected<ZipEntryInfo, std::string> entry(uint64_t index) const;
  // Index of the first entry with exactly this name, or nothing.
  std::optional<uint64_t> find(std::string_view name) const;
  // The name at an index, or nothing when the index does not exist.
  std::optional<std::string> name_at(uint64_t index) const;
  // Opens an entry for reading (decompressed, checksum verified at the end).
  Expected<ZipEntryReader, std::string> open(uint64_t index) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
};

}  // namespace brindlex
