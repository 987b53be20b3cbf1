/*
 * Tests ZipArchive over archives built in memory with ZipBuilder. They cover directory detection,
 * sizes reported as declared rather than as stored, lookup by index and by name, and streaming
 * reads. They also check the errors from opening junk bytes or a missing file.
 */
#include "platform/zip.h"

#include <gtest/gtest.h>

#include "zip_builder.h"

namespace brindlex {
namespace {

using testing::ZipBuilder;

TEST(ZipArchive, ListsEntriesAsDeclared) {
  ZipBuilder zip;
  // The second entry is a plain stored empty file whose name ends in a backslash, yet the archive
  // reports it as a directory too.
  zip.add_directory("assets/")
      .add("assets\\", "", {false, {}, {}})
      .add("a.txt", "hello", {true, 3, {}})
      .add("a.txt", "again");
  std::vector<uint8_t> bytes = zip.byte_vector();
  auto archive = ZipArchive::open_memory(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  ASSERT_EQ(archive->entry_count(), 4u);
  EXPECT_TRUE(archive->entry(0)->is_directory);
  EXPECT_TRUE(archive->entry(1)->is_directory);
  EXPECT_FALSE(archive->entry(2)->is_directory);
  EXPECT_EQ(archive->entry(2)->declared_size, 3u);  // what the directory claims, not the truth
  EXPECT_FALSE(archive->entry(4).ok());
  EXPECT_EQ(archive->find("a.txt"), 2u);  // the first of two equal names
  EXPECT_EQ(archive->find("b.txt"), std::nullopt);
  EXPECT_EQ(archive->name_at(3), "a.txt");
  EXPECT_EQ(archive->name_at(9), std::nullopt);

  // Reads hand out what inflates, however the pieces are sized.
  auto entry = archive->open(2);
  ASSERT_TRUE(entry.ok());
  std::string got;
  // A two-byte buffer makes the reader hand out the five inflated bytes over several calls, ending
  // with a read of zero.
  uint8_t piece[2];
  for (;;) {
    auto n = entry->read(piece, sizeof piece);
    ASSERT_TRUE(n.ok()) << n.error();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(piece), *n);
  }
  // All five bytes come out, although entry 2 declares only three.
  EXPECT_EQ(got, "hello");
}

TEST(ZipArchive, OpenFailuresSayWhy) {
  std::vector<uint8_t> junk{'n', 'o', 'p', 'e'};
  EXPECT_FALSE(ZipArchive::open_memory(junk).ok());
  auto missing = ZipArchive::open_file("/nonexistent/dir/x.jar");
  ASSERT_FALSE(missing.ok());
  // A failed open of a path is flagged as a file error, and its text carries the system's reason.
  EXPECT_TRUE(missing.error().file_error);
  EXPECT_EQ(missing.error().text, "cannot open /nonexistent/dir/x.jar: No such file or directory");
}

}  // namespace
}  // namespace brindlex
