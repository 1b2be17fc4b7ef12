#include "ombrix-windows/wire/viewer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix_windows::wire::viewer {
namespace {

using testing::ElementsAre;
using testing::Pair;

constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";

struct UrlCase {
  const char* name;
  std::u16string_view root;
  std::u16string_view url;
  std::optional<std::string> folder;  // none: not reported
};
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class ShownFolder : public testing::TestWithParam<UrlCase> {};

TEST_P(ShownFolder, MapsFileUrlsUnderTheRoot) {
  auto got = shown_folder(GetParam().root, GetParam().url);
  if (GetParam().folder) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->str(), *GetParam().folder);
  } else {
    EXPECT_FALSE(got.has_value()) << got->str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownFolder,
    testing::Values(
        UrlCase{"Escaped", kRoot, u"file:///C:/Users/ann/Quillmere/My%20Docs", "My Docs"},
        UrlCase{"TheRoot", kRoot, u"file:///C:/Users/ann/Quillmere", ""},
        UrlCase{"DriveInEitherCase", kRoot, u"file:///c:/Users/ann/Quillmere/a/b", "a/b"},
        UrlCase{"Elsewhere", kRoot, u"file:///C:/Users/ann/Documents", std::nullopt},
        UrlCase{"NamesCompareExactly", kRoot, u"file:///C:/Users/Ann/Quillmere", std::nullopt},
        UrlCase{"NetworkShare", kRoot, u"file://server/Users/ann/Quillmere", std::nullopt},
        UrlCase{"SearchResults", kRoot, u"search-ms:query=x&crumb=location:C%3A%5CUsers", std::nullopt},
        UrlCase{"SchemeOnlyInLowerCase", kRoot, u"FILE:///C:/Users/ann/Quillmere", std::nullopt},
        UrlCase{"BadEscapesKept", kRoot, u"file:///C:/Users/ann/Quillmere/100%zz%4", "100%zz%4"},
        UrlCase{"Utf8Escapes", kRoot, u"file:///C:/Users/ann/Quillmere/%C3%a9t%C3%A9", "\u00e9t\u00e9"},
        UrlCase{"InvalidUtf8Replaced", kRoot, u"file:///C:/Users/ann/Quillmere/caf%E9", "caf\uFFFD"},
        UrlCase{"ParentNamed", kRoot, u"file:///C:/Users/ann/Quillmere/../Documents", std::nullopt},
        UrlCase{"ThisMachinesForm", u"\\home\\ann\\Quillmere", u"file:///home/ann/Quillmere/My%20Docs", "My Docs"}),
    testing::PrintToStringParamName());

std::vector<std::pair<std::string, bool>> drain(ombrix_core::runtime::Receiver<std::pair<RelPath, bool>>& rx) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto m = rx.try_recv()) out.emplace_back(m->first.str(), m->second);
  return out;
}

TEST(Report, SaysNewlyShownOnlyForFoldersThePreviousPollLacked) {
  auto [tx, rx] = ombrix_core::runtime::channel<std::pair<RelPath, bool>>();
  std::set<RelPath> previous;
  ASSERT_TRUE(report({RelPath("b"), RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true), Pair("b", true)));
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", false)));
  // A failed poll reports nothing and forgets: what shows next is new again.
  ASSERT_TRUE(report({}, previous, tx));
  ASSERT_TRUE(report({RelPath("a")}, previous, tx));
  EXPECT_THAT(drain(rx), ElementsAre(Pair("a", true)));

  { auto gone = std::move(rx); }
  EXPECT_FALSE(report({RelPath("a")}, previous, tx));
}

}  // namespace
}  // namespace ombrix_windows::wire::viewer
