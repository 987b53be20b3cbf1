#include "lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>

#include "app.h"
#include "autosave.h"
#include "dirs.h"
#include "edit_requests.h"
#include "formats/formats.h"
#include "platform/staged_file.h"
#include "platform/text.h"
#include "size_estimate.h"

namespace brindlex {
namespace {

constexpr std::string_view kUntitled = "Untitled build";
constexpr int kQuarantineSlots = 8;
// The start-up restore meets a failing disk: tries of each step in all (with
// App::restore_retry_pause, 100 ms, doubled after each, a step waits at most
// 0.7 s).
constexpr int kRestoreTries = 4;

Expected<Pos, std::string> read_size(const JsonValue& args) {
  Pos size;
  for (auto [key, out] : {std::pair{"x", &size.x}, std::pair{"y", &size.y}, std::pair{"z", &size.z}}) {
    auto axis = read_size_axis(args, key);
    if (!axis) return axis.error();
    *out = *axis;
  }
  return size;
}

HttpResponse axis_refused(const std::string& message) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = message;
  return HttpResponse::json(400, std::move(reply));
}

// The estimate parameters of the resize and estimate routes.
struct EstimateParams {
  uint32_t warn_axis = 512;
  uint64_t warn_cells = 134217728;
  std::optional<uint64_t> total_memory;
  std::optional<uint64_t> free_memory;
};

std::optional<uint64_t> non_negative_whole(const JsonValue* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

EstimateParams read_estimate_params(const JsonValue& args) {
  EstimateParams p;
  // A whole number in the signed 64-bit range counts by its low 32 bits.
  if (const JsonValue* v = json_member(args, "warnAxis")) {
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      p.warn_axis = uint32_t(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      p.warn_axis = uint32_t(uint64_t(v->get<int64_t>()));
    }
  }
  if (auto cells = non_negative_whole(json_member(args, "warnCells"))) p.warn_cells = *cells;
  p.total_memory = non_negative_whole(json_member(args, "totalMem"));
  p.free_memory = non_negative_whole(json_member(args, "freeMem"));
  return p;
}

SizeReport estimate_for(Pos size, const EstimateParams& p) {
  // The estimate reads the warning side as a signed value: one that is
  // negative there (or 0) means the default.
  return estimate(size, int32_t(p.warn_axis), p.warn_cells, p.total_memory, p.free_memory);
}

// The last component of a file name without its extension; nothing for a
// name that has none, or for "." and "..".
std::optional<std::string> file_stem(std::string_view name) {
  Path p{std::string(name)};
  std::string file = p.filename().string();
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  std::string stem = p.stem().string();
  if (stem.empty()) return std::nullopt;
  return stem;
}

std::string base_quarantine_name(FileSystem& fs, const Path& path) {
  auto st = fs.stat(path);
  if (st && st->kind == FileKind::Directory) return "autosave.corrupt";
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "autosave";
  return name + ".corrupt";
}

std::string slot_name(const std::string& base, int slot) {
  return slot == 1 ? base : fmt::format("{}.{}", base, slot);
}

// Frees a slot when all eight are taken: the oldest moves to "{base}.old".
void rotate_quarantine(FileSystem& fs, const Path& parent, const std::string& base) {
  struct Slot {
    int index;
    int64_t mtime;
  };
  std::vector<Slot> taken;
  for (int i = 1; i <= kQuarantineSlots; ++i) {
    auto st = fs.stat(parent / slot_name(base, i));
    if (st && st->kind == FileKind::Missing) continue;
    taken.push_back(Slot{i, st ? st->mtime_ns : INT64_MIN});
  }
  if (taken.size() < size_t(kQuarantineSlots)) return;
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Slot& a, const Slot& b) { return a.mtime < b.mtime; });
  Path old = parent / (base + ".old");
  (void)fs.remove_tree(old);
  (void)fs.rename(parent / slot_name(base, taken.front().index), old);
}

std::string restore_failed(const CoreError& error, const std::optional<std::string>& kept) {
  if (kept) {
    return fmt::format(
        "The last autosave could not be read ({}) and was kept as {}. This build started empty.",
        error.display(), *kept);
  }
  return fmt::format(
      "The last autosave could not be read ({}) and could not be moved aside. This build started empty.",
      error.display());
}

// Whether a failed step may succeed when tried again: the disk failed, it
// found no damage. Of the file layer's failures, a missing file or one over
// its bound stays as it is.
bool may_pass(const CoreError& e) { return e.kind() == CoreError::Kind::Io; }
bool may_pass(const FsError& e) { return e.code() == FsCode::IoError; }

// A step of the start-up restore, tried again a few times while the disk
// fails: an error that may pass must not cost the build (nor the library,
// nor the stored token). Damage is not tried again. The pauses start at
// `pause` and double.
template <class Step>
auto tried_again(std::chrono::milliseconds pause, Step&& step) -> decltype(step()) {
  for (int tries = 1;; ++tries) {
    auto done = step();
    if (done || !may_pass(done.error()) || tries == kRestoreTries) return done;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// The notices an earlier start left pending in store's folder, asked again
// while the disk fails.
FsResult<std::vector<std::string>> pending_notices_of(AutosaveStore& store, std::chrono::milliseconds pause) {
  return tried_again(pause, [&] {
    std::lock_guard<std::mutex> guard(store.lock);
    return store.autosave.pending_notices();
  });
}

}  // namespace

// Whether the last save is a generational store (else the legacy file is
// looked at): "current" or "meta.bin" in the root, or a "g" directory
// holding "meta.bin". A disk that does not answer counts as yes: the load
// then meets the error, tries again and sets aside what it cannot read,
// where an empty folder would have let the first save delete the save.
// A generation the load set aside ("g5.corrupt") does not count: the load
// never reads it, so a folder holding nothing else has no save to restore
// (counted, it would fail with "no autosave" and go aside whole, though its
// start said where those files are), and no save ever touches it there.
bool generational_store_present(FileSystem& fs, const Path& root) {
  auto file_or_unknown = [&](const Path& p) {
    auto st = fs.stat(p);
    return st ? st->kind == FileKind::File : !st.error().not_found();
  };
  if (file_or_unknown(root / "current") || file_or_unknown(root / "meta.bin")) return true;
  auto listed = fs.list(root, false);
  if (!listed) return !listed.error().not_found();
  for (const DirEntry& e : *listed) {
    if (!e.name.starts_with("g") || e.name.find("corrupt") != std::string::npos) continue;
    if (file_or_unknown(root / e.name / "meta.bin")) return true;
  }
  return false;
}

namespace {

// Moves path to the first free of the eight slots of `base` beside it,
// rotating first when all are taken; the slot's name, or why nothing moved.
FsResult<std::string> set_aside(FileSystem& fs, const Path& path, const std::string& base) {
  Path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  rotate_quarantine(fs, parent, base);
  // The first free slot. When none is free (the rotation could not move the
  // oldest away) nothing moves: renaming onto a taken slot would drop what
  // it keeps.
  std::optional<std::string> name;
  for (int i = 1; i <= kQuarantineSlots && !name; ++i) {
    auto st = fs.stat(parent / slot_name(base, i));
    if (st && st->kind == FileKind::Missing) name = slot_name(base, i);
  }
  if (!name) return FsError::io_error(fmt::format("no free slot for {} in {}", base, parent.string()));
  // A rename the disk reported failed after it was made counts as made:
  // what it moved is in the slot, where the warning sends the user.
  if (auto moved = checked_rename(fs, path, parent / *name); !moved) return moved.error();
  (void)fs.sync_dir(parent);
  return *name;
}

// Moves the legacy "autosave.nbt" of data_dir aside, to the first free slot
// of "autosave.nbt.kept" (slots and rotation as quarantine_path), so that
// the name is never read again as the last save. Returns the slot's name,
// nothing when there is no such file, or the error that left it where it
// was.
FsResult<std::optional<std::string>> set_legacy_aside(FileSystem& fs, const Path& data_dir) {
  Path legacy = data_dir / "autosave.nbt";
  auto st = fs.stat(legacy);
  if (!st) return st.error();
  // Only a file is ever read as the legacy save; anything else under the
  // name is not a save and stays.
  if (st->kind != FileKind::File) return std::optional<std::string>();
  auto kept = set_aside(fs, legacy, "autosave.nbt.kept");
  if (!kept) return kept.error();
  return std::optional<std::string>(std::move(kept).value());
}

}  // namespace

std::optional<std::string> quarantine_path(FileSystem& fs, const Path& path) {
  auto kept = set_aside(fs, path, base_quarantine_name(fs, path));
  if (!kept) return std::nullopt;
  return std::move(kept).value();
}

std::string clip_label(std::string_view text) {
  if (text.size() <= kLabelMaxBytes) return std::string(text);
  size_t cut = kLabelMaxBytes;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// ---- Replacing the document ------------------------------------------------------

// A replacement is all or nothing: the new document is made whole first,
// and only then, by steps that cannot fail, the epoch raised and the document
// swapped. So memory running out on the way leaves the old document open in
// its own epoch, and an epoch that moved always means the new one is in place.
static_assert(std::is_nothrow_move_assignable_v<Document>);

void App::adopt_volume(Volume volume, bool saved_as_is) {
  Document fresh(volume.size);
  fresh.volume = std::move(volume);
  // Every chunk goes into the first save of the new document. Otherwise the
  // store would hard-link the chunk files of the build that was open before
  // for every key the two builds share.
  if (!saved_as_is) redirty_all(fresh.volume.store);
  start_epoch();
  document = std::move(fresh);
}

ReplaceStep App::begin_new(const JsonBody& body) {
  const JsonValue& args = body.value_or_empty();
  auto size = read_size(args);
  if (!size) return axis_refused(size.error());
  Document fresh(*size);
  if (const JsonValue* name = json_member(args, "name"); name != nullptr && name->is_string())
    fresh.volume.metadata.name = clip_label(name->get_ref<const std::string&>());
  start_epoch();
  document = std::move(fresh);
  warning.reset();
  return queue_publish();
}

ReplaceStep App::begin_open(std::string_view query, std::string_view body) {
  auto q = query_map(query);
  auto it = q.find("name");
  std::string file_name = it != q.end() ? it->second : "build.nbt";
  auto loaded = read_bytes(byte_span(body), file_name);
  if (!loaded) return error_response(loaded.error());
  Volume volume = std::move(loaded).value();
  if (volume.metadata.name.empty() || volume.metadata.name == kUntitled) {
    auto stem = file_stem(file_name);
    volume.metadata.name = stem && is_valid_utf8(*stem) ? *stem : std::string(kUntitled);
  }
  adopt_volume(std::move(volume));
  warning.reset();
  return queue_publish();
}

// ---- Resizing and estimating ------------------------------------------------------

HttpResponse App::resize_document(const JsonBody& body) {
  const JsonValue& args = body.value_or_empty();
  auto size = read_size(args);
  if (!size) return axis_refused(size.error());
  const JsonValue* confirm_arg = json_member(args, "confirm");
  bool confirm = confirm_arg != nullptr && confirm_arg->is_boolean() && confirm_arg->get<bool>();
  EstimateParams params = read_estimate_params(args);
  uint64_t outside = document.blocks_outside(*size);
  if (outside == 0 || confirm) {
    auto removed = document.resize(*size);
    if (!removed) return error_response(removed.error());
    autosave();
    JsonValue reply = document_json();
    reply["removed"] = *removed;
    reply["needsConfirm"] = false;
    return HttpResponse::json(200, std::move(reply));
  }
  JsonValue reply = JsonValue::object();
  reply["estimate"] = estimate_for(*size, params).to_json();
  reply["needsConfirm"] = true;
  reply["ok"] = true;
  reply["removed"] = outside;
  return HttpResponse::json(200, std::move(reply));
}

HttpResponse App::size_estimate(const JsonBody& body) const {
  const JsonValue& args = body.value_or_empty();
  auto size = read_size(args);
  if (!size) return axis_refused(size.error());
  return HttpResponse::json(200, estimate_for(*size, read_estimate_params(args)).to_json());
}

// ---- Start-up restore ----------------------------------------------------------------

Result<void> App::start_up(FileSystem& fs, const std::optional<std::string>& given_token) {
  data_fs = &fs;
  if (!data_lock) {
    BX_ASSIGN_OR_RETURN(data_lock, claim_data_dir(fs, data_dir));
  }
  // Staged files of a process that ended before it committed them are
  // nobody's now that the folder is this one's; the stored jars can be large.
  (void)remove_staged_leftovers(fs, data_dir);
  (void)remove_staged_leftovers(fs, data_dir / "jars");

  std::string settled;
  bool stored = false;
  // A token stored is stored durably: a write that fails is tried again as
  // every step here (a folder flushed later on the way, by the autosave's
  // opening, could make it durable after the start said it was not).
  auto store = [&] {
    return tried_again(restore_retry_pause, [&] { return save_token(fs, data_dir, settled); });
  };
  auto saved = tried_again(restore_retry_pause, [&] { return load_saved_token(fs, data_dir); });
  if (given_token) {
    settled = *given_token;
    // A given token the file holds already is stored: writing it again
    // could only fail (a full disk) and warn of a token that is kept. A
    // file the disk would not read says nothing, and the token is written.
    stored = (saved && *saved == settled) || store().ok();
  } else if (saved && *saved) {
    settled = std::move(**saved);
    stored = true;
  } else {
    BX_ASSIGN_OR_RETURN(settled, random_token());
    // A token file the disk would not read may hold the token the user's
    // clients know: it stays, and the fresh token lasts for this run.
    stored = saved && store().ok();
  }
  token_holder->set(std::move(settled));

  enable_persistence(fs);
  if (!stored) add_notice(kTokenNotSavedNotice);
  return {};
}

void App::enable_persistence(FileSystem& fs) {
  persistence = true;
  data_fs = &fs;
  // Every failure while loading the library is skipped: the rest still
  // loads. A library the disk would not read counts as empty for this run.
  auto read = tried_again(restore_retry_pause, [&] { return LibraryFile::load(fs, data_dir); });
  LibraryFile library = read ? std::move(read).value() : LibraryFile{};
  auto is_file = [&](const Path& p) {
    auto st = tried_again(restore_retry_pause, [&] { return fs.stat(p); });
    return st && st->kind == FileKind::File;
  };
  for (const StoredJar& stored : library.jars) {
    auto bytes = tried_again(restore_retry_pause,
                             [&] { return fs.read_file(data_dir / stored.file, kStoredUploadMaxBytes); });
    if (!bytes) continue;
    auto loaded = assets::load_jar_bytes(stored.name, *bytes);
    if (!loaded) continue;
    jars.push_back(stored.name);
    pack.merge(std::move(loaded).value());
  }
  for (const std::string& path : library.paths) {
    if (!is_file(Path(path))) continue;
    auto loaded = assets::load_jar_path(Path(path));
    if (!loaded) continue;
    jars.push_back(path);
    pack.merge(std::move(loaded).value());
  }
  if (library.registry) {
    // Read as the upload was: invalid UTF-8 replaced, so a dump that was
    // accepted once is accepted again.
    auto bytes = tried_again(restore_retry_pause, [&] {
      return fs.read_file(data_dir / *library.registry, kStoredUploadMaxBytes);
    });
    if (bytes) {
      auto dump =
          load_registry_json(utf8_lossy({reinterpret_cast<const char*>(bytes->data()), bytes->size()}));
      if (dump) registry_dump = std::move(dump).value();
    }
  }
  if (library.vanilla && is_file(Path(*library.vanilla))) {
    auto loaded = assets::load_jar_path(Path(*library.vanilla));
    if (loaded) {
      vanilla = *library.vanilla;
      if (std::find(jars.begin(), jars.end(), *library.vanilla) == jars.end())
        jars.push_back(*library.vanilla);
      pack.merge(std::move(loaded).value());
    }
  }
  rebuild_registry();
  warning.reset();

  Path root = data_dir / "autosave";
  bool generational = generational_store_present(fs, root);
  if (!store) {
    auto opened = tried_again(restore_retry_pause, [&] { return open_autosave(fs); });
    if (!opened) {
      // Nothing in the folder is touched now; the saver keeps trying to open
      // it. The legacy save, if any, is not read: it goes aside at the first
      // publish.
      legacy_aside = true;
      warning = fmt::format("The autosave could not be opened ({}). This build started empty.",
                            opened.error().display());
      return;
    }
  }

  // A folder that looked like a save only because the disk failed to
  // answer, and then holds none, is no last save: the legacy file is.
  if (generational && restore_from_folder(fs, root)) {
    // The folder's save is the last save, whether it loaded or went aside:
    // the legacy file goes out of the way now, so that a start that finds
    // the folder empty never takes it for the last save.
    legacy_aside = !move_legacy_aside(fs, /*at_start_up=*/true);
    return;
  }
  // A folder without a save may still hold what an earlier start could not
  // show: where it set the last one aside, when it ended before serving.
  if (store) {
    auto pending = pending_notices_of(*store, restore_retry_pause);
    if (pending && !pending->empty()) {
      for (const std::string& notice : *pending) add_notice(notice);
      start_notices = std::move(*pending);
      notices_pending = true;
    }
  }

  Path legacy = data_dir / "autosave.nbt";
  auto found = tried_again(restore_retry_pause, [&] { return fs.stat(legacy); });
  if (found && found->kind != FileKind::File) return;
  auto bytes = found ? tried_again(restore_retry_pause, [&] { return fs.read_file(legacy, kMaxAutosaveFile); })
                     : FsResult<std::vector<uint8_t>>(found.error());
  if (!bytes) {
    // Left where it is for now; the first publish moves it aside, as it is
    // then no longer the last save.
    add_notice(fmt::format("The last autosave could not be read ({}). This build started empty.",
                           bytes.error().display()));
    legacy_aside = true;
    return;
  }
  auto volume = read_bytes(*bytes, "autosave.nbt");
  if (volume) {
    adopt_volume(std::move(volume).value());
    legacy_epoch = epoch;
    return;
  }
  std::optional<std::string> kept = quarantine_path(fs, legacy);
  add_notice(restore_failed(volume.error(), kept));
  legacy_aside = !kept;
}

bool App::move_legacy_aside(FileSystem& fs, bool at_start_up) {
  auto once = [&] { return set_legacy_aside(fs, data_dir); };
  auto moved = at_start_up ? tried_again(restore_retry_pause, once) : once();
  if (!moved) return false;
  if (*moved) add_notice(fmt::format("The single-file autosave of an older version was kept as {}.", **moved));
  return true;
}

bool App::restore_from_folder(FileSystem& fs, const Path& root) {
  Result<LoadedAutosave> loaded = tried_again(restore_retry_pause, [&] {
    std::lock_guard<std::mutex> guard(store->lock);
    return store->autosave.load_latest();
  });
  // "No autosave" also comes of a folder whose generations all fail to
  // decode; only a second look that finds nothing like a save there, now
  // that the disk answers, makes it no save.
  if (!loaded && loaded.error().kind() == CoreError::Kind::Message && loaded.error().display() == kNoAutosave &&
      !generational_store_present(fs, root))
    return false;
  if (loaded) {
    std::vector<std::string> notices = std::move(loaded->notices);
    // The disk failed to read the notices of earlier starts: they cost
    // neither the build nor themselves. Read again; when the disk still
    // refuses, they stay in the folder for the next start.
    if (loaded->notices_unread) {
      auto pending = pending_notices_of(*store, restore_retry_pause);
      if (pending) {
        for (std::string& line : *pending) {
          if (std::find(notices.begin(), notices.end(), line) == notices.end())
            notices.push_back(std::move(line));
        }
      } else {
        notices.push_back(
            fmt::format("The notices of an earlier start could not be read ({}). They are kept "
                        "for the next start.",
                        pending.error().text()));
      }
    }
    adopt_volume(std::move(loaded->volume), /*saved_as_is=*/notices.empty());
    start_notices = notices;
    if (!notices.empty()) {
      warning =
          fmt::format("Some autosave chunks could not be read ({}). The rest of this build was kept. {}",
                      notices.size(), notices.front());
    }
    // They stay pending until the App serves (share_app): a start that
    // ends before tells them again at the next one.
    notices_pending = !notices.empty();
    return true;
  }
  // The save that could not be read goes aside whole: the folder with
  // every generation, the chain of the unreadable one among them, and its
  // pointer, so that it still loads as an autosave of its own. One
  // generation of a chain would load nothing, and the first publish in the
  // folder would delete the rest. The build starts empty in a fresh folder.
  store.reset();
  std::optional<std::string> kept = quarantine_path(fs, root);
  warning = restore_failed(loaded.error(), kept);
  // Nothing may be saved over a build that was neither read nor set
  // aside: without a store the saver sets it aside before its first save.
  if (!kept) return true;
  if (auto reopened = open_autosave(fs); !reopened) {
    *warning += fmt::format(" The autosave could not be opened ({}).", reopened.error().display());
    return true;
  }
  // Pending in the fresh folder until the App serves: a start that ends
  // before still tells the next one where the save went.
  std::lock_guard<std::mutex> guard(store->lock);
  notices_pending = store->autosave.keep_notice(*warning).ok();
  return true;
}

}  // namespace brindlex
