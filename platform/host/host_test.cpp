#include "platform/host/host.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/filter/filter.hpp"
#include "platform/filter/state.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::host {
namespace {

namespace fs = std::filesystem;
using ombrix_testing::read_file;
using ombrix_testing::write_file;

// Whether a FUSE file system is mounted at `folder`.
bool mounted(const fs::path& folder) {
  struct ::statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type == 0x65735546;  // FUSE_SUPER_MAGIC
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}


TEST(Host, TheCallbackTimeOutOfAServedRootOutlastsTheEnginesDirectoryRename) {
  EXPECT_GT(kCallbackTimeout, std::chrono::seconds(60));
}

TEST(MountedRoot, IsMountedOverItsFolderAndGivenBackWhenUnregistered) {
  OMBRIX_REQUIRE_FUSE();
  testing::TestMachine machine(testing::TestMachine::Serving::Mounted);
  ombrix_testing::ScratchDir dir("ombrix-served");
  fs::path root = dir / "Q";
  fs::create_directories(root / "sub");
  write_file(root / "a.txt", "mine");
  write_file(root / "sub" / "b.txt", "b");
  // The data of an earlier attach has an "a.txt" of its own: neither hides the other.
  fs::path data = machine.home() / "roots" / "Test!one" / "files";
  fs::create_directories(data);
  write_file(data / "a.txt", "earlier");

  sync_root::SyncRootInfo info{.id = u"Test!one", .path = win32::platform_path(root)};
  ASSERT_EQ(sync_root::register_sync_root(info), win32::kOk);
  ASSERT_TRUE(mounted(root));
  EXPECT_EQ(names(root), (std::vector<std::string>{"a (2).txt", "a.txt", "sub"})) << "the folder's own entries show";
  EXPECT_EQ(read_file(root / "a (2).txt"), "mine");
  EXPECT_EQ(read_file(root / "a.txt"), "earlier");
  EXPECT_EQ(read_file(root / "sub" / "b.txt"), "b");
  EXPECT_EQ(read_file(data / "sub" / "b.txt"), "b") << "the data lives in the platform's folder";
  // A placeholder without its data, beside them.
  std::vector entries{filter::FakeProvider::entry("remote.txt", 100)};
  ASSERT_EQ(cloud_files::create_placeholders(info.path, entries, 0, nullptr), win32::kOk);

  ASSERT_EQ(sync_root::unregister_sync_root(info.id), win32::kOk);
  EXPECT_FALSE(mounted(root));
  EXPECT_EQ(names(root), (std::vector<std::string>{"a (2).txt", "a.txt", "sub"}))
      << "the files with their data are back as plain files; the placeholder without its data is gone";
  EXPECT_EQ(read_file(root / "a (2).txt"), "mine");
  EXPECT_LT(::lgetxattr((root / "a.txt").c_str(), filter::kStateAttribute, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(machine.home() / "roots" / "Test!one"));
}

// ombrix-serve-root with `args`, on the machine of `home`, once it serves its roots.
ombrix_testing::Process serving_program(std::vector<std::string> args, const fs::path& home) {
  args.insert(args.begin(), OMBRIX_SERVE_ROOT_COMMAND);
  auto process = ombrix_testing::Process::spawn(
      args, {.capture_stdout = true, .environment = {"OMBRIX_PLATFORM_HOME=" + home.string()}});
  EXPECT_EQ(process.read_line(), "ready");
  return process;
}

// A program killed while it serves its root leaves the mount behind ("transport endpoint is not
// connected"); the next start clears it and serves the root again with everything it held.
TEST(MountedRoot, AKilledProgramsMountIsClearedAtTheNextStart) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::ScratchDir dir("ombrix-killed");
  fs::path home = dir / "home", root = dir / "Q";
  fs::create_directories(root);
  write_file(root / "before.txt", "before");

  // Another home's killed program: its mount is that home's to clear, never this one's (a look at another
  // home's mount whose program still lives but stopped answering would wait as long as it does).
  fs::path other_home = dir / "other-home", other_root = dir / "Other";
  fs::create_directories(other_root);
  auto other = serving_program({"register", other_root.string()}, other_home);
  ::kill(other.pid(), SIGKILL);
  other.wait();

  auto first = serving_program({"register", root.string()}, home);
  ASSERT_TRUE(mounted(root));
  write_file(root / "while.txt", "while");
  ::kill(first.pid(), SIGKILL);
  first.wait();
  struct ::stat st {};
  errno = 0;
  EXPECT_EQ(::stat((root / "before.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTCONN) << "the killed program's mount is left";

  auto second = serving_program({"start"}, home);
  ASSERT_TRUE(mounted(root));
  EXPECT_EQ(read_file(root / "before.txt"), "before");
  EXPECT_EQ(read_file(root / "while.txt"), "while");
  int status = second.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(mounted(root)) << "a program that ends unmounts";
  EXPECT_TRUE(names(root).empty()) << "an empty mount point while nobody serves it";
  struct ::statfs other_fs {};
  errno = 0;
  EXPECT_EQ(::statfs(other_root.c_str(), &other_fs), -1);
  EXPECT_EQ(errno, ENOTCONN) << "another home's mount is left to it";
  auto other_again = serving_program({"start"}, other_home);
  EXPECT_TRUE(mounted(other_root));
  status = other_again.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(mounted(other_root));
}

// A program that gives up on its own clean-up ends with std::quick_exit: its mount is detached at once, also
// while its log is held up for good (the records of that end are dropped rather than waited for).
TEST(MountedRoot, AQuickExitDetachesTheMountWithoutWaitingForTheLog) {
  OMBRIX_REQUIRE_FUSE();
  ombrix_testing::ScratchDir dir("ombrix-quick-exit");
  fs::path home = dir / "home", root = dir / "Q";
  fs::create_directories(root);
  auto program = serving_program({"register", root.string()}, home);
  ASSERT_TRUE(mounted(root));
  ::kill(program.pid(), SIGUSR1);
  auto status = program.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the end waited for the log";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(mounted(root));
}

}  // namespace
}  // namespace ombrix_platform::host
