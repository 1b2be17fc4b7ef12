// A sign-out's work on the sync-root folder, through the platform's file calls: the wipe (folders with their
// contents, links as single entries, the first failure ending it) and what is kept aside before it. The
// disconnects themselves run in the program's process tests (program_test.cpp).

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix-windows/disconnect.hpp"
#include "platform/faults/faults.hpp"
#include "platform/win32/path.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

void spit(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SignOutFolder : public testing::Test {
 protected:
  void TearDown() override { ombrix_platform::faults::clear(); }
  ombrix_testing::ScratchDir dir_{"ombrix-wipe"};
  fs::path root_ = dir_ / "Quillmere", outside_ = dir_ / "outside";
};

TEST_F(SignOutFolder, TheWipeDeletesFoldersWithTheirContentsAndLinksWithoutFollowingThem) {
  spit(root_ / "a.txt", "a");
  spit(root_ / "docs/deep/b.txt", "b");
  spit(outside_ / "precious.txt", "not ours");
  fs::create_directory_symlink(outside_, root_ / "link-out");
  fs::create_symlink(outside_ / "precious.txt", root_ / "file-link");

  ASSERT_TRUE(wipe(root_));
  EXPECT_THAT(names_in(root_), IsEmpty());
  EXPECT_TRUE(fs::is_directory(root_)) << "the folder itself stays";
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"precious.txt"}) << "nothing behind a link is touched";
}

TEST_F(SignOutFolder, TheWipeStopsAtTheFirstEntryThatCannotBeDeleted) {
  spit(root_ / "a.txt", "a");
  spit(root_ / "b.txt", "b");
  spit(root_ / "c.txt", "c");
  // A program holds b.txt open without sharing delete.
  ombrix_platform::faults::fail_next("delete_file", 1, ombrix_platform::win32::kSharingViolation,
                                     ombrix_platform::win32::platform_path(root_ / "b.txt"));
  auto wiped = wipe(root_);
  ASSERT_FALSE(wiped);
  EXPECT_THAT(wiped.error().text, HasSubstr("used by another process"));
  EXPECT_THAT(names_in(root_), testing::Contains("b.txt"));
  EXPECT_THAT(names_in(root_), testing::Contains("c.txt")) << "the entries after the failure stay";
}

TEST_F(SignOutFolder, WorkNotOnTheServerIsMovedAsideWithItsFoldersAndTheRestLeft) {
  // Outside a sync root nothing is a placeholder: every entry is the user's own.
  spit(root_ / "new.txt", "mine");
  spit(root_ / "docs/draft.md", "draft");
  fs::create_symlink("new.txt", root_ / "shortcut");
  fs::path kept_folder = unsynced_folder(dir_ / "data", std::chrono::system_clock::now());
  EXPECT_THAT(kept_folder.filename().string(), testing::StartsWith("data unsynced "));

  Kept kept = keep_unsynced(root_, kept_folder);
  EXPECT_FALSE(kept.failure) << *kept.failure;
  EXPECT_EQ(kept.moved, 3u);
  EXPECT_THAT(names_in(root_), IsEmpty());
  EXPECT_EQ(fs::read_symlink(kept_folder / "shortcut"), "new.txt") << "a link is kept as a link";
  std::ifstream draft(kept_folder / "docs/draft.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(draft), {}), "draft");
  EXPECT_EQ(fs::status(kept_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The name is taken now: the next sign-out in the same second gets its own.
  fs::path next = unsynced_folder(dir_ / "data", std::chrono::system_clock::now());
  EXPECT_NE(next, kept_folder);
}

TEST_F(SignOutFolder, AnEntryThatCannotBeMovedAsideIsReportedAndNothingIsLost) {
  spit(root_ / "new.txt", "mine");
  ombrix_platform::faults::fail_next("move_file", 1, ombrix_platform::win32::kSharingViolation,
                                     ombrix_platform::win32::platform_path(root_ / "new.txt"));
  Kept kept = keep_unsynced(root_, unsynced_folder(dir_ / "data", std::chrono::system_clock::now()));
  ASSERT_TRUE(kept.failure);
  EXPECT_THAT(*kept.failure, HasSubstr("new.txt"));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"new.txt"});
}

}  // namespace
}  // namespace ombrix_windows
