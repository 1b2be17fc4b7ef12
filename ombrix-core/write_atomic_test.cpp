#include "ombrix-core/write_atomic.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_core {
namespace {

namespace fs = std::filesystem;

using ombrix_testing::read_file;
using ombrix_testing::write_file;

class WriteAtomic : public ::testing::Test {
 protected:
  ombrix_testing::ScratchDir scratch_{"write_atomic"};
  fs::path dir_ = scratch_.path();
};

TEST_F(WriteAtomic, ReplacesContentAndLeavesNoTemporary) {
  fs::path target = dir_ / "ombrix.toml";
  ASSERT_TRUE(write_atomic(target, std::string_view("first")));
  EXPECT_EQ(read_file(target), "first");

  // A temporary left by an earlier failure is truncated and reused.
  write_file(dir_ / "ombrix.toml.tmp", std::string(10000, 'x'));
  std::string bytes("second\0with nul", 15);
  ASSERT_TRUE(write_atomic(target, bytes));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_FALSE(fs::exists(dir_ / "ombrix.toml.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WriteAtomic, NewFileIsPrivateToItsOwner) {
  fs::path target = dir_ / "secret";
  ASSERT_TRUE(write_atomic(target, std::string_view("token")));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriteAtomic, MissingFolderFailsAtCreateAndLeavesNothing) {
  auto r = write_atomic(dir_ / "absent" / "ombrix.toml", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WriteAtomic, FailedRenameKeepsCompleteTemporaryAndTarget) {
  // A non-empty directory cannot be replaced by a file.
  fs::path target = dir_ / "target";
  fs::create_directory(target);
  write_file(target / "inside", "old");
  std::string bytes(100000, 'q');

  auto r = write_atomic(target, bytes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_code, 0);
  EXPECT_EQ(read_file(dir_ / "target.tmp"), bytes);
  EXPECT_EQ(read_file(target / "inside"), "old");
}

TEST_F(WriteAtomic, FullDiskKeepsOldFileAndReportsTheError) {
  // The temporary name points at /dev/full, where every write fails with "no space left on device".
  fs::path target = dir_ / "ombrix.toml";
  write_file(target, "old content");
  std::error_code ec;
  fs::create_symlink("/dev/full", dir_ / "ombrix.toml.tmp", ec);
  if (ec || !fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to stand in for a full disk";

  auto r = write_atomic(target, std::string(5000, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::StorageFull);
  EXPECT_EQ(read_file(target), "old content");
}

}  // namespace
}  // namespace ombrix_core
