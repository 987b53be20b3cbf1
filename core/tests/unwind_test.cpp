// Memory running out in the middle of reading a file (or of writing a Create
// file) leaves the thread as it found it: the store's bulk writes keep
// scratch tables per thread, and a thread that serves one request after
// another must read the next file exactly as a new thread would.
//
// Each allocation of one operation fails in turn, on a thread of its own
// (so that tables kept per thread start out empty, and their growth is among
// the allocations tried); after each such run the same thread does the
// operation again, and its result must equal the one of a new thread.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "dense_write_builds.h"
#include "formats/formats.h"
#include "read_dump.h"

namespace brindlex {
namespace {

using testing::AllocFault;
using testing::own_allocator;
using testing_formats::dump;

// Eight chunks, every cell filled with one of `states` states: the cuts at
// x, y and z 16 leave one whole chunk (dense) beside edge chunks of 512
// cells and fewer (sparse), and a few cells hold block-entity data. The
// states are plain short ids, so that reading the palette takes few
// allocations.
Volume noise_with_data(int states, uint64_t seed) {
  std::vector<BlockState> palette;
  for (int i = 0; i < states; ++i) palette.push_back(BlockState{"m:" + std::to_string(i), {}});
  Volume v = testing_formats::noise_build(Pos{18, 18, 17}, palette, seed);
  for (Pos p : {Pos{1, 2, 3}, Pos{17, 17, 16}, Pos{16, 5, 2}})
    v.store.insert(p, PlacedBlock{BlockState{"minecraft:chest", {}}, testing_formats::chest_data()});
  return v;
}

std::vector<uint8_t> file_of(const Volume& v, SchematicFormat format) {
  auto bytes = write_as(v, format);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

std::string on_new_thread(const std::function<std::string()>& op) {
  std::string out;
  std::thread([&] { out = op(); }).join();
  return out;
}

struct Op {
  std::string name;
  // The operation's result, canonically; its first byte is 1 when it succeeded.
  std::function<std::string()> run;
};

std::vector<Op> ops() {
  std::vector<Op> out;
  // 40 states index cells in bytes, 260 states in 16 bits.
  for (int states : {40, 260}) {
    const Volume v = noise_with_data(states, 7 + uint64_t(states));
    const std::string of = ", " + std::to_string(states) + " states";
    for (const auto& read : {std::pair{SchematicFormat::Sponge, "Sponge read"},
                             {SchematicFormat::Litematic, "Litematica read"},
                             {SchematicFormat::Create, "Create read"}}) {
      const SchematicFormat format = read.first;
      std::vector<uint8_t> bytes = file_of(v, format);
      out.push_back({read.second + of, [bytes, format] { return dump(read_as(bytes, format)); }});
    }
    auto shared = std::make_shared<const Volume>(v);
    out.push_back({"Create write" + of, [shared] {
                     auto bytes = write_as(*shared, SchematicFormat::Create);
                     return bytes.ok() ? '\1' + std::string(bytes->begin(), bytes->end())
                                       : bytes.error().display();
                   }});
  }
  return out;
}

TEST(Unwind, AFailedAllocationLeavesTheThreadReadingAsANewOne) {
  if (!own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  for (const Op& op : ops()) {
    SCOPED_TRACE(op.name);
    const std::string fresh = on_new_thread(op.run);
    ASSERT_EQ(fresh[0], 1) << "the operation itself must succeed";
    uint64_t n = 0;
    for (bool fired = true; fired; ++n) {
      std::string after;
      std::thread([&] {
        {
          AllocFault fault(n);
          try {
            (void)op.run();
          } catch (const std::bad_alloc&) {
          }
          fired = fault.fired();
        }
        after = op.run();
      }).join();
      if (after != fresh) {
        ADD_FAILURE() << "the thread's next result differs after allocation " << n << " failed";
        break;
      }
    }
    EXPECT_GT(n, 10u) << "the operation allocates; its allocations were not counted";
  }
}

}  // namespace
}  // namespace brindlex
