#include "platform/cloud_files/cloud_files.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <future>

#include "platform/automation/automation.hpp"
#include "platform/filter/filter.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/files.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::cloud_files {
namespace {

using filter::FakeProvider;
using ombrix_core::RelPath;

class CloudFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<FakeProvider>(dir_.path());
    filter_ = provider_->filter();
    ASSERT_TRUE(filter_);
    provider_->serve("a.txt", "abc");
    std::vector entries{FakeProvider::entry("a.txt", 3)};
    ASSERT_EQ(create_placeholders(path(""), entries, 0, nullptr), win32::kOk);
    ombrix_testing::write_file(dir_ / "plain.txt", "p");
  }
  std::u16string path(const std::string& rel) {
    return win32::platform_path(rel.empty() ? dir_.path() : dir_.path() / rel);
  }
  // Opens a.txt with an oplock; the handle, or the failure.
  std::expected<ProtectedHandle, Hresult> protect(std::uint32_t flags, const std::string& rel = "a.txt") {
    ProtectedHandle h = kInvalidHandle;
    Hresult hr = open_file_with_oplock(path(rel), flags, &h);
    if (win32::failed(hr)) return std::unexpected(hr);
    return h;
  }
  // Another open of a.txt, held until the returned closer runs.
  using Closer = std::function<void()>;
  Closer program_reads() {
    auto fd = filter_->open_file(RelPath("a.txt"), O_RDONLY);
    EXPECT_TRUE(fd);
    return [this, fd = fd.value_or(-1)] { filter_->close_file(fd); };
  }
  Closer handle_with(std::uint32_t access) {
    win32::Handle h = 0;
    EXPECT_EQ(win32::create_file(path("a.txt"), access, win32::share::kRead | win32::share::kWrite | win32::share::kDelete,
                                 win32::Disposition::OpenExisting, win32::file_flag::kOpenReparsePoint, &h),
              win32::kOk);
    return [h] { win32::close_handle(h); };
  }
  Closer other_protected(std::uint32_t flags) {
    auto h = protect(flags);
    EXPECT_TRUE(h);
    return [h = h.value_or(kInvalidHandle)] { close_handle(h); };
  }

  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-cloud-files"};
  std::unique_ptr<FakeProvider> provider_;
  std::shared_ptr<filter::Filter> filter_;
};

TEST_F(CloudFilesTest, OnlyARegisteredRootCanBeConnected) {
  // Raw calls, as an adapter that connects before it registers makes them.
  ConnectionKey key = 0;
  CallbackRegistration table[] = {{CallbackType::None, nullptr}};
  auto connect = [&] { return connect_sync_root(path(""), table, nullptr, connect_flags::kRequireFullFilePath, &key); };
  provider_.reset();  // its root is unregistered, and so no longer served
  EXPECT_EQ(connect(), win32::kNotUnderSyncRoot);
  EXPECT_EQ(win32::hresult_hex(win32::kNotUnderSyncRoot), "0x80070186");
  EXPECT_EQ(connect_sync_root(u"", table, nullptr, 0, &key), win32::kNotUnderSyncRoot);
  // A registration of another folder does not count.
  ombrix_testing::ScratchDir elsewhere("ombrix-cloud-files-other");
  sync_root::SyncRootInfo other{.id = u"Other!root", .path = win32::platform_path(elsewhere.path())};
  ASSERT_EQ(sync_root::register_sync_root(other), win32::kOk);
  EXPECT_EQ(connect(), win32::kNotUnderSyncRoot);
  ASSERT_EQ(sync_root::unregister_sync_root(other.id), win32::kOk);

  sync_root::SyncRootInfo ours{.id = u"Ours!root", .path = path("")};
  ASSERT_EQ(sync_root::register_sync_root(ours), win32::kOk);
  ASSERT_EQ(connect(), win32::kOk);
  EXPECT_EQ(connect(), win32::kAlreadyConnected);
  ASSERT_EQ(disconnect_sync_root(key), win32::kOk);
  ASSERT_EQ(unregister_sync_root(path("")), win32::kOk);
  EXPECT_EQ(connect(), win32::kNotUnderSyncRoot) << "unregistered again";
}

TEST_F(CloudFilesTest, AProtectedHandleLendsAFileHandleForItsMetadata) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  auto h = protect(open_flags::kWriteAccess);
  ASSERT_TRUE(h);
  std::int64_t file = 0;
  ASSERT_EQ(get_win32_handle_from_protected_handle(*h, &file), win32::kOk);
  win32::FileMetadata meta;
  ASSERT_EQ(win32::get_file_information_by_handle(file, &meta), win32::kOk);
  EXPECT_EQ(meta.name, u"a.txt");
  EXPECT_EQ(meta.file_size, 3u);
  EXPECT_EQ(meta.usn, filter_->usn(RelPath("a.txt")).value());
  ASSERT_TRUE(filter_->rename(RelPath("a.txt"), RelPath("b.txt"), 0));
  ASSERT_EQ(win32::get_file_information_by_handle(file, &meta), win32::kOk);
  EXPECT_EQ(meta.name, u"b.txt") << "it follows its file, as the protected handle does";
  EXPECT_EQ(win32::close_handle(file), win32::kInvalidHandle) << "it is closed with its protected handle only";
  close_handle(*h);
  EXPECT_EQ(win32::get_file_information_by_handle(file, &meta), win32::kInvalidHandle);
}

TEST_F(CloudFilesTest, AnotherOpenForDataBreaksTheOplock) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  struct Case {
    const char* what;
    std::uint32_t flags;  // of the protected handle
    std::function<Closer()> other;
    bool breaks;
  } cases[] = {
      {"a program reads", open_flags::kWriteAccess, [&] { return program_reads(); }, true},
      {"a program reads past an exclusive handle", open_flags::kExclusive, [&] { return program_reads(); }, true},
      {"a handle reads", open_flags::kWriteAccess, [&] { return handle_with(win32::access::kGenericRead); }, true},
      {"a handle to delete", open_flags::kNone, [&] { return handle_with(win32::access::kDelete); }, true},
      {"another protected handle", open_flags::kWriteAccess, [&] { return other_protected(open_flags::kNone); }, true},
      {"a handle for attributes only", open_flags::kWriteAccess,
       [&] { return handle_with(win32::access::kFileReadAttributes); }, false},
  };
  for (const auto& c : cases) {
    auto h = protect(c.flags);
    ASSERT_TRUE(h) << c.what;
    auto close_other = c.other();
    EXPECT_EQ(set_pin_state(*h, PinState::Unspecified, pin_flags::kNone),
              c.breaks ? win32::kOplockHandleClosed : win32::kOk)
        << c.what;
    close_other();
    EXPECT_EQ(set_pin_state(*h, PinState::Unspecified, pin_flags::kNone),
              c.breaks ? win32::kOplockHandleClosed : win32::kOk)
        << c.what << ": a broken oplock stays broken";
    close_handle(*h);
    EXPECT_EQ(set_pin_state(*h, PinState::Unspecified, pin_flags::kNone), win32::kInvalidHandle) << c.what;
  }
  EXPECT_EQ(win32::hresult_text(win32::kOplockHandleClosed),
            "The handle with which this oplock was associated has been closed. The oplock is now broken. "
            "(0x80070323)");
}

TEST_F(CloudFilesTest, AnExclusiveOpenSharesNothing) {
  struct Case {
    const char* what;
    std::function<Closer()> other;
    Hresult expected;
  } cases[] = {
      {"a program reads", [&] { return program_reads(); }, win32::kSharingViolation},
      {"a handle reads", [&] { return handle_with(win32::access::kGenericRead); }, win32::kSharingViolation},
      {"a handle for attributes only", [&] { return handle_with(win32::access::kFileReadAttributes); }, win32::kOk},
      {"a protected handle (its oplock breaks)", [&] { return other_protected(open_flags::kWriteAccess); }, win32::kOk},
  };
  for (const auto& c : cases) {
    auto close_other = c.other();
    auto h = protect(open_flags::kExclusive);
    EXPECT_EQ(h ? win32::kOk : h.error(), c.expected) << c.what;
    if (h) close_handle(*h);
    close_other();
  }
}

TEST_F(CloudFilesTest, ChangingAPlaceholderNeedsWriteAccess) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  struct Operation {
    const char* name;
    bool needs_write;
    std::function<Hresult(ProtectedHandle)> call;
  } operations[] = {
      {"set_in_sync_state", true, [](auto h) { return set_in_sync_state(h, InSyncState::InSync, 0, nullptr); }},
      {"update_placeholder", true,
       [](auto h) { return update_placeholder(h, nullptr, {}, {}, update_flags::kMarkInSync, nullptr); }},
      {"dehydrate_placeholder", true, [](auto h) { return dehydrate_placeholder(h, 0, -1, 0); }},
      {"hydrate_placeholder", false, [](auto h) { return hydrate_placeholder(h, 0, -1, 0); }},
      {"set_pin_state", false, [](auto h) { return set_pin_state(h, PinState::Unspecified, pin_flags::kNone); }},
  };
  for (std::uint32_t flags : {open_flags::kNone, open_flags::kExclusive, open_flags::kWriteAccess}) {
    for (const auto& op : operations) {
      auto h = protect(flags);
      ASSERT_TRUE(h);
      bool allowed = !op.needs_write || (flags & open_flags::kWriteAccess);
      EXPECT_EQ(op.call(*h), allowed ? win32::kOk : win32::kAccessDenied) << op.name << " with flags " << flags;
      close_handle(*h);
    }
  }
  // Converting a plain file takes the exclusive handle as it is.
  auto h = protect(open_flags::kExclusive, "plain.txt");
  ASSERT_TRUE(h);
  std::uint8_t identity[] = {'p'};
  EXPECT_EQ(convert_to_placeholder(*h, identity, convert_flags::kMarkInSync, nullptr), win32::kOk);
  close_handle(*h);
  auto state = filter_->stored_state(RelPath("plain.txt"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->placeholder && state->in_sync && state->full);
}

TEST_F(CloudFilesTest, AMissingFileAndAMissingFolderFailApart) {
  struct Case {
    const char* rel;
    Hresult expected;
  } cases[] = {
      {"missing", win32::kFileNotFound}, {"missing/x", win32::kPathNotFound}, {"a.txt/x", win32::kPathNotFound}};
  for (const auto& c : cases) {
    auto h = protect(open_flags::kWriteAccess, c.rel);
    EXPECT_EQ(h ? win32::kOk : h.error(), c.expected) << c.rel;
    AttributeTag tag;
    EXPECT_EQ(attribute_tag_of(path(c.rel), &tag), c.expected) << c.rel;
  }
}

TEST_F(CloudFilesTest, OnDemandPopulationFollowsTheFlagsOfEveryCall) {
  ASSERT_EQ(provider_->connect(), win32::kOk);
  ASSERT_TRUE(filter_->list(RelPath("")));  // the root populates first
  auto directory = [&](const std::string& name, std::uint32_t create_flags) {
    std::vector one{FakeProvider::entry(name, -1)};
    one[0].flags |= create_flags;
    ASSERT_EQ(create_placeholders(path(""), one, 0, nullptr), win32::kOk);
  };
  auto update = [&](const std::string& name, std::uint32_t flags) {
    auto h = protect(open_flags::kWriteAccess, name);
    ASSERT_TRUE(h);
    EXPECT_EQ(update_placeholder(*h, nullptr, {}, {}, flags, nullptr), win32::kOk);
    close_handle(*h);
  };
  auto convert = [&](const std::string& name, std::uint32_t flags) {
    std::filesystem::create_directory(dir_ / name);
    auto h = protect(open_flags::kExclusive, name);
    ASSERT_TRUE(h);
    EXPECT_EQ(convert_to_placeholder(*h, {}, convert_flags::kMarkInSync | flags, nullptr), win32::kOk);
    close_handle(*h);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool asks;
  } cases[] = {
      {"created", [&](auto& n) { directory(n, 0); }, true},
      {"created populated", [&](auto& n) { directory(n, placeholder_create_flags::kDisableOnDemandPopulation); },
       false},
      {"marked populated", [&](auto& n) { directory(n, 0), update(n, update_flags::kDisableOnDemandPopulation); },
       false},
      {"marked for population again",
       [&](auto& n) {
         directory(n, placeholder_create_flags::kDisableOnDemandPopulation);
         update(n, update_flags::kEnableOnDemandPopulation);
       },
       true},
      {"converted", [&](auto& n) { convert(n, 0); }, false},
      {"converted on demand", [&](auto& n) { convert(n, convert_flags::kEnableOnDemandPopulation); }, true},
  };
  for (const auto& c : cases) {
    c.make(c.name);
    AttributeTag tag;
    ASSERT_EQ(attribute_tag_of(path(c.name), &tag), win32::kOk);
    EXPECT_EQ(
        (placeholder_state_from_attribute_tag(tag.file_attributes, tag.reparse_tag) & placeholder_state::kPartial) != 0,
        c.asks)
        << c.name << ": a directory still populated on demand is partial";
    auto before = provider_->count(CallbackType::FetchPlaceholders);
    ASSERT_TRUE(filter_->list(RelPath(c.name))) << c.name;
    EXPECT_EQ(provider_->count(CallbackType::FetchPlaceholders) - before, c.asks ? 1u : 0u) << c.name;
  }
}

TEST_F(CloudFilesTest, CallbacksNameTheirFileOnlyWhenTheFullPathWasAsked) {
  std::promise<std::u16string> named;
  provider_->on_fetch = [&](const CallbackInfo& info, const CallbackParameters& p) {
    named.set_value(info.normalized_path);
    FakeProvider::fail_fetch(info, p.fetch_data.required_file_offset, p.fetch_data.required_length);
  };
  ASSERT_EQ(provider_->connect(connect_flags::kNone), win32::kOk);
  EXPECT_FALSE(automation::Automation(filter_).read_file(RelPath("a.txt")));
  EXPECT_EQ(named.get_future().get(), u"");
  provider_->disconnect();

  named = {};
  ASSERT_EQ(provider_->connect(connect_flags::kRequireFullFilePath), win32::kOk);
  EXPECT_FALSE(automation::Automation(filter_).read_file(RelPath("a.txt")));
  EXPECT_EQ(named.get_future().get(), path("a.txt"));
}

TEST_F(CloudFilesTest, PlaceholdersKeepTheAttributesGivenAtCreation) {
  // As a provider creates the entries of names that begin with a dot: hidden, without NORMAL.
  auto dotted = [](std::string name, std::int64_t size, std::uint32_t attributes) {
    auto e = FakeProvider::entry(name, size);
    e.fs_metadata.basic_info.file_attributes = attributes;
    return e;
  };
  std::vector entries{dotted(".profile", 1, attribute::kHidden),
                      dotted(".config", -1, attribute::kDirectory | attribute::kHidden),
                      dotted("shown", 1, attribute::kNormal)};
  ASSERT_EQ(create_placeholders(path(""), entries, 0, nullptr), win32::kOk);
  ombrix_testing::write_file(dir_ / ".made-here", "x");
  struct Case {
    const char* rel;
    bool hidden, directory;
  } cases[] = {
      {".profile", true, false}, {".config", true, true}, {"shown", false, false}, {".made-here", false, false}};
  for (const auto& c : cases) {
    AttributeTag tag;
    ASSERT_EQ(attribute_tag_of(path(c.rel), &tag), win32::kOk) << c.rel;
    EXPECT_EQ((tag.file_attributes & attribute::kHidden) != 0, c.hidden) << c.rel;
    EXPECT_EQ((tag.file_attributes & attribute::kDirectory) != 0, c.directory) << c.rel;
  }

  auto with_identity = [&](std::string name, std::size_t length) {
    std::vector one{FakeProvider::entry(name, 1)};
    one[0].file_identity.assign(length, 'i');
    create_placeholders(path(""), one, 0, nullptr);
    return one[0].result;
  };
  EXPECT_EQ(with_identity("short", 1024), win32::kOk);
  EXPECT_EQ(with_identity("too-long", kMaxFileIdentityLength + 1), win32::kInvalidArg);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "too-long"));
  // The state lives in the file's extended attributes: where they cannot hold it (ext4 keeps about 4 KB
  // per file), the creation fails and leaves nothing that could pass for a local file of zeros.
  if (win32::failed(with_identity("longest", kMaxFileIdentityLength)))
    EXPECT_FALSE(std::filesystem::exists(dir_ / "longest"));
  else
    EXPECT_TRUE(filter_->stored_state(RelPath("longest")));
}

}  // namespace
}  // namespace ombrix_platform::cloud_files
