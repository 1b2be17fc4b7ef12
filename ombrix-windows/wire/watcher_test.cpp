#include "ombrix-windows/wire/watcher.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix_windows::wire::watcher {
namespace {

namespace action = ombrix_platform::win32::notify_action;
using testing::ElementsAre;

// A batch as the platform writes it: each record 4-byte aligned, the last with next entry offset 0.
std::vector<std::uint8_t> batch(std::vector<std::pair<std::uint32_t, std::u16string>> records) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [act, name] = records[i];
    std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
    std::uint32_t size = (12 + length + 3) / 4 * 4;
    std::uint32_t next = i + 1 == records.size() ? 0 : size;
    std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(&out[at], &next, 4);
    std::memcpy(&out[at + 4], &act, 4);
    std::memcpy(&out[at + 8], &length, 4);
    std::memcpy(&out[at + 12], name.data(), length);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<RelPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

TEST(ChangedPaths, NamesEveryRecordButARenamesOldName) {
  auto records = batch({{action::kAdded, u"docs\\new.txt"},
                        {action::kModified, u"docs\\new.txt"},
                        {action::kRenamedOldName, u"old name"},
                        {action::kRenamedNewName, u"new name"},
                        {action::kRemoved, u"gone\\.\\x"},
                        {action::kAdded, u"\u00e9t\u00e9"}});
  EXPECT_THAT(texts(changed_paths(records)),
              ElementsAre("docs/new.txt", "docs/new.txt", "new name", "gone/x", "\u00e9t\u00e9"));
}

TEST(ChangedPaths, PassesOverANameThatIsNotUtf16) {
  std::u16string lone = u"bad";
  lone += char16_t(0xDC00);
  std::u16string pair = u"ok";
  pair += char16_t(0xD83D);
  pair += char16_t(0xDE00);
  auto records = batch({{action::kAdded, u"a"}, {action::kModified, lone}, {action::kAdded, pair}});
  EXPECT_THAT(texts(changed_paths(records)), ElementsAre("a", "ok\U0001F600"));
}

TEST(ChangedPaths, StopsAtARecordThatDoesNotFit) {
  auto records = batch({{action::kAdded, u"first"}, {action::kAdded, u"second"}});
  EXPECT_THAT(texts(changed_paths(std::span(records).first(records.size() - 4))), ElementsAre("first"));
  EXPECT_THAT(texts(changed_paths(std::span(records).first(10))), ElementsAre());
  EXPECT_THAT(texts(changed_paths({})), ElementsAre());

  auto odd = batch({{action::kAdded, u"x"}});
  std::uint32_t length = 3;
  std::memcpy(&odd[8], &length, 4);
  EXPECT_THAT(texts(changed_paths(odd)), ElementsAre());
}

}  // namespace
}  // namespace ombrix_windows::wire::watcher
