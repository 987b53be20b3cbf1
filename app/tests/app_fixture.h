// Fixture helpers for the App's tests: a scratch data directory, a small
// catalogue, and the front end's road of one publishing request (edit under
// the App lock, then wait for durability with it released).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "autosave.h"
#include "platform/png.h"

namespace brindlex::test {

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-app-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const Path& path() const { return path_; }

 private:
  Path path_;
};

inline std::string read_text(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const Path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The body of an edit request placing one block.
// The mode bits of a path, links followed (0 when it cannot be examined).
inline unsigned mode_of(const Path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string place(int x, int y, int z, const char* id = "stone") {
  return fmt::format(R"({{"op":"place","x":{},"y":{},"z":{},"id":"{}"}})", x, y, z, id);
}

// The JSON body of a reply (null when it is not JSON, which fails the test).
inline JsonValue body_of(const HttpResponse& r) {
  auto parsed = read_json_body(r.body);
  EXPECT_TRUE(parsed.ok()) << r.body;
  return parsed ? *parsed : JsonValue();
}

inline Registry test_registry() {
  Registry r;
  r.source = "test";
  auto add = [&](const std::string& id, std::map<std::string, std::vector<std::string>> props = {},
                 std::map<std::string, std::string> defs = {}) {
    r.blocks[id] = BlockDef{id, props, defs};
  };
  add("minecraft:stone");
  add("minecraft:dirt");
  add("minecraft:sand");
  add("minecraft:chest", {{"facing", {"east", "north", "south", "west"}}}, {{"facing", "north"}});
  return r;
}

// An App with the test catalogue whose files live in `dir`.
inline App test_app(const Path& dir) {
  App app("test-token");
  app.data_dir = dir;
  app.registry = test_registry();
  return app;
}

// A shared App with the autosave on in `dir` (on `fs`).
inline AppRef saving_app(const Path& dir, FileSystem& fs = posix_fs()) {
  App app = test_app(dir);
  auto opened = app.open_autosave(fs);
  EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().display());
  return share_app(std::move(app));
}

inline constexpr std::chrono::milliseconds kTestWait{10000};

// One publishing request as the front end runs it: the route under the App
// lock, then the durability wait with the lock released.
struct Published {
  HttpResponse reply;
  std::optional<uint64_t> sequence;
  Durability durability = Durability::TimedOut;
};

template <class Route>
Published publish(SharedApp& shared, Route&& route, std::chrono::milliseconds wait = kTestWait) {
  Published out;
  uint64_t epoch;
  SaveGate gate;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    out.reply = route(shared.app);
    out.sequence = shared.app.publish_sequence;
    shared.app.publish_sequence.reset();
    epoch = shared.app.epoch;
    gate = shared.app.save_gate();
  }
  if (out.reply.status == 200 && out.sequence) out.durability = gate.wait_durable(epoch, *out.sequence, wait);
  return out;
}

inline Published edit(SharedApp& shared, const std::string& body,
                      std::chrono::milliseconds wait = kTestWait) {
  return publish(
      shared, [&](App& app) { return app.edit(body); }, wait);
}

// Drops the App without a final save and waits for its saver thread to end,
// so the autosave folder is free to be opened again.
inline void drop_app(AppRef& app) {
  std::shared_ptr<SaverSignal> signal = app->app.saver;
  app.reset();
  EXPECT_TRUE(wait_saver_stopped(*signal, kTestWait));
}

// Polls `done` until it holds or kTestWait has passed; whether it held. For
// what background work finishes at a time of its own.
template <class Done>
bool eventually(Done&& done) {
  auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until `revision` of `epoch` is durable, also while saving still
// fails for a while (a wait that answers Failing is taken up again).
inline bool becomes_durable(const SaveGate& gate, uint64_t epoch, uint64_t revision) {
  return eventually([&] {
    return gate.wait_durable(epoch, revision, std::chrono::milliseconds(50)) == Durability::Durable;
  });
}

// The names in a folder, sorted; empty when it cannot be listed. The saver
// deletes in the background, so an entry may vanish while it is listed.
inline std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The build that a restart would restore from `dir`.
inline Result<Volume> reload(const Path& dir) {
  BX_ASSIGN_OR_RETURN(Autosave store, Autosave::open(posix_fs(), dir / "autosave"));
  BX_ASSIGN_OR_RETURN(LoadedAutosave loaded, store.load_latest());
  return std::move(loaded.volume);
}

// The build in the current generation under `dir`, read without taking the
// store (the App may still hold it; the current generation is never removed).
inline Result<Volume> peek_saved(const Path& dir) {
  Path root = dir / "autosave";
  uint64_t current = 0;
  if (!(std::ifstream(root / "current") >> current)) return CoreError::msg("no current generation");
  BX_ASSIGN_OR_RETURN(LoadedAutosave loaded, load_generation(posix_fs(), generation_dir(root, current)));
  return std::move(loaded.volume);
}

// A pack of one block, "minecraft:red_block", a full cube of one colour, as a
// jar would give it.
inline AssetPack one_block_pack(Rgb color) {
  AssetPack pack;
  auto put = [&](std::string name, std::string text) {
    EXPECT_TRUE(assets::ingest(pack, name, std::vector<uint8_t>(text.begin(), text.end())).ok()) << name;
  };
  put("assets/minecraft/blockstates/red_block.json",
      R"({"variants": {"": {"model": "minecraft:block/red_block"}}})");
  put("assets/minecraft/models/block/red_block.json",
      R"({"parent": "minecraft:block/cube_all", "textures": {"all": "minecraft:block/red_block"}})");
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 256; ++i) rgba.insert(rgba.end(), {color.r, color.g, color.b, 255});
  EXPECT_TRUE(
      assets::ingest(pack, "assets/minecraft/textures/block/red_block.png", *png_encode_rgba(16, 16, rgba))
          .ok());
  return pack;
}

}  // namespace brindlex::test
