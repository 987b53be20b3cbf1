// The MCP endpoint: the cheap methods, one block placed through tools/call,
// reading a full 64 x 64 x 64 region, and one batch of 4096 place_block calls
// naming an unknown block on a modded game's catalogue. Every figure is one whole
// mcp_response call: parsing the body, running, writing the reply.
//
// BM_PlaceBlock runs with the autosave off, so it measures the request alone
// (no saver competes for the lock; the front end's durability wait comes
// after the endpoint). BM_PlaceBlockSaving runs with the autosave on in
// /dev/shm, the saver thread working in the background under the App lock.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../core/tests/modded_registry.h"
#include "mcp.h"

namespace brindlex {
namespace {

App bench_app(Pos size) {
  App app("bench");
  for (const char* id : {"minecraft:stone", "minecraft:dirt"}) app.registry.blocks[id] = BlockDef{id, {}, {}};
  app.document = Document(size);
  return app;
}

void check(const std::optional<std::string>& reply, benchmark::State& state) {
  if (!reply || reply->find("\"isError\":true") != std::string::npos) state.SkipWithError("the call failed");
}

void BM_Ping(benchmark::State& state) {
  App app = bench_app(Pos{16, 16, 16});
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(mcp::mcp_response(app, body));
}
BENCHMARK(BM_Ping);

void BM_ToolsList(benchmark::State& state) {
  App app = bench_app(Pos{16, 16, 16});
  const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  for (auto _ : state) benchmark::DoNotOptimize(mcp::mcp_response(app, body));
}
BENCHMARK(BM_ToolsList);

// Places alternating blocks over the whole build, so every call changes a cell.
std::vector<std::string> place_bodies() {
  std::vector<std::string> bodies;
  for (int i = 0; i < 4096; ++i) {
    bodies.push_back(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"place_block",)"
                    R"("arguments":{{"x":{},"y":{},"z":{},"id":"{}"}}}}}})",
                    i, i % 16, i / 256, (i / 16) % 16, i % 3 == 0 ? "stone" : "dirt"));
  }
  return bodies;
}

void BM_PlaceBlock(benchmark::State& state) {
  App app = bench_app(Pos{16, 16, 16});
  const std::vector<std::string> bodies = place_bodies();
  size_t i = 0;
  for (auto _ : state) {
    auto reply = mcp::mcp_response(app, bodies[i++ % bodies.size()]);
    check(reply, state);
  }
}
BENCHMARK(BM_PlaceBlock);

void BM_PlaceBlockSaving(benchmark::State& state) {
  Path dir = Path("/dev/shm") / fmt::format("brindlex-mcp-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  App app = bench_app(Pos{16, 16, 16});
  app.data_dir = dir;
  if (!app.open_autosave()) std::abort();
  AppRef shared = share_app(std::move(app));
  const std::vector<std::string> bodies = place_bodies();
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(shared->lock);
    auto reply = mcp::mcp_response(shared->app, bodies[i++ % bodies.size()]);
    shared->app.publish_sequence.reset();
    check(reply, state);
  }
  std::shared_ptr<SaverSignal> signal = shared->app.saver;
  shared.reset();
  wait_saver_stopped(*signal, std::chrono::seconds(60));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlaceBlockSaving);

// A 64 x 64 x 64 box full of blocks, read whole: 262144 rows.
void BM_ReadRegion64(benchmark::State& state) {
  App app = bench_app(Pos{64, 64, 64});
  auto filled = mcp::mcp_response(
      app, R"({"id":1,"method":"tools/call","params":{"name":"mix","arguments":{"box":[0,0,0,63,63,63],)"
           R"("entries":[{"id":"stone","weight":1},{"id":"dirt","weight":1}]}}})");
  check(filled, state);
  if (app.document.volume.store.count() != 262144) state.SkipWithError("the box is not full");
  const std::string body =
      R"({"id":2,"method":"tools/call","params":{"name":"read_region","arguments":{"box":[0,0,0,63,63,63]}}})";
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = mcp::mcp_response(app, body);
    check(reply, state);
    bytes = reply ? reply->size() : 0;
  }
  state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_ReadRegion64)->Unit(benchmark::kMillisecond);

// The same read without the endpoint: the tool's own text only.
void BM_ReadRegion64Tool(benchmark::State& state) {
  App app = bench_app(Pos{64, 64, 64});
  JsonValue fill = JsonValue::parse(R"({"box":[0,0,0,63,63,63],"id":"stone"})");
  if (!app.tool_result("fill", fill)) state.SkipWithError("fill failed");
  JsonValue box = JsonValue::parse(R"({"box":[0,0,0,63,63,63]})");
  for (auto _ : state) benchmark::DoNotOptimize(app.tool_result("read_region", box));
}
BENCHMARK(BM_ReadRegion64Tool)->Unit(benchmark::kMillisecond);

// One batch of 4096 place_block calls on a catalogue of 30,000 ids, which the
// caller runs under the App lock from its first message to its last: each
// call names the same unknown block (0), a different unknown block (1), or a
// known one (2, for comparison). An unknown block fails the call with the
// three closest ids.
void BM_BatchPlace30000(benchmark::State& state) {
  const int64_t kind = state.range(0);
  App app = bench_app(Pos{16, 16, 16});
  app.registry = test::modded_registry(30000);
  app.registry.blocks["minecraft:stone"] = BlockDef{"minecraft:stone", {}, {}};
  std::string body = "[";
  for (int i = 0; i < 4096; ++i) {
    std::string id = kind == 2 ? std::string("minecraft:stone") : std::string("minecraft:stone_brick_stairz");
    if (kind == 1) {
      for (int n = i, k = 0; k < 3; ++k, n /= 26) id += static_cast<char>('a' + n % 26);
    }
    body +=
        fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"place_block",)"
                    R"("arguments":{{"x":{},"y":{},"z":{},"id":"{}"}}}}}})",
                    i ? "," : "", i, i % 16, i / 256, (i / 16) % 16, id);
  }
  body += "]";
  const bool fails = kind != 2;
  for (auto _ : state) {
    auto reply = mcp::mcp_response(app, body);
    if (!reply || (reply->find("Closest ids") != std::string::npos) != fails)
      state.SkipWithError("unexpected reply");
  }
}
BENCHMARK(BM_BatchPlace30000)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace brindlex
