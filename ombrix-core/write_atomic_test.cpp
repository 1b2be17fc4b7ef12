#include "ombrix-core/write_atomic.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/resource.h>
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

  // A temporary left by an earlier failure is replaced.
  write_file(dir_ / "ombrix.toml.tmp", std::string(10000, 'x'));
  std::string bytes("second\0with nul", 15);
  ASSERT_TRUE(write_atomic(target, bytes));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_FALSE(fs::exists(dir_ / "ombrix.toml.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(WriteAtomic, NewFileIsPrivateToItsOwner) {
  fs::path target = dir_ / "secret";
  ASSERT_TRUE(write_atomic(target, std::string_view("token")));
  EXPECT_EQ(mode_of(target), 0600u);

  // A temporary left behind with a wider mode, or a umask that takes the owner's bits, changes nothing.
  write_file(dir_ / "secret.tmp", "stale");
  ASSERT_EQ(::chmod((dir_ / "secret.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_atomic(target, std::string_view("token 2")));
  EXPECT_EQ(mode_of(target), 0600u);

  mode_t old_umask = ::umask(0277);
  auto r = write_atomic(target, std::string_view("token 3"));
  ::umask(old_umask);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "token 3");
}

// A link placed at the temporary name is removed, never followed: neither what it points to nor the target
// ends up as anything but what it should be.
TEST_F(WriteAtomic, LinkAtTheTemporaryNameIsNeverFollowed) {
  fs::path target = dir_ / "ombrix.toml";
  fs::path elsewhere = dir_ / "elsewhere";
  write_file(elsewhere, "someone else's file");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  for (const fs::path& pointee : {elsewhere, dir_ / "missing", fs::path("/dev/full")}) {
    SCOPED_TRACE(pointee);
    fs::remove(dir_ / "ombrix.toml.tmp");
    fs::create_symlink(pointee, dir_ / "ombrix.toml.tmp");
    ASSERT_TRUE(write_atomic(target, std::string_view("token")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "token");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(elsewhere), "someone else's file");
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }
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

TEST_F(WriteAtomic, FailedWriteKeepsOldFileAndReportsTheError) {
  // Files of this process may grow to 1000 bytes only, so the write fails part-way, as on a full disk.
  fs::path target = dir_ / "ombrix.toml";
  write_file(target, "old content");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_atomic(target, std::string(5000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EFBIG);
  EXPECT_EQ(read_file(target), "old content");
}

}  // namespace
}  // namespace ombrix_core
