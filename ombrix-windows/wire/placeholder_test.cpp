#include "ombrix-windows/wire/placeholder.hpp"

#include <gtest/gtest.h>

namespace ombrix_windows::wire {
namespace {

namespace cf = ombrix_platform::cloud_files;
using namespace std::chrono_literals;

TEST(FileTime, CountsHundredsOfNanosecondsFrom1601AndClampsBefore1970) {
  const SystemTime epoch{};
  EXPECT_EQ(filetime_of(epoch), 0x019DB1DED53E8000);
  EXPECT_EQ(filetime_of(epoch + 1s + 123'456'789ns), kUnixEpochFileTime + 10'000'000 + 1'234'567);
  EXPECT_EQ(filetime_of(epoch + 99ns), kUnixEpochFileTime);
  EXPECT_EQ(filetime_of(epoch - 1ns), kUnixEpochFileTime);
  EXPECT_EQ(filetime_of(epoch - 86400s * 365), kUnixEpochFileTime);
  // 2001-09-09T01:46:40Z.
  EXPECT_EQ(filetime_of(epoch + 1'000'000'000s), kUnixEpochFileTime + 10'000'000'000'000'000);

  // A local file's last-write time means the same instant.
  auto local = std::chrono::file_clock::from_sys(epoch + 1'000'000'000s + 700ns);
  EXPECT_EQ(filetime_of(local), kUnixEpochFileTime + 10'000'000'000'000'000 + 7);
}

TEST(PlaceholderAttributes, DotNamesAreHiddenAndLoseNormal) {
  EXPECT_EQ(placeholder_attributes("a.txt", cf::attribute::kNormal), cf::attribute::kNormal);
  EXPECT_EQ(placeholder_attributes(".profile", cf::attribute::kNormal), cf::attribute::kHidden);
  EXPECT_EQ(placeholder_attributes(".git", cf::attribute::kDirectory), cf::attribute::kDirectory | cf::attribute::kHidden);
  EXPECT_EQ(placeholder_attributes("..x", cf::attribute::kReadOnly | cf::attribute::kNormal),
            cf::attribute::kReadOnly | cf::attribute::kHidden);
}

TEST(PlaceholderState, ReadsThePlatformsBits) {
  namespace st = cf::placeholder_state;
  EXPECT_EQ(PlaceholderState::of(st::kNoStates), PlaceholderState{});
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kInSync), (PlaceholderState{true, true, false}));
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kPartial), (PlaceholderState{true, false, true}));
  EXPECT_EQ(PlaceholderState::of(st::kPlaceholder | st::kInSync | st::kPartiallyOnDisk),
            (PlaceholderState{true, true, true}));
}

}  // namespace
}  // namespace ombrix_windows::wire
