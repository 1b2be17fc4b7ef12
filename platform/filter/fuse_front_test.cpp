#include "platform/filter/fuse_front.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "platform/filter/fake_provider.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::filter {
namespace {

using cf::CallbackType;

std::pair<int, std::string> run(const std::string& command) { return ombrix_testing::run_shell(command); }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A filter mounted over a backing folder in a fresh scratch folder; unmounted whatever the test's outcome.
// Without a usable /dev/fuse the tests fail, unless OMBRIX_SKIP_FUSE_TESTS is set.
class FuseFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(mnt_);
    auto opened = Filter::open(Options{backing_, mnt_, std::chrono::seconds(20)});
    ASSERT_TRUE(opened) << opened.error();
    filter_ = *opened;
    auto front = FuseFront::mount(filter_);
    if (!front) {
      if (std::getenv("OMBRIX_SKIP_FUSE_TESTS")) GTEST_SKIP() << "FUSE cannot mount here: " << front.error();
      FAIL() << "FUSE cannot mount here (set OMBRIX_SKIP_FUSE_TESTS to skip these tests): " << front.error();
    }
    front_ = std::move(*front);
    provider_ = std::make_unique<FakeProvider>(mnt_);
  }
  void TearDown() override {
    provider_.reset();
    front_.reset();
  }

  void place(const std::string& base, std::vector<cf::PlaceholderCreateInfo> entries) {
    ASSERT_EQ(cf::create_placeholders(win32::platform_path(base.empty() ? mnt_ : mnt_ / base), entries, 0, nullptr),
              win32::kOk);
  }

  ombrix_testing::ScratchDir dir_{"ombrix-fuse"};
  std::filesystem::path backing_ = dir_ / "backing";
  std::filesystem::path mnt_ = dir_ / "mnt";
  std::shared_ptr<Filter> filter_;
  std::unique_ptr<FuseFront> front_;
  std::unique_ptr<FakeProvider> provider_;
};

TEST_F(FuseFrontTest, LsPopulatesOnceAndCatHydrates) {
  std::mt19937 gen(7);
  std::string data(5 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  provider_->on_populate = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    std::vector<cf::PlaceholderCreateInfo> entries;
    if (provider_->relative(info.normalized_path).empty())
      entries = {FakeProvider::entry("docs", -1), FakeProvider::entry("big.bin", std::ssize(data))};
    else
      entries = {FakeProvider::entry("note.txt", 6)};
    EXPECT_EQ(cf::create_placeholders(info.normalized_path, entries, 0, nullptr), win32::kOk);
    FakeProvider::transfer_placeholders(info, cf::transfer_placeholders_flags::kDisableOnDemandPopulation, 0);
  };
  provider_->serve("big.bin", data);
  provider_->serve("docs/note.txt", "hello\n");
  ASSERT_EQ(provider_->connect(), win32::kOk);

  for (int i = 0; i < 2; ++i) {
    auto [status, listing] = run("ls " + quoted(mnt_));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing, "big.bin\ndocs\n");
  }
  EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders), 1u);
  struct ::stat st {};
  ASSERT_EQ(::stat((mnt_ / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::ssize(data)) << "listed with its size before any data is there";
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 0u);

  auto [status, text] = run("cat " + quoted(mnt_ / "docs" / "note.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "hello\n");

  auto [big_status, big] = run("cat " + quoted(mnt_ / "big.bin"));
  EXPECT_EQ(big_status, 0);
  EXPECT_TRUE(big == data) << "read " << big.size() << " bytes";
  EXPECT_EQ(provider_->count(CallbackType::FetchData), 2u);

  char state[64] = {};
  ASSERT_GT(::getxattr((mnt_ / "big.bin").c_str(), "user.placeholder", state, sizeof state - 1), 0);
  EXPECT_STREQ(state, "placeholder,in-sync");
}

TEST_F(FuseFrontTest, ReadFailsWithEioWhenTheProviderFails) {
  provider_->on_fetch = [](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    FakeProvider::fail_fetch(info, p.fetch_data.required_file_offset, p.fetch_data.required_length);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("f", 100)});
  int fd = ::open((mnt_ / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[100];
  errno = 0;
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}

TEST_F(FuseFrontTest, DeleteAndRenameAreAskedFirstAndRefusedOnVeto) {
  win32::NtStatus answer = win32::kStatusAccessDenied;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckDelete, answer);
  };
  provider_->on_rename = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckRename, answer);
  };
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("keep.txt", 3), FakeProvider::entry("dir", -1)});
  auto file = mnt_ / "keep.txt";

  auto [rm_status, rm_out] = run("rm -f " + quoted(file) + " 2>/dev/null");
  EXPECT_NE(rm_status, 0);
  EXPECT_TRUE(std::filesystem::exists(backing_ / "keep.txt")) << "a vetoed rm leaves the file";
  errno = 0;
  EXPECT_EQ(::rename(file.c_str(), (mnt_ / "moved.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::rmdir((mnt_ / "dir").c_str()), -1);
  EXPECT_EQ(errno, EACCES);

  answer = 0;
  ASSERT_EQ(::rename(file.c_str(), (mnt_ / "moved.txt").c_str()), 0);
  EXPECT_EQ(filter_->stored_state(RelPath("moved.txt")).value_or(StoredState{}).in_sync, true)
      << "a rename keeps the state";
  ASSERT_EQ(::unlink((mnt_ / "moved.txt").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(backing_ / "moved.txt"));
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 3u);
  EXPECT_EQ(provider_->count(CallbackType::NotifyRename), 2u);
}

TEST_F(FuseFrontTest, PinIsAnAttributeAndWritesClearInSync) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  place("", {FakeProvider::entry("a.txt", 5)});
  provider_->serve("a.txt", "hello");
  auto file = (mnt_ / "a.txt").string();

  ASSERT_EQ(::setxattr(file.c_str(), "user.pin", "pinned", 6, 0), 0);
  char value[32] = {};
  ASSERT_GT(::getxattr(file.c_str(), "user.pin", value, sizeof value - 1), 0);
  EXPECT_STREQ(value, "pinned");
  errno = 0;
  EXPECT_EQ(::setxattr(file.c_str(), "user.pin", "sticky", 6, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::setxattr(file.c_str(), "user.other", "x", 1, 0), -1);

  // "Free up space" on a hydrated file in sync frees its data; the next read brings it back.
  ASSERT_EQ(ombrix_testing::read_file(file), "hello");
  ASSERT_EQ(::setxattr(file.c_str(), "user.pin", "unpinned", 8, 0), 0);
  struct ::stat st {};
  ASSERT_EQ(::stat((backing_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(ombrix_testing::read_file(file), "hello");
  EXPECT_TRUE(filter_->stored_state(RelPath("a.txt"))->in_sync);

  {
    std::FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(" world", f);
    std::fclose(f);
  }
  EXPECT_EQ(ombrix_testing::read_file(file), "hello world");
  EXPECT_FALSE(filter_->stored_state(RelPath("a.txt"))->in_sync);
}

TEST_F(FuseFrontTest, PlainFilesAndFoldersWorkAsOnAnyDisk) {
  place("", {});
  ASSERT_EQ(provider_->connect(), win32::kOk);
  ASSERT_EQ(::mkdir((mnt_ / "new").c_str(), 0755), 0);
  ombrix_testing::write_file(mnt_ / "new" / "x.txt", "data");
  auto [status, out] = run("cp " + quoted(mnt_ / "new" / "x.txt") + " " + quoted(mnt_ / "new" / "y.txt") +
                           " && mv " + quoted(mnt_ / "new" / "y.txt") + " " + quoted(mnt_ / "z.txt") + " && cat " +
                           quoted(mnt_ / "z.txt"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "data");
  EXPECT_EQ(ombrix_testing::read_file(backing_ / "z.txt"), "data");
  ASSERT_EQ(::unlink((mnt_ / "z.txt").c_str()), 0);
  EXPECT_EQ(provider_->count(CallbackType::NotifyDelete), 0u) << "plain files are not the provider's";
  EXPECT_EQ(provider_->count(CallbackType::NotifyRename), 0u);
}

}  // namespace
}  // namespace ombrix_platform::filter
