#include "token.h"

#include <fmt/format.h>

#include <array>
#include <new>

#include "json_io.h"
#include "platform/private_file.h"
#include "platform/secure_random.h"
#include "platform/text.h"

namespace brindlex {
namespace {

// The token file is tiny; anything larger is not ours.
constexpr uint64_t kMaxTokenFile = 65536;

// The token file this system writes is a plain file of the user's, which
// nobody else may change. Anything else there (another user's file, one that
// others could have rewritten, a link) may carry a token someone else knows.
bool trusted_token_file(const EntryStat& st) {
  return st.kind == FileKind::File && st.owned && (st.mode & 022) == 0;
}

// Writes a small file of the data folder whole. Never throws: memory running
// out is a failure to store like a full disk, and is reported as one (the
// file is then not durable, whatever was renamed into place).
template <class Text>
Result<void> write_small_file(FileSystem& fs, const Path& path, Text&& text_of) {
  try {
    std::string text = text_of();
    return write_private_file(fs, path, byte_span(text));
  } catch (const std::bad_alloc&) {
    return CoreError::io(fmt::format("cannot write {}: out of memory", path.string()));
  }
}

}  // namespace

Result<std::string> random_token() {
  std::array<uint8_t, 32> bytes{};
  if (!secure_random_bytes(bytes)) return CoreError::msg("system random");
  return hex_lower(bytes);
}

Result<void> save_token(FileSystem& fs, const Path& data_dir, std::string_view token) {
  return write_small_file(fs, data_dir / "auth.json",
                          [&] { return "{\"token\":" + json_string_text(token) + "}"; });
}

FsResult<std::optional<std::string>> load_saved_token(FileSystem& fs, const Path& data_dir) {
  Path path = data_dir / "auth.json";
  BX_ASSIGN_OR_RETURN(EntryStat st, fs.lstat(path));
  if (!trusted_token_file(st)) return std::optional<std::string>();
  auto bytes = fs.read_file(path, kMaxTokenFile);
  if (!bytes) {
    const FsError& e = bytes.error();
    if (e.not_found() || e.code() == FsCode::TooLarge) return std::optional<std::string>();
    return e;
  }
  // A JsonBody is taken apart as it goes, so freeing it allocates nothing.
  JsonBody value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value.ok()) return std::optional<std::string>();
  const JsonValue* token = json_member(value.value(), "token");
  if (token == nullptr || !token->is_string()) return std::optional<std::string>();
  std::string_view text = trim_ws(token->get_ref<const std::string&>());
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

Path session_path(const Path& data_dir) { return data_dir / "session.json"; }

Result<void> save_session(FileSystem& fs, const Path& data_dir, uint16_t port, std::string_view token) {
  // Compact, keys in order: "port", then "token".
  return write_small_file(fs, session_path(data_dir), [&] {
    return fmt::format("{{\"port\":{},\"token\":{}}}", port, json_string_text(token));
  });
}

}  // namespace brindlex
