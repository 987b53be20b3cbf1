/*
 * Tests how a schematic is matched to its reader, either by file extension or by sniffing the root
 * compound's keys, and the exact error each refusal reports. Writers must round-trip every format
 * and produce identical bytes in separately spawned copies of this test binary. Fixed size bounds
 * are enforced both when reading hostile input and before writing a build.
 */
#include "formats/formats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "formats/common.h"
#include "formats/create.h"
#include "formats/litematic.h"
#include "formats/sponge.h"
#include "formats_fixture.h"
#include "gzip_bomb.h"
#include "nbtstream.h"

// The parent copies this environment into each child it spawns, with one extra variable added.
extern char** environ;

namespace brindlex {
namespace {

using namespace testing_formats;

TEST(FormatDispatch, FormatFromName) {
  struct Case {
    const char* name;
    std::optional<SchematicFormat> format;
  };
  // Matching ignores case and looks only at the final extension: ".nbt.gz", a bare "nbt" and an
  // extension inside a directory name match nothing, while ".nbt" alone still counts.
  const Case cases[] = {
      {"HOUSE.NBT", SchematicFormat::Create},
      {"a.Schematic", SchematicFormat::Sponge},
      {"b.SCHEM", SchematicFormat::Sponge},
      {"c.litematic", SchematicFormat::Litematic},
      {".nbt", SchematicFormat::Create},
      {"d.nbt.gz", std::nullopt},
      {"nbt", std::nullopt},
      {"", std::nullopt},
      {"e.schem2", std::nullopt},
      {"dir.nbt/f", std::nullopt},
      {"x.LiTeMaTiC", SchematicFormat::Litematic},
  };
  for (const Case& c : cases) {
    auto f = SchematicFormat::from_name(c.name);
    EXPECT_EQ(f.has_value(), c.format.has_value()) << c.name;
    if (f && c.format) {
      // Formats are compared through their Value conversion.
      EXPECT_EQ(SchematicFormat::Value(*f), SchematicFormat::Value(*c.format)) << c.name;
    }
  }
}

TEST(FormatDispatch, EveryFormatRoundTripsThroughWriteAsAndReadBytes) {
  Volume v = sample_build();
  // A split record is attached to check which formats carry it through a round trip.
  v.split = SplitPart{1, "grp", 3, 4, {8, 0, 0}, {20, 4, 3}};
  const std::pair<SchematicFormat, const char*> formats[] = {{SchematicFormat::Create, "b.nbt"},
                                                             {SchematicFormat::Sponge, "b.schem"},
                                                             {SchematicFormat::Litematic, "b.litematic"}};
  for (auto [format, name] : formats) {
    auto bytes = write_as(v, format);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // Each file is read once with its name and once without, so both name dispatch and sniffing
    // are exercised.
    for (std::optional<std::string_view> n :
         {std::optional<std::string_view>(name), std::optional<std::string_view>()}) {
      auto back = read_bytes(*bytes, n);
      ASSERT_TRUE(back.ok()) << name << ": " << back.error();
      expect_same_content(v, *back);
      // Only the Create format keeps the split record; the other two drop it but keep the metadata
      // name and author.
      if (format == SchematicFormat::Create) {
        ASSERT_TRUE(back->split.has_value());  // write_as keeps the build's own record
        EXPECT_EQ(*back->split, *v.split);
      } else {
        EXPECT_FALSE(back->split.has_value());
        EXPECT_EQ(back->metadata.name, "Tower");
        EXPECT_EQ(back->metadata.author, "Ada");
      }
    }
  }
  // 512 x 512 x 513 = 134479872 cells, just past the 134217728 (512 cubed) that Litematica writing
  // allows, since air cells count too.
  EXPECT_EQ(write_as(Volume(Pos{512, 512, 513}), SchematicFormat::Litematic).error().display(),
            "this format stores every cell, including air. This build has 134479872 cells. The limit is "
            "134217728.");
}

TEST(FormatDispatch, NameDecidesWithoutLookingAtTheContent) {
  auto bytes = create::write(sample_build(), std::nullopt);
  ASSERT_TRUE(bytes.ok());
  // A matching extension picks the reader without sniffing, so Create bytes read as ".schem" fail
  // in the Sponge reader.
  auto wrong = read_bytes(*bytes, "build.schem");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "schematic is missing Width");
  // An unrecognized extension, like no name at all, still reads the file.
  EXPECT_TRUE(read_bytes(*bytes, "build.dat").ok());
  EXPECT_TRUE(read_bytes(*bytes).ok());
}

TEST(FormatDispatch, SniffByRootKeys) {
  struct Case {
    NbtCompound root;
    std::string error;  // the chosen reader's error tells which reader ran
  };
  const NbtValue one(int32_t(1));
  // Sponge is chosen for Version with Width, a Schematic wrapper or BlockData; Create for palette,
  // palettes or blocks; Litematica for Regions even when blocks is also present. Width alone
  // matches nothing.
  const Case cases[] = {
      {NbtCompound{{"Version", one}, {"Width", one}}, "schematic is missing Height"},
      {NbtCompound{{"Version", one}, {"palette", NbtValue(NbtList{})}}, "structure NBT is missing size"},
      {NbtCompound{{"Regions", NbtValue(NbtCompound{})}, {"blocks", one}}, "litematic file has no regions"},
      {NbtCompound{{"palettes", NbtValue(NbtList{})}}, "structure NBT is missing size"},
      {NbtCompound{{"Schematic", one}, {"palette", one}}, "schematic is missing Width"},
      {NbtCompound{{"BlockData", one}}, "schematic is missing Width"},
      {NbtCompound{{"blocks", one}}, "structure NBT is missing blocks"},
      {NbtCompound{{"Width", one}},
       "unrecognized schematic. Expected a Create .nbt, Sponge .schem, or .litematic file"},
      {NbtCompound{}, "unrecognized schematic. Expected a Create .nbt, Sponge .schem, or .litematic file"},
  };
  for (const Case& c : cases) {
    // Sniffing must reach the same reader whether or not the file is gzipped.
    for (bool gz : {false, true}) {
      auto r = sniff(nbt_file(c.root, gz));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Empty input fails while reading, before any reader is chosen.
  EXPECT_EQ(sniff(std::vector<uint8_t>{}).error().display(), "io error: failed to fill whole buffer");
  EXPECT_EQ(sniff(std::vector<uint8_t>{8, 0, 0}).error().display(), "schematic root is not a compound");
}

TEST(FormatDispatch, SniffRefusesWhatTheBoundsRefuseWithoutBuilding) {
  // A list longer than the parser's bound, declared in a few bytes.
  std::vector<uint8_t> bytes{10, 0, 0, 9, 0, 1, 'x', 1, 0x00, 0xF4, 0x24, 0x01};  // 16000001 bytes declared
  // The declared length alone triggers the refusal, so no list of that size is ever allocated.
  EXPECT_EQ(sniff(bytes).error().display(), "nbt list length 16000001 is outside the supported range");
}

TEST(FormatDispatch, EveryReaderRefusesGzipBombsByTheirFirstBytes) {
  // About 2 MB each, inflating to twice the bound: every reader refuses them
  // by what their first bytes say (peak memory is measured in bench/).
  const std::pair<std::vector<uint8_t>, std::string> bombs[] = {
      {testing::zeros_bomb(), "schematic root is not a compound"},
      {testing::array_bomb(), "nbt array of 2147483647 entries is outside the supported range"},
  };
  // Each bomb must fail with the same message in every reader and in sniffing, so the refusal
  // comes from the leading bytes rather than from inflating everything.
  for (const auto& [bomb, error] : bombs) {
    for (std::optional<std::string_view> name :
         {std::optional<std::string_view>("a.schem"), std::optional<std::string_view>("a.litematic"),
          std::optional<std::string_view>("a.nbt"), std::optional<std::string_view>()}) {
      auto r = read_bytes(bomb, name);
      ASSERT_FALSE(r.ok()) << name.value_or("sniffed");
      EXPECT_EQ(r.error().display(), error) << name.value_or("sniffed");
    }
  }
}

// The interoperability checks lean on the independent decoder; it must refuse
// what is not a well-formed single document.
TEST(FormatDispatch, IndependentDecoderRefusesMalformedFiles) {
  NbtCompound root{{"a", NbtValue(int32_t(1))}};
  auto raw = *write_nbt(root, "");
  // A well-formed gzipped document decodes; one byte short, one trailing byte, or no gzip wrapping
  // must each be refused.
  EXPECT_FALSE(decode_independently(*gzip_compress(raw), "good.nbt").is_null());
  std::vector<uint8_t> cut(raw.begin(), raw.end() - 1);
  EXPECT_TRUE(decode_independently(*gzip_compress(cut), "cut.nbt").is_null());
  auto tail = raw;
  tail.push_back(0);
  EXPECT_TRUE(decode_independently(*gzip_compress(tail), "tail.nbt").is_null());
  EXPECT_TRUE(decode_independently(raw, "plain.nbt").is_null());  // not gzip
}

// 16781312 is 4096 more than the limit of 16777216 (4096 x 4096), so a single row past a square
// build is enough to fail.
TEST(FormatDispatch, AFilePastTheBlockLimitIsRefused) {
  // 4097 x 4096 stone cells: 16781312 blocks.
  NbtCompound body{
      {"Version", NbtValue(int32_t(3))},
      {"Width", NbtValue(int16_t(4097))},
      {"Height", NbtValue(int16_t(1))},
      {"Length", NbtValue(int16_t(4096))},
      {"Blocks",
       NbtValue(NbtCompound{{"Palette", NbtValue(NbtCompound{{"minecraft:stone", NbtValue(int32_t(0))}})},
                            {"Data", NbtValue(std::vector<int8_t>(4097 * 4096, 0))}})}};
  // The body sits inside a Schematic wrapper and is gzipped, which exercises the wrapped Sponge
  // layout.
  auto bytes = nbt_file(NbtCompound{{"Schematic", NbtValue(body)}}, true);
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>("a.schem"), std::optional<std::string_view>()}) {
    // The limit must hold both when the name picks the reader and when sniffing does.
    auto r = read_bytes(bytes, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "this file has more than 16777216 blocks, which is the limit");
  }
}

// Sponge and Litematica files are written from one root compound: its
// measure is what the file holds before compression and what each reader
// (the whole-document one, and the stream parser) builds from it, to the byte.
TEST(FormatWriters, MeasureIsWhatTheReadersBuild) {
  NbtCompound inner{{"f", NbtValue(2.5f)}, {"d", NbtValue(-1.0)}, {"l", NbtValue(int64_t(7))}};
  // The root mixes awkward values: an embedded NUL and a four-byte character, malformed UTF-8 in a
  // key and a value, empty and nested lists, empty compounds and every array type.
  NbtCompound root{{"Name", NbtValue(std::string("n\xC3\xA9 \xF0\x9F\x98\x80") + '\0')},
                   {"bad \xFF", NbtValue(std::string("\xE2\x82 x"))},
                   {"Data", NbtValue(std::vector<int8_t>(1000, 3))},
                   {"States", NbtValue(std::vector<int64_t>(17, -1))},
                   {"Pos", NbtValue(std::vector<int32_t>{1, 2, 3})},
                   {"List", NbtValue(NbtList{NbtValue(inner), NbtValue(NbtCompound{})})},
                   {"Lists", NbtValue(NbtList{NbtValue(NbtList{NbtValue(int16_t(1))}), NbtValue(NbtList{})})},
                   {"Empty", NbtValue(NbtList{})},
                   {"b", NbtValue(int8_t(1))}};
  const formats_internal::NbtMeasure m = formats_internal::nbt_measure(root);
  auto raw = write_nbt(root, "");
  ASSERT_TRUE(raw.ok()) << raw.error();
  // The three bytes outside the measure are the root's tag and the length of its empty name.
  EXPECT_EQ(raw->size(), m.bytes + 3);
  EXPECT_TRUE(read_nbt(*raw, kNbtMaxSequence, m.built).ok());
  // One byte less than the measured build total must make the whole-document reader fail.
  auto over = read_nbt(*raw, kNbtMaxSequence, m.built - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("builds more than"), std::string::npos);
  // The stream parser first reads the root tag and name, then the compound, which must succeed
  // only when the limit equals the measured total.
  for (uint64_t limit : {m.built, m.built - 1}) {
    Parser p = Parser::over_bytes(*raw);
    p.set_build_limit(limit);
    ASSERT_TRUE(p.u8().ok() && p.string().ok());
    EXPECT_EQ(p.compound().ok(), limit == m.built);
  }
}

// One build is written to the same bytes in every process, in every format:
// nothing of the process (where its memory lies, hash seeds, the engines it
// picks) may reach a file. The other processes are this test run again, each
// a new image with its own address layout, writing their files into the
// folder BRINDLEX_WRITES_TO names. The build is large enough for its
// structure file to stream through the encoder in several pieces.
TEST(FormatWriters, SameBuildSameBytesInEveryProcess) {
  namespace fs = std::filesystem;
  Volume v = sample_build();
  // A 24-cube filled from y = 5 upward: 24 x 19 x 24 = 10944 blocks in four repeating kinds, above
  // the sample's own blocks and entities, which stay below y = 4.
  v.size = Pos{24, 24, 24};
  const char* ids[] = {"minecraft:stone", "minecraft:dirt", "minecraft:oak_planks", "minecraft:glass"};
  for (int32_t x = 0; x < 24; ++x)
    for (int32_t y = 5; y < 24; ++y)
      for (int32_t z = 0; z < 24; ++z)
        v.store.insert(Pos{x, y, z}, PlacedBlock{state(ids[(x * 7 + y * 3 + z) % 4]), {}});
  const SchematicFormat formats[] = {SchematicFormat::Create, SchematicFormat::Sponge,
                                     SchematicFormat::Litematic};
  auto file = [](const fs::path& dir, size_t i) { return dir / std::to_string(i); };
  // Child mode: write each format to a file named by its index in the given folder, then return
  // without comparing.
  if (const char* to = std::getenv("BRINDLEX_WRITES_TO")) {  // one of the other processes
    for (size_t i = 0; i < std::size(formats); ++i) {
      auto bytes = write_as(v, formats[i]);
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      std::ofstream(file(to, i), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    return;
  }
  std::vector<std::vector<uint8_t>> mine;
  for (SchematicFormat f : formats) mine.push_back(write_as(v, f).value());
  // The inflated Create file must exceed one GzipSink piece, so that the determinism check also
  // covers the encoder's streaming path.
  ASSERT_GT(gzip_decompress(mine[0]).value().size(), GzipSink::kPiece);

  const fs::path dir = fs::temp_directory_path() / ("brindlex_writes_" + std::to_string(::getpid()));
  // Linux gives the path of the running binary through this link, and it is re-executed as a
  // child.
  const std::string exe = fs::read_symlink("/proc/self/exe");
  // Four separate child processes, each writing into its own subfolder.
  for (int run = 0; run < 4; ++run) {
    const fs::path to = dir / std::to_string(run);
    fs::create_directories(to);
    std::vector<std::string> env_text{"BRINDLEX_WRITES_TO=" + to.string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The filter makes each child run only this test, which then takes the child branch above.
    std::string filter = "--gtest_filter=FormatWriters.SameBuildSameBytesInEveryProcess";
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Child stdout and stderr go to /dev/null so the child's test output stays out of the parent's
    // log.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that fails to write, or that crashes, fails this run before its files are compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " failed";
    for (size_t i = 0; i < std::size(formats); ++i) {
      std::ifstream in(file(to, i), std::ios::binary);
      const std::vector<uint8_t> theirs{std::istreambuf_iterator<char>(in), {}};
      // Each child's file must match the parent's bytes exactly, for every format.
      EXPECT_TRUE(theirs == mine[i]) << "format " << i << ", run " << run;
    }
  }
  fs::remove_all(dir);
}

TEST(FormatWriters, TotalsPastTheReaderBoundsAreRefused) {
  using formats_internal::NbtMeasure;
  using formats_internal::reader_total_problem;
  // Totals exactly at both bounds, 1073741824 inflated bytes and 3221225472 built bytes, are
  // accepted; one byte past either one is refused, and the message names that bound.
  EXPECT_FALSE(reader_total_problem("Sponge", NbtMeasure{kGzipMaxInflated, kNbtMaxBuildBytes}));
  EXPECT_EQ(reader_total_problem("Sponge", NbtMeasure{kGzipMaxInflated + 1, 0})->display(),
            "this build takes 1073741825 bytes in a Sponge file before compression, but a reader inflates at "
            "most 1073741824");
  EXPECT_EQ(reader_total_problem("Create .nbt", NbtMeasure{0, kNbtMaxBuildBytes + 1})->display(),
            "reading this build back from a Create .nbt file would build an estimated 3221225473 bytes of "
            "values, but a reader builds at most 3221225472");
}

}  // namespace
}  // namespace brindlex
