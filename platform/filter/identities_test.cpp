/*
 * Exercises Identities through its file: identities read back as they were last set, recovery
 * after the last record is cut short, and compaction under heavy set and forget churn. Each test
 * works in a fresh scratch directory and checks results through a second object on the same path.
 */
#include "platform/filter/identities.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/scratch_dir.hpp"

namespace ombrix_platform::filter {
namespace {

// Turns text into the byte vector that get returns, so the two can be compared directly.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Identities, AreReadBackAsTheyWereLastSet) {
  ombrix_testing::ScratchDir dir("ombrix-identities");
  auto file = dir / "identities";
  {
    Identities ids(file);
    ids.set(11, bytes("docs/a.txt"));
    ids.set(12, bytes("docs/b.txt"));
    // The later record overrides the earlier one when the file is read back.
    ids.set(11, bytes("docs/renamed.txt"));
    ids.set(13, bytes(std::string(4096, 'x')));
    ids.forget(12);
    ids.set(14, {});  // nothing to forget
    ids.flush();
    ids.set(15, bytes("unflushed"));  // written when the object goes
  }
  Identities again(file);
  EXPECT_EQ(again.get(11), bytes("docs/renamed.txt"));
  EXPECT_TRUE(again.get(12).empty());
  EXPECT_EQ(again.get(13), bytes(std::string(4096, 'x')));
  EXPECT_EQ(again.get(15), bytes("unflushed"));
  // 11, 13 and 15 remain: 12 was forgotten and 14 was never stored.
  EXPECT_EQ(again.size(), 3u);

  // Without a path nothing is read or written.
  Identities in_memory;
  in_memory.set(1, bytes("one"));
  EXPECT_EQ(in_memory.get(1), bytes("one"));
}

TEST(Identities, ARecordCutShortLosesOnlyItself) {
  ombrix_testing::ScratchDir dir("ombrix-identities");
  auto file = dir / "identities";
  {
    Identities ids(file);
    ids.set(1, bytes("first"));
    ids.set(2, bytes("second"));
  }
  // A crash in the middle of the last write.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 3);
  {
    // Reading stops before the damaged second record and rewrites the file without it.
    Identities ids(file);
    EXPECT_EQ(ids.get(1), bytes("first"));
    EXPECT_TRUE(ids.get(2).empty());
    ids.set(3, bytes("third"));
  }
  Identities again(file);
  EXPECT_EQ(again.get(1), bytes("first"));
  EXPECT_EQ(again.get(3), bytes("third")) << "a record after the cut one is readable";
}

TEST(Identities, TheFileDoesNotGrowWithRecordsThatNoLongerCount) {
  ombrix_testing::ScratchDir dir("ombrix-identities");
  auto file = dir / "identities";
  Identities ids(file);
  ids.set(7, bytes("kept"));
  // A tree placed and vacuumed again and again.
  for (int round = 0; round < 5; ++round) {
    // Each round adds 100,000 records and then forgets them all, against a single lasting
    // identity, so records_ passes 2*1+65536 and flush compacts.
    for (ino_t ino = 100; ino < 100'100; ++ino) ids.set(ino, bytes("some/placeholder/path.txt"));
    for (ino_t ino = 100; ino < 100'100; ++ino) ids.forget(ino);
    ids.flush();
  }
  // 37 is the 12-byte header plus the 25-byte path, so the bound is twice the size of one round's
  // set records; five uncompacted rounds would exceed it many times over.
  EXPECT_LT(std::filesystem::file_size(file), 100'000u * 37 * 2);
  Identities again(file);
  // Only inode 7 survives the churn.
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.get(7), bytes("kept"));
}

}  // namespace
}  // namespace ombrix_platform::filter
