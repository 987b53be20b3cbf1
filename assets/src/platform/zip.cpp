#include "platform/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace brindlex {
namespace {

std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// The reader opens zero bytes as an archive without entries, so an empty
// upload or an empty file would load as a jar that adds nothing and be kept
// as one. Even an archive without entries has its 22-byte end record.
constexpr std::string_view kEmpty = "the file is empty (0 bytes)";

}  // namespace

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_) zip_fclose(file_);
}

Expected<size_t, std::string> ZipEntryReader::read(uint8_t* out, size_t size) {
  zip_int64_t n = zip_fread(file_, out, size);
  if (n < 0) return std::string(zip_file_strerror(file_));
  return static_cast<size_t>(n);
}

Expected<ZipArchive, ZipOpenError> ZipArchive::open_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return ZipOpenError{true, fmt::format("cannot open {}: {}", path,
                                          std::error_code(errno, std::generic_category()).message())};
  // Only a regular file has an end to seek to; a device or a FIFO could
  // stream without end.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ZipOpenError{false, "not a regular file"};
  }
  if (st.st_size == 0) {
    ::close(fd);
    return ZipOpenError{false, std::string(kEmpty)};
  }
  int code = 0;
  // On success the archive owns the descriptor; on failure it stays ours.
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(fd);
    return ZipOpenError{false, error_text(code)};
  }
  return ZipArchive(archive);
}

Expected<ZipArchive, std::string> ZipArchive::open_memory(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::string(kEmpty);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // Opened read-only: nothing to write back, so discarding is closing.
  if (archive_) zip_discard(archive_);
}

uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Expected<ZipEntryInfo, std::string> ZipArchive::entry(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) return std::string(zip_strerror(archive_));
  ZipEntryInfo info;
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) info.declared_size = st.size;
  info.is_directory = !info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\');
  return info;
}

std::optional<uint64_t> ZipArchive::find(std::string_view name) const {
  std::string key(name);
  zip_int64_t index = zip_name_locate(archive_, key.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<uint64_t>(index);
}

std::optional<std::string> ZipArchive::name_at(uint64_t index) const {
  const char* name = zip_get_name(archive_, index, 0);
  if (!name) return std::nullopt;
  return std::string(name);
}

Expected<ZipEntryReader, std::string> ZipArchive::open(uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) return std::string(zip_strerror(archive_));
  return ZipEntryReader(file);
}

}  // namespace brindlex
