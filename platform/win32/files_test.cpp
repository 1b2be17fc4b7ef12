#include "platform/win32/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

#include "platform/driver/driver.hpp"
#include "platform/filter/fake_provider.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::win32 {
namespace {

namespace cf = cloud_files;
using filter::FakeProvider;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_ = filter::Filter::open(filter::Options{dir_.path(), dir_.path()}).value();
    provider_ = std::make_unique<FakeProvider>(dir_.path());
    ASSERT_EQ(provider_->connect(), kOk);
    std::vector entries{FakeProvider::entry("d", -1), FakeProvider::entry("a.txt", 3)};
    ASSERT_EQ(cf::create_placeholders(platform_path(dir_.path()), entries, 0, nullptr), kOk);
  }
  std::u16string path(const char* rel) { return platform_path(dir_ / rel); }

  ombrix_testing::ScratchDir dir_{"ombrix-files"};
  std::shared_ptr<filter::Filter> filter_;
  std::unique_ptr<FakeProvider> provider_;
};

TEST_F(FilesTest, OpenFollowsThePlatformsRulesAndReadsThePlaceholderState) {
  constexpr auto kShareAll = share::kRead | share::kWrite | share::kDelete;
  constexpr auto kFlags = file_flag::kBackupSemantics | file_flag::kOpenReparsePoint;
  struct Case {
    const char* rel;
    std::uint32_t flags;
    Hresult expected;
  } cases[] = {
      {"a.txt", kFlags, kOk},
      {"d", kFlags, kOk},
      {"d", file_flag::kOpenReparsePoint, kAccessDenied},
      {"missing", kFlags, kFileNotFound},
      {"missing/x", kFlags, kPathNotFound},
  };
  for (const auto& c : cases) {
    auto h = create_file(path(c.rel), 0, kShareAll, Disposition::OpenExisting, c.flags);
    EXPECT_EQ(h ? kOk : h.error(), c.expected) << c.rel;
    if (h) EXPECT_EQ(close_handle(*h), kOk);
  }
  auto h = create_file(path("a.txt"), 0, kShareAll, Disposition::OpenExisting, kFlags).value();
  AttributeTagInfo info;
  ASSERT_EQ(get_attribute_tag_info(h, &info), kOk);
  namespace ps = cf::placeholder_state;
  EXPECT_EQ(cf::placeholder_state_from_attribute_tag(info.file_attributes, info.reparse_tag),
            ps::kPlaceholder | ps::kInSync | ps::kPartial);
  EXPECT_EQ(set_delete_disposition(h, true), kAccessDenied) << "opened without DELETE access";
  close_handle(h);
  EXPECT_EQ(close_handle(h), kInvalidHandle);
}

TEST_F(FilesTest, DeletionAtCloseAsksTheProvider) {
  win32::NtStatus answer = kStatusAccessDenied;
  provider_->on_delete = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    FakeProvider::ack(info, cf::OperationType::AckDelete, answer);
  };
  for (bool veto : {true, false}) {
    answer = veto ? kStatusAccessDenied : kStatusSuccess;
    auto h = create_file(path("a.txt"), access::kDelete | access::kFileReadAttributes, 0, Disposition::OpenExisting,
                         file_flag::kOpenReparsePoint);
    ASSERT_TRUE(h);
    ASSERT_EQ(set_delete_disposition(*h, true), kOk);
    EXPECT_EQ(close_handle(*h), veto ? kAccessDenied : kOk);
    EXPECT_EQ(std::filesystem::exists(dir_ / "a.txt"), veto);
  }
}

TEST_F(FilesTest, AFileAProgramHoldsOpenCannotBeHadAlone) {
  provider_->serve("a.txt", "abc");
  auto fd = filter_->open_file(ombrix_core::RelPath("a.txt"), O_RDONLY);
  ASSERT_TRUE(fd);
  auto alone = [&] {
    auto h = create_file(path("a.txt"), access::kDelete, 0, Disposition::OpenExisting, file_flag::kOpenReparsePoint);
    if (h) close_handle(*h);
    return h ? kOk : h.error();
  };
  auto exclusive = [&] {
    cf::ProtectedHandle h;
    Hresult hr = cf::open_file_with_oplock(path("a.txt"), cf::open_flags::kExclusive, &h);
    if (succeeded(hr)) cf::close_handle(h);
    return hr;
  };
  EXPECT_EQ(alone(), kSharingViolation);
  EXPECT_EQ(exclusive(), kSharingViolation);
  ASSERT_TRUE(filter_->rename(ombrix_core::RelPath("a.txt"), ombrix_core::RelPath("b.txt"), 0));
  EXPECT_EQ(filter_->open_count(ombrix_core::RelPath("b.txt")), 1) << "the open file moved with its name";
  filter_->close_file(*fd);
  EXPECT_EQ(filter_->open_count(ombrix_core::RelPath("b.txt")), 0);
  ASSERT_TRUE(filter_->rename(ombrix_core::RelPath("b.txt"), ombrix_core::RelPath("a.txt"), 0));
  EXPECT_EQ(alone(), kOk);
  EXPECT_EQ(exclusive(), kOk);
}

TEST_F(FilesTest, DirectoryChangesComeAsPlatformRecords) {
  auto root = create_file(platform_path(dir_.path()), access::kFileListDirectory,
                          share::kRead | share::kWrite | share::kDelete, Disposition::OpenExisting,
                          file_flag::kBackupSemantics).value();
  filter_->changes().read(65536, std::chrono::steady_clock::now());  // the watcher starts here
  driver::Driver driver(filter_);
  ASSERT_TRUE(driver.write_file(ombrix_core::RelPath("d/new.txt"), "x"));
  auto bytes = read_directory_changes(root, 65536).value();
  ASSERT_GE(bytes.size(), 12u);
  std::uint32_t next, action, length;
  std::memcpy(&next, bytes.data(), 4);
  std::memcpy(&action, bytes.data() + 4, 4);
  std::memcpy(&length, bytes.data() + 8, 4);
  std::u16string name(length / 2, u'\0');
  std::memcpy(name.data(), bytes.data() + 12, length);
  EXPECT_EQ(action, notify_action::kAdded);
  EXPECT_EQ(name, u"d\\new.txt");
  EXPECT_EQ(next == 0 ? bytes.size() : next, 12 + ((length + 3) & ~3u));
  EXPECT_EQ(read_directory_changes(*create_file(path("d"), 0, 7, Disposition::OpenExisting, file_flag::kBackupSemantics),
                                   1024)
                .error(),
            kNotUnderSyncRoot);
  close_handle(root);
}

}  // namespace
}  // namespace ombrix_platform::win32
