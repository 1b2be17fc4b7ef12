#include "platform/faults/faults.hpp"

#include <gtest/gtest.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/filter/fake_provider.hpp"
#include "platform/filter/filter.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::faults {
namespace {

TEST(Faults, NextCallsFailForTheirPathThenTheOperationWorksAgain) {
  ombrix_testing::ScratchDir dir("ombrix-faults");
  auto filter = filter::Filter::open(filter::Options{dir.path(), dir.path()}).value();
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

}  // namespace
}  // namespace ombrix_platform::faults
