#include "autosave.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/coding.h"
#include "platform/text.h"
#include "upkeep.h"

namespace brindlex {
namespace autosave_internal {

std::string_view text_of(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

FsResult<bool> is_file(FileSystem& fs, const Path& p) {
  BX_ASSIGN_OR_RETURN(FileStat st, fs.stat(p));
  return st.kind == FileKind::File;
}
FsResult<bool> is_dir(FileSystem& fs, const Path& p) {
  BX_ASSIGN_OR_RETURN(FileStat st, fs.stat(p));
  return st.kind == FileKind::Directory;
}

bool make_incomplete(FileSystem& fs, const Path& gen) {
  auto removed = fs.remove(gen / "meta.bin");
  return (removed || removed.error().not_found()) && fs.sync_dir(gen);
}

namespace {

// A name as the user sees it: the bytes when they are UTF-8, else "chunk".
std::string display_name(const std::string& raw) {
  if (raw.empty() || !is_valid_utf8(raw)) return "chunk";
  return raw;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small number parsers shared by the pointer, parent and removed files.

std::optional<uint64_t> parse_u64_text(std::string_view text) {
  text = trim_ws(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Signed 16-bit decimal: optional sign, at least one digit.
std::optional<int16_t> parse_i16(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 32768) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 32767) return std::nullopt;
  return static_cast<int16_t>(v);
}

std::optional<ChunkKey> key_from_name(std::string_view name) {
  if (name.size() < 6 || !name.starts_with("c_") || !name.ends_with(".bin")) return std::nullopt;
  std::string_view mid = name.substr(2, name.size() - 6);
  size_t a = mid.find('_');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = mid.find('_', a + 1);
  if (b == std::string_view::npos || mid.find('_', b + 1) != std::string_view::npos) return std::nullopt;
  auto x = parse_i16(mid.substr(0, a));
  auto y = parse_i16(mid.substr(a + 1, b - a - 1));
  auto z = parse_i16(mid.substr(b + 1));
  if (!x || !y || !z) return std::nullopt;
  return ChunkKey{*x, *y, *z};
}

}  // namespace

FsResult<std::optional<std::string>> read_text(FileSystem& fs, const Path& path) {
  auto bytes = fs.read_file(path, kMaxSmallFile);
  if (!bytes) {
    if (bytes.error().code() == FsCode::IoError) return std::move(bytes).error();
    return std::optional<std::string>();
  }
  std::string s(text_of(*bytes));
  if (!is_valid_utf8(s)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(s));
}

// ---------------------------------------------------------------------------
// BXDM text fields: a 16-bit length, then the bytes, cut on a character boundary.

namespace {

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view cut_text(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void put_str(std::vector<uint8_t>& out, std::string_view s) {
  s = cut_text(s, kMetaMaxText);
  put_u16(out, uint16_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

Result<std::string> read_meta_str(LeReader& r) {
  BX_ASSIGN_OR_RETURN(uint16_t len, r.read_u16());
  if (len > kMetaMaxText) return CoreError::msg("autosave name is too long");
  BX_ASSIGN_OR_RETURN(auto raw, r.read_bytes(len));
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace

std::mutex& reservation_mutex() {
  static std::mutex m;
  return m;
}

Path clean_dir(const Path& dir) { return dir.has_filename() ? dir : dir.parent_path(); }

Result<std::map<ChunkKey, Path>> merge_chain(FileSystem& fs, const Path& start, std::set<uint64_t>* chain) {
  std::set<uint64_t> seen;
  std::map<ChunkKey, Path> chosen;
  std::set<ChunkKey> dropped;
  uint32_t steps = 0;
  std::optional<Path> current = clean_dir(start);
  while (current) {
    Path dir = *current;
    if (auto id = generation_id(dir.filename().string())) {
      if (!seen.insert(*id).second) return CoreError::msg("autosave parent chain loops");
    }
    if (steps == kLoadChainLimit) return CoreError::msg("autosave parent chain is too deep");
    std::optional<Path> next;
    Path parent_file = dir / "parent";
    BX_ASSIGN_OR_RETURN(bool has_parent, is_file(fs, parent_file));
    if (has_parent) {
      auto bytes = fs.read_file(parent_file, kMaxSmallFile);
      if (!bytes) return bytes.error();
      auto n = parse_u64_text(utf8_lossy(text_of(*bytes)));
      if (!n) return CoreError::msg("autosave parent is not a generation");
      Path holder = dir.has_parent_path() ? dir.parent_path() : Path(".");
      Path parent_dir = generation_dir(holder, *n);
      BX_ASSIGN_OR_RETURN(bool parent_complete, is_file(fs, parent_dir / "meta.bin"));
      if (!parent_complete) return CoreError::msg("autosave is missing the previous generation");
      next = parent_dir;
    }
    BX_ASSIGN_OR_RETURN(auto keys, list_chunk_keys(fs, dir / "chunks"));
    for (auto& [key, path] : keys) {
      if (chosen.count(key) || dropped.count(key)) continue;
      chosen.emplace(key, std::move(path));
    }
    BX_ASSIGN_OR_RETURN(auto removed, read_removed_keys(fs, dir));
    for (const ChunkKey& key : removed) {
      if (!chosen.count(key)) dropped.insert(key);
    }
    ++steps;
    current = next;
  }
  if (chain) *chain = std::move(seen);
  return chosen;
}

}  // namespace autosave_internal

using namespace autosave_internal;

// ---------------------------------------------------------------------------
// meta.bin

SaveMeta SaveMeta::from_volume(const Volume& volume) {
  return SaveMeta{volume.metadata.name, volume.metadata.author, volume.entities, volume.size,
                  volume.data_version};
}

Result<std::vector<uint8_t>> encode_meta(const SaveMeta& meta) {
  if (meta.entities.size() > kMetaMaxEntities) {
    return CoreError::msg(fmt::format("autosave has more than {} entities", kMetaMaxEntities));
  }
  std::vector<uint8_t> out;
  out.insert(out.end(), {'B', 'X', 'D', 'M'});
  put_u8(out, 1);
  put_u32(out, uint32_t(meta.size.x));
  put_u32(out, uint32_t(meta.size.y));
  put_u32(out, uint32_t(meta.size.z));
  put_u32(out, uint32_t(meta.data_version));
  put_str(out, meta.name);
  put_str(out, meta.author);
  put_u32(out, uint32_t(meta.entities.size()));
  for (const Entity& e : meta.entities) {
    for (double d : e.pos) put_u64(out, std::bit_cast<uint64_t>(d));
    if (e.block_pos) {
      put_u8(out, 1);
      put_u32(out, uint32_t(e.block_pos->x));
      put_u32(out, uint32_t(e.block_pos->y));
      put_u32(out, uint32_t(e.block_pos->z));
    } else {
      put_u8(out, 0);
    }
    auto nbt = write_nbt(e.nbt, "");
    if (!nbt) return CoreError::nbt(nbt.error());
    if (nbt->size() > kMetaMaxEntityNbt) return CoreError::msg("autosave entity is too large");
    put_u32(out, uint32_t(nbt->size()));
    out.insert(out.end(), nbt->begin(), nbt->end());
  }
  return out;
}

Result<SaveMeta> decode_meta(std::span<const uint8_t> bytes) {
  if (bytes.size() < 22 || std::memcmp(bytes.data(), "BXDM", 4) != 0 || bytes[4] != 1) {
    return CoreError::msg("autosave meta is not a Brindlex save");
  }
  LeReader r(bytes, CoreError::msg("autosave meta ended early"));
  r.seek(5);
  SaveMeta meta;
  BX_ASSIGN_OR_RETURN(meta.size.x, r.read_i32());
  BX_ASSIGN_OR_RETURN(meta.size.y, r.read_i32());
  BX_ASSIGN_OR_RETURN(meta.size.z, r.read_i32());
  BX_ASSIGN_OR_RETURN(meta.data_version, r.read_i32());
  BX_ASSIGN_OR_RETURN(meta.name, read_meta_str(r));
  BX_ASSIGN_OR_RETURN(meta.author, read_meta_str(r));
  BX_ASSIGN_OR_RETURN(uint32_t count, r.read_u32());
  if (count > kMetaMaxEntities) return CoreError::msg("autosave has too many entities");
  // The smallest record is 29 bytes, so the input bounds the reservation.
  meta.entities.reserve(std::min<size_t>(count, r.remaining() / 29));
  for (uint32_t i = 0; i < count; ++i) {
    Entity e;
    for (double& d : e.pos) {
      BX_ASSIGN_OR_RETURN(d, r.read_f64());
    }
    BX_ASSIGN_OR_RETURN(uint8_t flag, r.read_u8());
    if (flag == 1) {
      Pos p;
      BX_ASSIGN_OR_RETURN(p.x, r.read_i32());
      BX_ASSIGN_OR_RETURN(p.y, r.read_i32());
      BX_ASSIGN_OR_RETURN(p.z, r.read_i32());
      e.block_pos = p;
    }
    BX_ASSIGN_OR_RETURN(uint32_t len, r.read_u32());
    if (len > kMetaMaxEntityNbt || len > r.remaining()) return CoreError::msg("autosave entity is too large");
    BX_ASSIGN_OR_RETURN(auto nbt_bytes, r.read_bytes(len));
    auto nbt = read_nbt(nbt_bytes, kNbtMaxSequence);
    if (!nbt) return CoreError::nbt(nbt.error());
    e.nbt = std::move(*nbt);
    meta.entities.push_back(std::move(e));
  }
  return meta;
}

// ---------------------------------------------------------------------------
// Names and the pointer

std::optional<uint64_t> generation_id(std::string_view name) {
  if (name.size() < 2 || name.front() != 'g') return std::nullopt;
  uint64_t v = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Path generation_dir(const Path& root, uint64_t id) { return root / fmt::format("g{}", id); }

std::string chunk_file_name(ChunkKey key) { return fmt::format("c_{}_{}_{}.bin", key.x, key.y, key.z); }

FsResult<std::optional<uint64_t>> read_current_id(FileSystem& fs, const Path& root) {
  BX_ASSIGN_OR_RETURN(auto text, read_text(fs, root / "current"));
  std::optional<uint64_t> id = text ? parse_u64_text(*text) : std::nullopt;
  if (!id) return id;
  BX_ASSIGN_OR_RETURN(bool exists, is_dir(fs, generation_dir(root, *id)));
  if (!exists) return std::optional<uint64_t>();
  return id;
}

FsResult<std::optional<uint64_t>> read_current(FileSystem& fs, const Path& root) {
  BX_ASSIGN_OR_RETURN(auto id, read_current_id(fs, root));
  if (!id) return id;
  BX_ASSIGN_OR_RETURN(bool complete, is_file(fs, generation_dir(root, *id) / "meta.bin"));
  if (!complete) return std::optional<uint64_t>();
  return id;
}

FsResult<> repair_current(FileSystem& fs, const Path& root, uint64_t id) {
  return atomic_write(fs, root / "current", byte_span(fmt::format("{}\n", id)));
}

FsResult<std::vector<uint64_t>> good_generations(FileSystem& fs, const Path& root,
                                                 std::optional<uint64_t> skip, size_t max) {
  std::vector<uint64_t> out;
  BX_ASSIGN_OR_RETURN(auto listed, fs.list(root, false));
  std::vector<uint64_t> ids;
  for (const auto& e : listed) {
    auto id = generation_id(utf8_lossy(e.name));
    if (!id || (skip && *id == *skip)) continue;
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint64_t id : ids) {
    if (out.size() >= max) break;
    Path meta = generation_dir(root, id) / "meta.bin";
    BX_ASSIGN_OR_RETURN(bool complete, is_file(fs, meta));
    if (!complete) continue;
    // Passing over a generation the disk failed to read could make an older
    // one current, and the next save would then delete the newer one.
    auto bytes = fs.read_file(meta, kMaxAutosaveFile);
    if (!bytes && bytes.error().code() == FsCode::IoError) return std::move(bytes).error();
    if (bytes && decode_meta(*bytes)) out.push_back(id);
  }
  return out;
}

FsResult<std::optional<uint64_t>> newest_good_generation(FileSystem& fs, const Path& root,
                                                         std::optional<uint64_t> skip) {
  BX_ASSIGN_OR_RETURN(auto ids, good_generations(fs, root, skip, 1));
  if (ids.empty()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(ids.front());
}

// ---------------------------------------------------------------------------
// Listing chunk files

Result<std::vector<ChunkFile>> list_chunk_files(FileSystem& fs, const Path& chunks_dir) {
  std::vector<ChunkFile> out;
  BX_ASSIGN_OR_RETURN(bool exists, is_dir(fs, chunks_dir));
  if (!exists) return out;
  BX_ASSIGN_OR_RETURN(auto entries, fs.list(chunks_dir, false));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0 || e.name.compare(dot + 1, std::string::npos, "bin") != 0)
      continue;
    out.push_back(ChunkFile{display_name(e.name), chunks_dir / e.name});
  }
  return out;
}

Result<std::vector<std::pair<ChunkKey, Path>>> list_chunk_keys(FileSystem& fs, const Path& chunks_dir) {
  BX_ASSIGN_OR_RETURN(auto files, list_chunk_files(fs, chunks_dir));
  std::vector<std::pair<ChunkKey, Path>> out;
  for (auto& f : files) {
    if (auto key = key_from_name(f.name)) out.emplace_back(*key, std::move(f.path));
  }
  return out;
}

Result<std::vector<ChunkKey>> read_removed_keys(FileSystem& fs, const Path& dir) {
  std::vector<ChunkKey> out;
  Path file = dir / "removed.txt";
  BX_ASSIGN_OR_RETURN(bool exists, is_file(fs, file));
  if (!exists) return out;
  BX_ASSIGN_OR_RETURN(auto bytes, fs.read_file(file, kMaxAutosaveFile));
  std::string_view text = text_of(bytes);
  if (!is_valid_utf8(text))
    return CoreError::io(fmt::format("cannot read {}: not UTF-8 text", file.string()));
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view pieces[3];
    int found = 0;
    size_t i = 0;
    while (i < line.size() && found < 3) {
      while (i < line.size() && std::strchr(" \t\r\v\f", line[i]) != nullptr) ++i;
      size_t j = i;
      while (j < line.size() && std::strchr(" \t\r\v\f", line[j]) == nullptr) ++j;
      if (j > i) pieces[found++] = line.substr(i, j - i);
      i = j;
    }
    if (found < 3) continue;
    auto x = parse_i16(pieces[0]);
    auto y = parse_i16(pieces[1]);
    auto z = parse_i16(pieces[2]);
    if (x && y && z) out.push_back(ChunkKey{*x, *y, *z});
    if (end == text.size()) break;
  }
  return out;
}

namespace {

Result<std::vector<ChunkFile>> chunk_files_of_chain(FileSystem& fs, const Path& dir,
                                                    std::set<uint64_t>* chain) {
  BX_ASSIGN_OR_RETURN(auto chosen, merge_chain(fs, dir, chain));
  std::vector<ChunkFile> out;
  out.reserve(chosen.size());
  for (auto& [key, path] : chosen) out.push_back(ChunkFile{display_name(path.filename().string()), path});
  std::stable_sort(out.begin(), out.end(),
                   [](const ChunkFile& a, const ChunkFile& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<ChunkFile>> chunk_files_for(FileSystem& fs, const Path& dir) {
  return chunk_files_of_chain(fs, dir, nullptr);
}

// ---------------------------------------------------------------------------
// Quarantine

namespace {

constexpr int kKeptNames = 999;

// The i-th name a kept copy of `name` may take (1 to kKeptNames): the name
// itself, then the name followed by "." and i.
std::string kept_name(std::string_view name, int i) {
  return i == 1 ? std::string(name) : fmt::format("{}.{}", name, i);
}

}  // namespace

std::vector<Path> kept_candidates(const Path& kept_dir, std::string_view name) {
  std::vector<Path> out;
  out.reserve(kKeptNames);
  for (int i = 1; i <= kKeptNames; ++i) out.push_back(kept_dir / kept_name(name, i));
  return out;
}

std::vector<KeptFile> kept_listing(FileSystem& fs, const Path& dir) {
  std::vector<KeptFile> out;
  auto listed = fs.list(dir, true);
  if (!listed) return out;
  for (const auto& e : *listed) {
    if (e.kind != FileKind::File) continue;
    out.push_back(KeptFile{dir / e.name, e.mtime_ns});
  }
  std::stable_sort(out.begin(), out.end(), [](const KeptFile& a, const KeptFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.path.native() < b.path.native();
  });
  return out;
}

std::optional<Path> oldest_file(const std::vector<KeptFile>& listing, std::string_view name) {
  for (const auto& f : listing) {
    std::string file = f.path.filename().string();
    if (!is_valid_utf8(file)) continue;
    if (file == name || (file.size() > name.size() && file.starts_with(name) && file[name.size()] == '.')) {
      return f.path;
    }
  }
  return std::nullopt;
}

namespace {

// Adds a notice to the pending ones of root ("notices.txt"), which the
// next load shows until forget_notices.
FsResult<> append_notice(FileSystem& fs, const Path& root, std::string_view notice) {
  std::string line = std::string(notice) + "\n";
  return fs.append_file(root / "notices.txt", byte_span(line));
}

// The notice of a bad chunk skipped without a copy kept.
std::string not_copied_notice(std::string_view name, std::string_view reason) {
  return fmt::format("{} was skipped ({}) and could not be copied aside.", name, reason);
}

// note_bad_chunk with the bad file's bytes already read (nullptr when they
// could not be): the loader hands over what it read, so a second read that
// fails cannot cost the copy.
//
// A copy is the only one left once the generation holding the bad file is
// deleted, so it is made durable (the file, its name in "kept", and "kept"
// in the root) before the load goes on; one found already kept is made
// durable too, since the start that made it may have failed before its
// flushes. A disk error on the way is returned, for the load to fail and be
// tried again rather than go on with damaged bytes only half kept; its
// notice, once the copy is written, is already in "notices.txt", so the try
// that then finds the copy kept still shows it. A definite answer that no
// copy can be made (something that is not a folder in the place of "kept")
// gives the notice that says so.
FsResult<std::optional<std::string>> keep_bad_chunk(FileSystem& fs, const Path& root,
                                                    const std::vector<uint8_t>* bad, std::string_view name,
                                                    std::string_view reason) {
  Path kept = root / "kept";
  // Only something else in its place is a definite answer that no copy can
  // be made; a folder the disk failed to make may be made next time.
  if (auto made = fs.create_dirs(kept); !made) {
    auto st = fs.stat(kept);
    if (!st || st->kind == FileKind::Missing) return std::move(made).error();
  }
  auto durable = [&]() -> FsResult<> {
    BX_TRY(fs.sync_dir(kept));
    return fs.sync_dir(root);
  };
  // A name counts as free only when the disk says it is; one it could not
  // examine is treated as taken, so no copy is written over.
  auto is_free = [&fs](const Path& p) {
    auto st = fs.stat(p);
    return st && st->kind == FileKind::Missing;
  };
  // Which names are taken, from one listing rather than a look at each of
  // the 999 candidates. A listing the disk failed is an error: a name taken
  // for free could be written over. No folder there takes no name.
  auto taken_names = [&]() -> FsResult<std::set<std::string>> {
    std::set<std::string> out;
    auto listed = fs.list(kept, false);
    if (!listed) {
      if (listed.error().not_found()) return out;
      return std::move(listed).error();
    }
    for (DirEntry& e : *listed) out.insert(std::move(e.name));
    return out;
  };
  BX_ASSIGN_OR_RETURN(std::set<std::string> taken, taken_names());
  std::optional<Path> free_name;
  for (int i = 1; i <= kKeptNames; ++i) {
    std::string candidate = kept_name(name, i);
    if (!taken.count(candidate)) {
      if (!free_name) free_name = kept / candidate;
      continue;
    }
    if (!bad) continue;
    Path c = kept / candidate;
    auto other = fs.read_file(c, kMaxAutosaveFile);
    if (other && *other == *bad) {
      BX_TRY(fs.sync_file(c));
      BX_TRY(durable());
      return std::optional<std::string>();
    }
  }
  auto listing = kept_listing(fs, kept);
  if (listing.size() >= kKeptLimit) {
    for (size_t i = 0; i + (kKeptLimit - 1) < listing.size(); ++i) (void)fs.remove(listing[i].path);
  }
  Path target;
  if (free_name && is_free(*free_name)) {
    target = *free_name;
  } else {
    bool chosen = false;
    BX_ASSIGN_OR_RETURN(taken, taken_names());
    for (int i = 1; i <= kKeptNames && !chosen; ++i) {
      std::string candidate = kept_name(name, i);
      if (!taken.count(candidate)) {
        target = kept / candidate;
        chosen = true;
      }
    }
    if (!chosen) {
      if (auto oldest = oldest_file(kept_listing(fs, kept), name)) {
        (void)fs.remove(*oldest);
        target = *oldest;
      } else {
        target = kept / std::string(name);
      }
    }
  }
  bool copied = false;
  if (bad) {
    auto written = fs.write_file(target, *bad, /*flush=*/true);
    if (!written && written.error().code() == FsCode::IoError) {
      // What the write left goes, so the next try writes the copy under
      // the same name.
      (void)fs.remove(target);
      return std::move(written).error();
    }
    copied = written.ok();
  }
  std::string notice;
  if (copied) {
    Path rel = target.lexically_relative(root);
    std::string shown = (rel.empty() || *rel.begin() == "..") ? target.string() : rel.generic_string();
    notice = fmt::format("{} was skipped ({}). A copy was kept at {}.", name, reason, shown);
  } else {
    notice = not_copied_notice(name, reason);
  }
  // Pending before the load goes on: a start that ends before it shows the
  // build leaves the next one a copy already kept, of which it makes no
  // notice. A notice the disk refuses takes the copy away again, so that the
  // try after makes both.
  if (auto noted = append_notice(fs, root, notice); !noted) {
    if (copied) (void)fs.remove(target);
    return std::move(noted).error();
  }
  if (copied) BX_TRY(durable());
  return std::optional<std::string>(std::move(notice));
}

}  // namespace

std::optional<std::string> note_bad_chunk(FileSystem& fs, const Path& root, const Path& file,
                                          std::string_view name, std::string_view reason) {
  auto bad = fs.read_file(file, kMaxAutosaveFile);
  auto kept = keep_bad_chunk(fs, root, bad ? &*bad : nullptr, name, reason);
  if (kept) return *kept;
  std::string notice = not_copied_notice(name, reason);
  (void)append_notice(fs, root, notice);
  return notice;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Whether a failed read of a listed chunk file was the disk failing rather
// than an answer about the file. A file over its bound, one that is gone,
// and a name that is no regular file are definite; any other error may pass,
// unless the disk then says the name is no regular file.
bool disk_failed(FileSystem& fs, const Path& file, const FsError& error) {
  if (error.code() != FsCode::IoError) return false;
  auto st = fs.stat(file);
  return !st || st->kind == FileKind::File;
}

}  // namespace

Result<LoadedAutosave> load_generation(FileSystem& fs, const Path& dir) {
  std::set<uint64_t> chain;
  return autosave_internal::load_generation(fs, dir, chain);
}

Result<LoadedAutosave> autosave_internal::load_generation(FileSystem& fs, const Path& dir_in,
                                                          std::set<uint64_t>& chain) {
  chain.clear();
  Path dir = clean_dir(dir_in);
  BX_ASSIGN_OR_RETURN(auto meta_bytes, fs.read_file(dir / "meta.bin", kMaxAutosaveFile));
  BX_ASSIGN_OR_RETURN(SaveMeta meta, decode_meta(meta_bytes));
  BX_TRY(check_size(meta.size));
  LoadedAutosave out{Volume(meta.size), {}};
  Volume& vol = out.volume;
  vol.data_version = meta.data_version;
  vol.metadata.name = std::move(meta.name);
  vol.metadata.author = std::move(meta.author);
  vol.entities = std::move(meta.entities);

  std::vector<ChunkFile> files;
  BX_ASSIGN_OR_RETURN(bool delta, is_file(fs, dir / "parent"));
  if (!delta) {
    BX_ASSIGN_OR_RETURN(files, list_chunk_files(fs, dir / "chunks"));
    if (auto id = generation_id(dir.filename().string())) chain = {*id};
  } else {
    BX_ASSIGN_OR_RETURN(files, chunk_files_of_chain(fs, dir, &chain));
  }
  Path quarantine = dir;
  if (generation_id(dir.filename().string())) quarantine = dir.has_parent_path() ? dir.parent_path() : dir;

  // Chunks read from a file not named for the key it holds. Saves and
  // upkeep find a chunk of the chain by its name, so such a chunk is written
  // again under its own name by the next save: until then nothing on disk
  // changes, and no later generation can lose it.
  std::vector<ChunkKey> misnamed;
  auto skip = [&](std::optional<std::string> notice) {
    if (notice) out.notices.push_back(std::move(*notice));
  };
  for (const ChunkFile& f : files) {
    auto bytes = fs.read_file(f.path, kMaxAutosaveFile);
    if (!bytes) {
      // A disk that failed to read the file says nothing about its bytes:
      // skipping the chunk would load the build without it, and the first
      // whole save after would drop it for good. The load fails instead,
      // for the caller to try again. Only a definite answer about the file
      // (gone, over its bound, not a file at all) is damage.
      if (disk_failed(fs, f.path, bytes.error())) return std::move(bytes).error();
      // The answer was definite: a second read would give no bytes either.
      BX_ASSIGN_OR_RETURN(auto notice, keep_bad_chunk(fs, quarantine, nullptr, f.name, bytes.error().text()));
      skip(std::move(notice));
      continue;
    }
    // A file named for a key belongs to that key: the chain merge, saves
    // and upkeep all find it by its name. One that holds another chunk is
    // damage; applied by its contents it would bring back, over the chunk
    // it holds, what later generations changed or removed there.
    auto applied = vol.store.apply_saved_chunk(*bytes, key_from_name(f.name));
    if (applied) {
      if (f.path.filename() != chunk_file_name(*applied)) misnamed.push_back(*applied);
      continue;
    }
    // Only a refused block sets the limit flag; that ends the load.
    if (vol.store.limit_hit()) return std::move(applied).error();
    BX_ASSIGN_OR_RETURN(auto notice, keep_bad_chunk(fs, quarantine, &*bytes, f.name, applied.error().display()));
    skip(std::move(notice));
  }
  // A restored build starts clean: the next save writes only later changes
  // (and the misnamed chunks).
  (void)vol.store.drain_for_save();
  vol.store.redirty(misnamed);
  if (vol.store.limit_hit()) {
    return CoreError::msg(fmt::format("this file has more than {} blocks, which is the limit", kBlockLimit));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The store object

namespace {

// Counts the operations that failed with an I/O error: not a missing file,
// not a file over its bound, but a disk that may answer next time. A load
// that failed with such an error on the way says nothing about damage, so it
// is no reason to sweep a generation away or to point "current" elsewhere.
class IoErrorCounter : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  uint64_t count() const { return count_; }

  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    return note(ForwardingFs::write_file(p, b, flush));
  }
  FsResult<> sync_file(const Path& p) override { return note(ForwardingFs::sync_file(p)); }
  FsResult<> append_file(const Path& p, std::span<const uint8_t> b) override {
    return note(ForwardingFs::append_file(p, b));
  }
  FsResult<> truncate_file(const Path& p) override { return note(ForwardingFs::truncate_file(p)); }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max_bytes) override {
    return note(ForwardingFs::read_file(p, max_bytes));
  }
  FsResult<> sync_dir(const Path& d) override { return note(ForwardingFs::sync_dir(d)); }
  FsResult<> create_dirs(const Path& d) override { return note(ForwardingFs::create_dirs(d)); }
  FsResult<> create_dir(const Path& d) override { return note(ForwardingFs::create_dir(d)); }
  FsResult<> rename(const Path& a, const Path& b) override { return note(ForwardingFs::rename(a, b)); }
  FsResult<> link(const Path& a, const Path& b) override { return note(ForwardingFs::link(a, b)); }
  FsResult<> remove(const Path& p) override { return note(ForwardingFs::remove(p)); }
  FsResult<> remove_tree(const Path& p) override { return note(ForwardingFs::remove_tree(p)); }
  FsResult<std::vector<DirEntry>> list(const Path& d, bool with_times) override {
    return note(ForwardingFs::list(d, with_times));
  }
  FsResult<FileStat> stat(const Path& p) override { return note(ForwardingFs::stat(p)); }
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& p) override {
    return note(ForwardingFs::lock_exclusive(p));
  }

 private:
  template <class T>
  FsResult<T> note(FsResult<T> r) {
    if (!r.ok() && r.error().code() == FsCode::IoError) ++count_;
    return r;
  }

  uint64_t count_ = 0;
};

// Moves generation id out of the sight of every road that loads, numbers or
// deletes generations (each goes by generation names and leaves any other
// name alone): to "g{id}.corrupt", or when that is taken to the first free
// of ".2" to ".999" after it. A number may be used again once its directory
// is gone, so the same number can be set aside twice. A name is free only
// when the disk says nothing is there; one it fails to examine ends the
// search with that error. `before` is called with the name chosen, before
// the rename; an error from it ends the search with nothing renamed.
// Returns the new name; a rename that failed after it took effect counts
// as done (checked_rename). The root is not flushed here.
Result<std::string> set_generation_aside(FileSystem& fs, const Path& root, uint64_t id,
                                         const std::function<Result<void>(const std::string&)>& before) {
  Path from = generation_dir(root, id);
  const std::string base = fmt::format("g{}.corrupt", id);
  for (int i = 1; i <= kKeptNames; ++i) {
    Path to = root / kept_name(base, i);
    BX_ASSIGN_OR_RETURN(FileStat st, fs.stat(to));
    if (st.kind != FileKind::Missing) continue;
    BX_TRY(before(to.filename().string()));
    BX_TRY(checked_rename(fs, from, to));
    return to.filename().string();
  }
  return CoreError::msg(
      fmt::format("autosave generation {} cannot be set aside: every name for it is taken", id));
}

// The generations "current" names by itself and by the "parent" files along
// its chain, newest first, as far as each names a directory that is there,
// whatever state its "meta.bin" is in: one of them may hold the last
// acknowledged edits even when it cannot be read. The walk ends at a
// generation without a "parent" file, one whose "parent" holds no number,
// a directory that is not there, or a loop. An error when the disk failed
// to answer on the way: what the pointer names is then unknown.
FsResult<std::vector<uint64_t>> pointer_walk(FileSystem& fs, const Path& root) {
  std::vector<uint64_t> out;
  BX_ASSIGN_OR_RETURN(std::optional<uint64_t> id, read_current_id(fs, root));
  std::set<uint64_t> seen;
  while (id && seen.insert(*id).second && out.size() <= kLoadChainLimit) {
    out.push_back(*id);
    Path parent_file = generation_dir(root, *id) / "parent";
    BX_ASSIGN_OR_RETURN(bool has_parent, is_file(fs, parent_file));
    if (!has_parent) break;
    BX_ASSIGN_OR_RETURN(auto text, read_text(fs, parent_file));
    id = text ? parse_u64_text(*text) : std::nullopt;
    if (!id) break;
    BX_ASSIGN_OR_RETURN(bool there, is_dir(fs, generation_dir(root, *id)));
    if (!there) break;
  }
  return out;
}

// What a successful load set aside: the notices that tell where each
// generation went, and their numbers.
struct SetAside {
  std::vector<std::string> notices;
  std::vector<uint64_t> ids;
};

// Sets aside every generation off the chain the load restored (`chain`,
// the one of generation `restored`; empty for the legacy layout) that the
// pointer still names (`named`, newest first) or that the load tried and
// found damaged (`unreadable`, in the order tried), each with a notice that
// is also made pending at once, so that a try that fails after some of the
// renames still tells where those files went.
//
// The generations the pointer names go oldest first, the root flushed before
// the first and after each: whatever a power cut keeps, the pointer's walk
// then still reaches every one of them not yet set aside, and a later start
// keeps it. Why an untried one could not be restored is looked up first (a
// disk error there fails the load before anything is renamed).
Result<SetAside> set_aside_off_chain(FileSystem& fs, const Path& root, const std::vector<uint64_t>& named,
                                     const std::vector<std::pair<uint64_t, CoreError>>& unreadable,
                                     const std::set<uint64_t>& chain, std::optional<uint64_t> pointer,
                                     std::optional<uint64_t> restored) {
  // What each notice says before the new name: for a generation tried,
  // why it did not load.
  std::map<uint64_t, std::string> told;  // each notice, once made
  std::map<uint64_t, std::string> tried;
  for (const auto& [id, error] : unreadable) {
    bool pointed = pointer && id == *pointer;
    std::string notice =
        pointed ? fmt::format("Autosave generation {} could not be read ({}). Restored generation {}.", id,
                              error.display(), restored.value_or(0))
                : fmt::format("Autosave generation {} could not be read ({}).", id, error.display());
    if (chain.count(id)) {
      // The restored build reads its files (a newer generation built on
      // it): nothing goes aside, and only the pointer's fallback is told.
      if (pointed) told[id] = std::move(notice);
      continue;
    }
    tried.emplace(id, std::move(notice));
  }
  // Each generation to set aside with its notice: first what the pointer
  // names, oldest first, then the rest of those tried.
  std::vector<std::pair<uint64_t, std::string>> named_aside, tried_aside;
  for (auto it = named.rbegin(); it != named.rend(); ++it) {
    uint64_t id = *it;
    if (chain.count(id)) continue;
    if (auto t = tried.find(id); t != tried.end()) {
      named_aside.emplace_back(id, std::move(t->second));
      tried.erase(t);
      continue;
    }
    auto bytes = fs.read_file(generation_dir(root, id) / "meta.bin", kMaxAutosaveFile);
    std::optional<std::string> reason;
    if (!bytes) {
      if (bytes.error().code() == FsCode::IoError) return std::move(bytes).error();
      reason = bytes.error().not_found() ? "its meta.bin is missing" : bytes.error().text();
    } else if (auto meta = decode_meta(*bytes); !meta) {
      reason = meta.error().display();
    }
    named_aside.emplace_back(
        id, reason ? fmt::format("Autosave generation {} could not be read ({}).", id, *reason)
                   : fmt::format("Autosave generation {} is part of generation {}, which could not be read.",
                                 id, named.front()));
  }
  for (auto& [id, notice] : tried) tried_aside.emplace_back(id, std::move(notice));

  SetAside out;
  auto put_aside = [&](uint64_t id, const std::string& notice) -> Result<void> {
    // The notice is pending before the rename: once the files are gone from
    // the pointer's walk, no later try or start finds them to tell of, and
    // only the notice says where they went.
    std::string text;
    auto pending = [&](const std::string& name) -> Result<void> {
      text = fmt::format("{} Its files were kept in the autosave folder as {}.", notice, name);
      BX_TRY(append_notice(fs, root, text));
      return {};
    };
    BX_TRY(set_generation_aside(fs, root, id, pending));
    told[id] = std::move(text);
    out.ids.push_back(id);
    return {};
  };
  // An earlier try may have renamed some without a flush that succeeded:
  // a power cut could keep a rename made now and lose those, and leave a
  // generation the pointer named out of its reach. They are made durable
  // first, as a prefix of the same order.
  if (!named_aside.empty() || !tried_aside.empty()) BX_TRY(fs.sync_dir(root));
  for (const auto& [id, notice] : named_aside) {
    BX_TRY(put_aside(id, notice));
    BX_TRY(fs.sync_dir(root));
  }
  for (const auto& [id, notice] : tried_aside) BX_TRY(put_aside(id, notice));
  // In the order the load met them: the ones it tried, then the rest of
  // what the pointer names, newest first.
  auto tell = [&](uint64_t id) {
    if (auto it = told.find(id); it != told.end()) {
      out.notices.push_back(std::move(it->second));
      told.erase(it);
    }
  };
  for (const auto& [id, error] : unreadable) tell(id);
  for (uint64_t id : named) tell(id);
  return out;
}

// An entry of root that may be a generation an earlier process did not
// finish: a directory with a generation name that, as the disk definitely
// says, holds no regular file "meta.bin". Such a one never loads, and it is
// removed here.
enum class Unfinished { No, Removed, Stays };
Unfinished remove_if_unfinished(FileSystem& fs, const Path& root, const DirEntry& e) {
  if (!generation_id(e.name) || e.kind != FileKind::Directory) return Unfinished::No;
  Path dir = root / e.name;
  auto meta = fs.stat(dir / "meta.bin");
  if (!meta || meta->kind == FileKind::File) return Unfinished::No;
  return fs.remove_tree(dir) ? Unfinished::Removed : Unfinished::Stays;
}

}  // namespace

Autosave::Autosave(FileSystem& fs, Path root, AutosaveOptions options, std::unique_ptr<FileLock> lock)
    : fs_(&fs),
      root_(std::move(root)),
      options_(options),
      lock_(std::move(lock)),
      bg_(std::make_unique<Background>(fs, root_, options_)) {
  // What an earlier process left to delete: generations it had taken away,
  // and a full generation it had not finished. Whether their renames reached
  // the disk is not known, so the root is flushed before any of their files
  // goes.
  auto listed = fs_->list(root_, false);
  if (!listed) {
    bg_->rescan.owe();  // upkeep looks again
    return;
  }
  take_leftovers(*listed);
  // Generations an earlier process did not finish never load, and go:
  // here when no pointer names a generation (a folder that holds no save is
  // never loaded), else in the load, which knows what the pointer names.
  // None of that goes, whatever its state: a damaged save is set aside by
  // the load, or whole with its folder, never deleted. Only a definite
  // answer that "meta.bin" is not there removes one; what a failure leaves,
  // upkeep finds. When the disk does not tell whether there is a pointer,
  // nothing goes.
  auto pointer = read_current_id(*fs_, root_);
  if (!pointer) {
    bg_->rescan.owe();
    return;
  }
  if (*pointer) return;
  for (const DirEntry& e : *listed) {
    if (remove_if_unfinished(*fs_, root_, e) == Unfinished::Stays) bg_->rescan.owe();
  }
}

Autosave::Autosave(Autosave&&) noexcept = default;
Autosave& Autosave::operator=(Autosave&&) noexcept = default;
Autosave::~Autosave() = default;

Result<Autosave> Autosave::open(FileSystem& fs, Path root, AutosaveOptions options) {
  root = clean_dir(root);
  // Directories created here are made durable in their parents, so the
  // first save survives a power loss as well as every later one. The root's
  // own name is flushed even when the root was there: an earlier open may
  // have made it and failed before its flush (or made it while reporting
  // that it failed), and nothing else ever flushes it.
  BX_TRY(create_dirs_durably(fs, root));
  BX_TRY(sync_holding_dir(fs, root));
  auto lock = fs.lock_exclusive(root / "lock");
  if (!lock) {
    if (lock.error().text().find("locked by another process") != std::string::npos) {
      return CoreError::msg(
          fmt::format("the autosave directory {} is in use by another Brindlex process; close it before "
                      "starting this one",
                      root.string()));
    }
    return std::move(lock).error();
  }
  options.max_chain = std::clamp<uint32_t>(options.max_chain, 1, kLoadChainLimit);
  return Autosave(fs, std::move(root), options, std::move(*lock));
}

Result<LoadedAutosave> Autosave::load_latest() {
  IoErrorCounter fs(*fs_);
  // Every error the disk may not repeat is returned as it is (the caller
  // shows it and tries again) rather than taken for damage: falling back
  // would point "current" at an older generation, and the next save would
  // then delete the newer one that could not be read this time. A pointed
  // generation without "meta.bin" counts as a missing one.
  BX_ASSIGN_OR_RETURN(std::optional<uint64_t> pointer, read_current(fs, root_));
  std::optional<uint64_t> loaded;  // the generation whose chain was loaded
  std::set<uint64_t> chain;        // that chain, as the load walked it
  // The generations tried and found damaged (never for a disk error), in
  // the order tried, the pointed one first, with what was wrong.
  std::vector<std::pair<uint64_t, CoreError>> unreadable;
  bool fell_back = false;

  Result<LoadedAutosave> result = CoreError::msg(std::string(kNoAutosave));
  if (pointer) {
    uint64_t errors_before = fs.count();
    result = load_generation(fs, generation_dir(root_, *pointer), chain);
    if (result) loaded = pointer;
    if (!result && fs.count() == errors_before) {
      unreadable.emplace_back(*pointer, result.error());
      fell_back = true;
    }
  } else {
    BX_ASSIGN_OR_RETURN(auto newest, good_generations(fs, root_, std::nullopt, 1));
    if (!newest.empty()) {
      fell_back = true;
    } else {
      BX_ASSIGN_OR_RETURN(bool legacy, is_file(fs, root_ / "meta.bin"));
      if (legacy) result = autosave_internal::load_generation(fs, root_, chain);
    }
  }
  if (fell_back) {
    BX_ASSIGN_OR_RETURN(auto candidates, good_generations(fs, root_, pointer, options_.max_fallbacks));
    for (uint64_t n : candidates) {
      uint64_t errors_before = fs.count();
      result = load_generation(fs, generation_dir(root_, n), chain);
      if (result) {
        loaded = n;
        break;
      }
      if (fs.count() != errors_before) return result;
      unreadable.emplace_back(n, result.error());
    }
    if (!loaded && !unreadable.empty()) return unreadable.back().second;
  }
  if (!result) return result;

  // What the pointer still names, whatever state each generation of it is
  // in, may hold the last acknowledged edits: none of it is removed or
  // queued here, and what of it the build restored does not read is set
  // aside below. When the pointed generation loaded, that is the chain it
  // loaded (both follow the same "parent" files); else the disk is asked,
  // and a disk that fails on the way fails the load.
  std::vector<uint64_t> named;
  if (loaded && loaded == pointer) {
    named.assign(chain.begin(), chain.end());
  } else {
    BX_ASSIGN_OR_RETURN(named, pointer_walk(fs, root_));
  }
  auto is_named = [&](uint64_t id) { return std::find(named.begin(), named.end(), id) != named.end(); };
  // Unfinished generations never became readable; they only take space. Only
  // a definite answer that meta.bin is not there removes one. What is left
  // is the root as the clean-up after the load finds it: nothing below
  // makes or removes a generation, and what it sets aside leaves the list.
  auto listed = fs.list(root_, false);
  if (listed) {
    std::erase_if(*listed, [&](const DirEntry& e) {
      auto id = generation_id(e.name);
      return !(id && is_named(*id)) && remove_if_unfinished(fs, root_, e) == Unfinished::Removed;
    });
  }

  // What the restored build does not read goes aside whole before anything
  // is repointed (a rename that cannot be made fails the load, for the
  // caller to try again): off the chain restored, the start's clean-up and
  // every publish would delete it.
  std::vector<std::string> notices;
  if (fell_back && !pointer) {
    notices.emplace_back(
        "The autosave pointer was missing or pointed at a missing generation. The newest complete "
        "generation was restored.");
  }
  BX_ASSIGN_OR_RETURN(SetAside aside,
                      set_aside_off_chain(fs, root_, named, unreadable, chain, pointer, loaded));
  for (std::string& notice : aside.notices) notices.push_back(std::move(notice));
  if (listed) {
    for (uint64_t id : aside.ids) {
      std::string name = fmt::format("g{}", id);
      std::erase_if(*listed, [&](const DirEntry& e) { return e.name == name; });
    }
  }
  if (fell_back) {
    // The new names are made durable before the pointer moves: a power
    // cut that kept the pointer and lost a rename would bring a damaged
    // generation back off the chain, for the next start to delete. Also
    // when this load renamed nothing: an earlier try may have renamed it
    // and failed at this very flush.
    BX_TRY(fs.sync_dir(root_));
    BX_TRY(repair_current(fs, root_, *loaded));
  }
  result->notices.insert(result->notices.begin(), std::make_move_iterator(notices.begin()),
                         std::make_move_iterator(notices.end()));

  // The generations off the chain just loaded are taken away by upkeep, as
  // after a publish: no publish may succeed for a long time (a full disk is
  // what they fill), and an earlier process may have died before it took
  // them away. Only a chain walked to its end tells what stays: the load
  // walked it, so the first save knows its length and the first publish
  // extends it without a walk, as it does the chain of the last publish.
  // When the root cannot be listed, upkeep looks again.
  if (loaded) {
    bg_->chains.remember(*loaded, uint32_t(std::min<size_t>(chain.size(), size_t(options_.max_chain) + 1)));
    std::optional<std::vector<std::string>> off;
    if (listed) {
      off = bg_->keep.off_chain_in(*listed, chain, /*spare_unpublished=*/true);
    } else {
      off = bg_->keep.off_chain(chain, /*spare_unpublished=*/true);
    }
    if (off) {
      bg_->deletions.queue(std::move(*off));
      bg_->keep.adopt(*loaded, std::move(chain));
    } else {
      bg_->rescan.owe();
    }
  }

  // The pending notices of earlier loads. A start that ended before it
  // showed them may have left them nowhere else, so a disk that fails to
  // read them does not cost them, nor the build: the load goes on, tells
  // the caller, and the file stays until a read of it succeeds.
  auto pending = pending_notices_in(fs);
  notices_unread_ = !pending;
  result->notices_unread = !pending;
  if (pending) {
    auto& told = result->notices;
    for (std::string& line : *pending) {
      if (std::find(told.begin(), told.end(), line) == told.end()) told.push_back(std::move(line));
    }
  }
  return result;
}

FsResult<std::vector<std::string>> Autosave::pending_notices_in(FileSystem& fs) {
  std::vector<std::string> out;
  BX_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text(fs, root_ / "notices.txt"));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (line.empty()) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  return out;
}

FsResult<std::vector<std::string>> Autosave::pending_notices() {
  auto pending = pending_notices_in(*fs_);
  notices_unread_ = !pending;
  return pending;
}

FsResult<> Autosave::keep_notice(std::string_view notice) { return append_notice(*fs_, root_, notice); }

void Autosave::forget_notices() {
  if (notices_unread_) return;  // never shown: they stay pending
  Path notices_file = root_ / "notices.txt";
  try {
    if (!fs_->remove(notices_file)) (void)fs_->truncate_file(notices_file);
  } catch (...) {
    // Memory ran out: the notices are shown once more at the next start.
  }
}

Result<std::vector<std::pair<Path, Path>>> Autosave::unchanged_sources(const Path& chunks,
                                                                       const SavePlan& plan,
                                                                       std::optional<uint64_t> current) {
  FileSystem& fs = *fs_;
  std::map<ChunkKey, Path> sources;
  if (current) {
    BX_ASSIGN_OR_RETURN(sources, merge_chain(fs, generation_dir(root_, *current)));
  } else {
    BX_ASSIGN_OR_RETURN(bool legacy, is_dir(fs, root_ / "chunks"));
    if (!legacy) return CoreError::msg("autosave is missing the previous generation");
    for (const ChunkKey& key : plan.unchanged) sources.emplace(key, root_ / "chunks" / chunk_file_name(key));
  }
  std::vector<std::pair<Path, Path>> links;
  links.reserve(plan.unchanged.size());
  for (const ChunkKey& key : plan.unchanged) {
    auto it = sources.find(key);
    if (it == sources.end()) return CoreError::msg("autosave is missing an unchanged chunk");
    links.emplace_back(it->second, chunks / chunk_file_name(key));
  }
  return links;
}

Result<void> autosave_internal::link_chunks(FileSystem& fs, const std::vector<std::pair<Path, Path>>& links) {
  for (const auto& [source, target] : links) {
    if (fs.link(source, target)) continue;
    BX_ASSIGN_OR_RETURN(bool present, is_file(fs, source));
    if (!present) return CoreError::msg("autosave is missing an unchanged chunk");
    // Linking fails across file systems; a flushed copy is as good. It is
    // written under a name of its own and renamed into place: a link that
    // reported failure may have made the target all the same, and then the
    // target is a chunk file of the chain, never to be rewritten in place.
    BX_ASSIGN_OR_RETURN(auto bytes, fs.read_file(source, kMaxAutosaveFile));
    Path copy = temp_path_for(target);
    BX_TRY(fs.write_file(copy, bytes, /*flush=*/true));
    BX_TRY(fs.rename(copy, target));
  }
  return {};
}

Result<void> Autosave::write_generation(uint64_t id, const SaveMeta& meta, const SavePlan& plan) {
  FileSystem& fs = *fs_;
  BX_ASSIGN_OR_RETURN(auto meta_bytes, encode_meta(meta));
  Path gen = generation_dir(root_, id);
  Path chunks = gen / "chunks";
  BX_TRY(fs.create_dir(chunks));
  // Files inside an unfinished generation are written in place: nothing reads
  // them before meta.bin exists. Every file is written first and flushed
  // after, so the disk works on all of them at once.
  std::vector<Path> to_flush;
  auto write = [&](const Path& path, std::span<const uint8_t> bytes) -> Result<void> {
    BX_TRY(fs.write_file(path, bytes, /*flush=*/false));
    to_flush.push_back(path);
    return {};
  };
  for (const SavedChunk& c : plan.chunks) BX_TRY(write(chunks / chunk_file_name(c.key), c.bytes));
  if (!plan.removed.empty()) {
    std::string text;
    for (const ChunkKey& k : plan.removed) text += fmt::format("{} {} {}\n", k.x, k.y, k.z);
    BX_TRY(write(gen / "removed.txt", byte_span(text)));
  }
  bg_->chains.forget(id);
  bg_->chains.note_build(plan.chunks.size() + plan.unchanged.size());
  uint32_t chain = 1;
  if (!plan.unchanged.empty()) {
    BX_ASSIGN_OR_RETURN(std::optional<uint64_t> current, read_current(fs, root_));
    if (!current) {
      BX_ASSIGN_OR_RETURN(auto links, unchanged_sources(chunks, plan, std::nullopt));
      BX_TRY(link_chunks(fs, links));
    } else {
      BX_ASSIGN_OR_RETURN(uint32_t length, bg_->chains.length_of(bg_->disk, *current, options_.max_chain));
      bool delta = length < options_.max_chain;
      if (!delta) {
        // The chain is long enough: a full generation keeps loading, saving
        // and the files on disk bounded. When the chain cannot be resolved a
        // delta is still a correct save, so fall back to one.
        auto links = unchanged_sources(chunks, plan, current);
        if (links) {
          BX_TRY(link_chunks(fs, *links));
        } else {
          delta = true;
        }
      }
      if (delta) {
        BX_TRY(write(gen / "parent", byte_span(fmt::format("{}\n", *current))));
        chain = length + 1;
      }
    }
  }
  Path tmp = gen / "meta.bin.tmp";
  BX_TRY(write(tmp, meta_bytes));
  // The flushes the header promises, in order: the contents of every file;
  // the chunk names; the generation's own names ("chunks", "parent",
  // "removed.txt"), since the disk may keep a later name of one directory and
  // lose an earlier one; then meta.bin's name; then the generation's name in
  // the root, before any "current" can name it.
  for (const Path& p : to_flush) BX_TRY(fs.sync_file(p));
  BX_TRY(fs.sync_dir(chunks));
  BX_TRY(fs.sync_dir(gen));
  BX_TRY(fs.rename(tmp, gen / "meta.bin"));
  BX_TRY(fs.sync_dir(gen));
  BX_TRY(fs.sync_dir(root_));
  bg_->chains.remember(id, chain);
  if (chain == 1) {
    std::vector<ChunkKey> keys;
    keys.reserve(plan.chunks.size() + plan.unchanged.size());
    for (const SavedChunk& c : plan.chunks) keys.push_back(c.key);
    keys.insert(keys.end(), plan.unchanged.begin(), plan.unchanged.end());
    bg_->chains.note_full(id, std::move(keys));
  }
  return {};
}

Result<uint64_t> autosave_internal::reserve_number(FileSystem& fs, const Path& root,
                                                   const std::function<FsResult<>(const Path&)>& make) {
  std::lock_guard<std::mutex> guard(reservation_mutex());
  BX_ASSIGN_OR_RETURN(std::optional<uint64_t> current, read_current(fs, root));
  uint64_t max = current.value_or(0);
  // A number is chosen only from a complete listing: a generation missed
  // here would get its number taken again.
  BX_ASSIGN_OR_RETURN(auto listed, fs.list(root, false));
  for (const auto& e : listed) {
    if (auto n = generation_id(utf8_lossy(e.name))) max = std::max(max, *n);
  }
  if (max == UINT64_MAX) return CoreError::msg("autosave generation numbers are used up");
  uint64_t id = max + 1;
  BX_TRY(make(generation_dir(root, id)));
  return id;
}

Result<uint64_t> Autosave::prepare_generation(const SaveMeta& meta, const SavePlan& plan) {
  FileSystem& fs = *fs_;
  BX_TRY(fs.create_dirs(root_));
  // Exclusively: a directory already under this name is never reused, since
  // its chunk files may be hard links into the live chain and writing them
  // in place would change the current build. A creation that failed may
  // have made the directory all the same: a look at the root finds it.
  auto reserved = reserve_number(fs, root_, [&](const Path& dir) { return fs.create_dir(dir); });
  if (!reserved) {
    bg_->rescan.owe();
    return std::move(reserved).error();
  }
  uint64_t id = *reserved;
  try {
    auto written = write_generation(id, meta, plan);
    if (!written) {
      bg_->deletions.abandon(id);
      return std::move(written).error();
    }
    bg_->keep.note_prepared(id);
  } catch (...) {
    // Memory ran out: the directory never becomes current. It goes as after
    // a failure, and whatever of it stays is found by a look at the root.
    bg_->rescan.owe();
    try {
      bg_->deletions.abandon(id);
    } catch (...) {
    }
    throw;
  }
  return id;
}

Result<void> Autosave::publish_generation(uint64_t id) {
  FileSystem& fs = *fs_;
  BX_ASSIGN_OR_RETURN(bool complete, is_file(fs, generation_dir(root_, id) / "meta.bin"));
  if (!complete) return CoreError::msg("autosave generation is incomplete");
  Path tmp = root_ / "current.tmp";
  auto written = fs.write_file(tmp, byte_span(fmt::format("{}\n", id)), /*flush=*/true);
  if (!written) {
    (void)fs.remove(tmp);
    return std::move(written).error();
  }
  auto renamed = fs.rename(tmp, root_ / "current");
  if (!renamed) {
    (void)fs.remove(tmp);
    return std::move(renamed).error();
  }
  // The generation is current from the rename on. A failed flush here leaves
  // it current but perhaps not durably so: the caller hears of it and saves
  // the keys again, and discard_generation will not remove a current one.
  BX_TRY(fs.sync_dir(root_));
  // Committed: the save is durable, and nothing below may say otherwise.
  // Memory running out while the old generations are queued leaves them
  // to a look at the root in a later upkeep slice.
  bg_->chains.published(id);
  try {
    hide_off_chain(id);
  } catch (...) {
    bg_->keep.forget_chain();
    bg_->rescan.owe();
  }
  return {};
}

Result<uint64_t> Autosave::save(Volume& volume) {
  SaveMeta meta = SaveMeta::from_volume(volume);
  DrainedSave drained = volume.store.drain_for_save();
  const std::vector<ChunkKey> keys = drained.fresh_keys();
  const SavePlan plan = std::move(drained).encode();
  auto id = prepare_generation(meta, plan);
  if (!id) {
    volume.store.redirty(keys);
    return id;
  }
  if (auto published = publish_generation(*id); !published) {
    discard_generation(*id);
    volume.store.redirty(keys);
    return std::move(published).error();
  }
  // Each slice makes progress or backs off, so this ends; the bound is only
  // a guard. Work waiting for its back-off is left to later calls.
  for (int slices = 0; slices < (1 << 24) && upkeep() == UpkeepLeft::Now; ++slices) {
  }
  return id;
}

void Autosave::discard_generation(uint64_t id) {
  bg_->keep.note_gone(id);
  try {
    // When the pointer cannot be read, the generation may be the current
    // one: a look at the root decides later.
    auto current = read_current_id(*fs_, root_);
    if (!current) bg_->rescan.owe();
    if (!current || *current == id) return;
    bg_->deletions.abandon(id);
  } catch (...) {
    // Memory ran out: what is left of the generation is found by a look at
    // the root, as after any other failure here.
    bg_->rescan.owe();
  }
}

}  // namespace brindlex
