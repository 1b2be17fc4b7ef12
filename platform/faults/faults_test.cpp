#include "platform/faults/faults.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/automation/automation.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/filter/filter.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/files.hpp"
#include "testing/platform/fake_provider.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::faults {
namespace {

TEST(Faults, NextCallsFailForTheirPathThenTheOperationWorksAgain) {
  testing::TestMachine machine;
  ombrix_testing::ScratchDir dir("ombrix-faults");
  filter::FakeProvider provider(dir.path());
  auto base = win32::platform_path(dir.path());
  clear();
  fail_next("create_placeholders", 2, win32::kAccessDenied, base);
  fail_next("create_placeholders", 1, win32::kFail, u"\\elsewhere");
  auto entries = std::vector<cloud_files::PlaceholderCreateInfo>{filter::FakeProvider::entry("a", 1)};
  EXPECT_EQ(cloud_files::create_placeholders(base, entries, 0, nullptr), win32::kAccessDenied);
  EXPECT_EQ(cloud_files::create_placeholders(base, entries, 0, nullptr), win32::kAccessDenied);
  EXPECT_EQ(cloud_files::create_placeholders(base, entries, 0, nullptr), win32::kOk);
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(check("create_placeholders", u"\\elsewhere"), win32::kFail) << "still armed for its own path";
  EXPECT_EQ(check("create_placeholders", u"\\elsewhere"), std::nullopt);

  fail_next("execute", 1, win32::kRequestCanceled);
  EXPECT_EQ(check("execute"), win32::kRequestCanceled);
  EXPECT_EQ(check("execute"), std::nullopt);
  clear();
}

TEST(Faults, AnActionRunsOnceBeforeTheNextCallForItsPathOnThatCallsThread) {
  clear();
  std::vector<std::thread::id> ran;
  run_before_next("set_in_sync_state", [&] { ran.push_back(std::this_thread::get_id()); }, u"\\a");
  fail_next("set_in_sync_state", 1, win32::kNotInSync, u"\\a");
  EXPECT_EQ(check("set_in_sync_state", u"\\b"), std::nullopt);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(check("set_in_sync_state", u"\\a"), win32::kNotInSync) << "the action comes on top of a failure";
  EXPECT_EQ(ran, std::vector{std::this_thread::get_id()});
  EXPECT_EQ(check("set_in_sync_state", u"\\a"), std::nullopt);
  EXPECT_EQ(ran.size(), 1u);
  clear();
}

TEST(Faults, EveryPlatformCallCanBeMadeToFailForItsPath) {
  namespace cf = cloud_files;
  testing::TestMachine machine;
  ombrix_testing::ScratchDir dir("ombrix-faults");
  filter::FakeProvider provider(dir.path());
  ASSERT_EQ(provider.connect(), win32::kOk);
  auto path = [&](const char* rel) { return win32::platform_path(*rel ? dir / rel : dir.path()); };
  std::vector entries{filter::FakeProvider::entry("a", 1), filter::FakeProvider::entry("plain", 1)};
  ASSERT_EQ(cf::create_placeholders(path(""), entries, 0, nullptr), win32::kOk);
  provider.serve("a", "a");
  clear();
  constexpr win32::Hresult kInjected = static_cast<win32::Hresult>(0x8007001Fu);

  cf::ProtectedHandle oplock = 0;
  ASSERT_EQ(cf::open_file_with_oplock(path("a"), cf::open_flags::kWriteAccess, &oplock), win32::kOk);
  win32::Handle handle = 0, root = 0;
  ASSERT_EQ(win32::create_file(path("a"), win32::access::kDelete, 7, win32::Disposition::OpenExisting, 0, &handle),
            win32::kOk);
  ASSERT_EQ(win32::create_file(path(""), win32::access::kFileListDirectory, 7, win32::Disposition::OpenExisting,
                               win32::file_flag::kBackupSemantics, &root),
            win32::kOk);
  std::int64_t lent = 0;
  ASSERT_EQ(cf::get_win32_handle_from_protected_handle(oplock, &lent), win32::kOk);
  std::vector<std::uint8_t> buffer(65536);
  std::uint32_t bytes = 0;
  cf::ConnectionKey key = 0;
  struct Case {
    const char* operation;
    std::u16string path;
    std::function<win32::Hresult()> call;
  } cases[] = {
      {"connect_sync_root", path(""), [&] { return cf::connect_sync_root(path(""), {}, nullptr, 0, &key); }},
      {"disconnect_sync_root", path(""), [&] { return cf::disconnect_sync_root(provider.key()); }},
      {"unregister_sync_root", path(""), [&] { return cf::unregister_sync_root(path("")); }},
      {"create_placeholders", path(""), [&] { return cf::create_placeholders(path(""), entries, 0, nullptr); }},
      {"open_file_with_oplock", path("a"),
       [&] {
         cf::ProtectedHandle h;
         return cf::open_file_with_oplock(path("a"), 0, &h);
       }},
      {"set_in_sync_state", path("a"),
       [&] { return cf::set_in_sync_state(oplock, cf::InSyncState::InSync, 0, nullptr); }},
      {"set_pin_state", path("a"), [&] { return cf::set_pin_state(oplock, cf::PinState::Pinned, 0); }},
      {"convert_to_placeholder", path("a"), [&] { return cf::convert_to_placeholder(oplock, {}, 0, nullptr); }},
      {"update_placeholder", path("a"), [&] { return cf::update_placeholder(oplock, nullptr, {}, {}, 0, nullptr); }},
      {"hydrate_placeholder", path("a"), [&] { return cf::hydrate_placeholder(oplock, 0, -1, 0); }},
      {"dehydrate_placeholder", path("a"), [&] { return cf::dehydrate_placeholder(oplock, 0, -1, 0); }},
      {"attribute_tag_of", path("a"),
       [&] {
         cf::AttributeTag t;
         return cf::attribute_tag_of(path("a"), &t);
       }},
      {"create_file", path("a"),
       [&] {
         win32::Handle h = 0;
         return win32::create_file(path("a"), 0, 7, win32::Disposition::OpenExisting, 0, &h);
       }},
      {"get_file_information_by_handle", path("a"),
       [&] {
         win32::FileMetadata m;
         return win32::get_file_information_by_handle(lent, &m);
       }},
      {"get_attribute_tag_info", path("a"),
       [&] {
         win32::AttributeTagInfo i;
         return win32::get_attribute_tag_info(handle, &i);
       }},
      {"set_delete_disposition", path("a"), [&] { return win32::set_delete_disposition(handle, false); }},
      {"read_directory_changes", path(""),
       [&] { return win32::read_directory_changes(root, buffer, true, 0x1F, &bytes); }},
      {"get_file_metadata", path("a"),
       [&] {
         win32::FileMetadata m;
         return win32::get_file_metadata(path("a"), &m);
       }},
      {"list_directory", path(""),
       [&] {
         std::vector<win32::FileMetadata> entries;
         return win32::list_directory(path(""), &entries);
       }},
      {"delete_file", path("a"), [&] { return win32::delete_file(path("a")); }},
      {"remove_directory", path("d"), [&] { return win32::remove_directory(path("d")); }},
      {"create_directory", path("d"), [&] { return win32::create_directory(path("d")); }},
      {"move_file", path("a"), [&] { return win32::move_file(path("a"), path("b"), false); }},
      {"close_handle", path("a"), [&] { return win32::close_handle(handle); }},
  };
  for (const auto& c : cases) {
    fail_next(c.operation, 1, kInjected, c.path);
    EXPECT_EQ(c.call(), kInjected) << c.operation;
    EXPECT_EQ(check(c.operation, c.path), std::nullopt) << c.operation << ": armed for one call only";
  }
  cf::close_handle(oplock);
  win32::close_handle(root);

  // An answer fails for the path of the request it answers.
  std::promise<std::vector<win32::Hresult>> results;
  provider.on_fetch = [&](const cf::CallbackInfo& info, const cf::CallbackParameters&) {
    auto first = filter::FakeProvider::transfer(info, 0, "a");
    results.set_value({first, filter::FakeProvider::transfer(info, 0, "a")});
  };
  fail_next("execute", 1, kInjected, path("elsewhere"));
  fail_next("execute", 1, kInjected, path("a"));
  cf::ProtectedHandle h;
  ASSERT_EQ(cf::open_file_with_oplock(path("a"), 0, &h), win32::kOk);
  EXPECT_EQ(cf::hydrate_placeholder(h, 0, -1, 0), win32::kOk);
  cf::close_handle(h);
  EXPECT_EQ(results.get_future().get(), (std::vector<win32::Hresult>{kInjected, win32::kOk}));
  EXPECT_EQ(check("execute", path("elsewhere")), kInjected);
  clear();
}

TEST(Faults, ADelayedAnswerMeetsTheCallbackTimeOut) {
  namespace cf = cloud_files;
  using namespace std::chrono_literals;
  testing::TestMachine machine(testing::TestMachine::Serving::InProcess, 200ms);
  ombrix_testing::ScratchDir dir("ombrix-faults");
  filter::FakeProvider provider(dir.path());
  ASSERT_EQ(provider.connect(), win32::kOk);
  std::vector entries{filter::FakeProvider::entry("slow", 4), filter::FakeProvider::entry("quick", 4)};
  ASSERT_EQ(cf::create_placeholders(win32::platform_path(dir.path()), entries, 0, nullptr), win32::kOk);
  provider.serve("slow", "slow");
  provider.serve("quick", "fast");
  clear();
  std::promise<win32::Hresult> late;
  provider.on_fetch = [&, serve = provider.on_fetch](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    if (provider.relative(info.normalized_path) != "slow") return serve(info, p);
    late.set_value(filter::FakeProvider::transfer(info, 0, "slow"));
  };
  delay_next("execute", 1, 2s, win32::platform_path(dir / "slow"));
  automation::Automation automation(provider.filter());
  EXPECT_EQ(automation.read_file(ombrix_core::RelPath("slow")).error(), ETIMEDOUT) << "the answer came too late";
  EXPECT_EQ(late.get_future().get(), win32::kRequestCanceled);
  EXPECT_EQ(automation.read_file(ombrix_core::RelPath("quick")).value_or(""), "fast") << "other paths are not held";
  clear();
}

}  // namespace
}  // namespace ombrix_platform::faults
