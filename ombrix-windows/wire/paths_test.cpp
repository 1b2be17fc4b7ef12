#include "ombrix-windows/wire/paths.hpp"

#include <gtest/gtest.h>

namespace ombrix_windows::wire {
namespace {

constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";

TEST(ContextRoot, DropsTheVerbatimPrefixTheDriveAndTrailingSeparators) {
  EXPECT_EQ(context_root(kRoot), "\\Users\\ann\\Quillmere");
  EXPECT_EQ(context_root(u"\\\\?\\C:\\Users\\ann\\Quillmere\\\\"), "\\Users\\ann\\Quillmere");
  EXPECT_EQ(context_root(u"\\home\\ann\\Quillmere"), "\\home\\ann\\Quillmere");
}

struct RelCase {
  const char* name;
  std::u16string_view root;
  std::optional<std::u16string> platform;
  std::optional<std::string> rel;  // none: outside
};
void PrintTo(const RelCase& c, std::ostream* out) { *out << c.name; }

class RelPathOfCallback : public testing::TestWithParam<RelCase> {};

TEST_P(RelPathOfCallback, MapsPathsUnderTheRootAndNothingElse) {
  const RelCase& c = GetParam();
  auto got = rel_path(context_root(c.root), c.platform);
  if (c.rel) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->str(), *c.rel);
  } else {
    EXPECT_FALSE(got.has_value()) << got->str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelPathOfCallback,
    testing::Values(
        RelCase{"CaseOfAsciiLettersIgnored", kRoot, u"\\USERS\\ANN\\QUILLMERE\\Docs\\a.txt", "Docs/a.txt"},
        RelCase{"SiblingWithTheRootAsPrefix", kRoot, u"\\Users\\ann\\QuillmereOld\\a.txt", std::nullopt},
        RelCase{"TheRootItself", kRoot, u"\\Users\\ann\\Quillmere", ""},
        RelCase{"TheRootWithASeparator", kRoot, u"\\Users\\ann\\Quillmere\\", ""},
        RelCase{"EmptyAndDotComponentsDropped", kRoot, u"\\Users\\ann\\Quillmere\\a\\\\b\\.\\c", "a/b/c"},
        RelCase{"DotDotDroppedNotResolved", kRoot, u"\\Users\\ann\\Quillmere\\a\\..\\b", "a/b"},
        RelCase{"WithDriveAndVerbatimPrefix", kRoot, u"\\\\?\\C:\\Users\\ann\\Quillmere\\x", "x"},
        RelCase{"AboveTheRoot", kRoot, u"\\Users\\ann", std::nullopt},
        RelCase{"NoPath", kRoot, std::nullopt, std::nullopt},
        RelCase{"NonAsciiLettersCompareExactly", u"C:\\Users\\\u00c4mma\\Q", u"\\Users\\\u00e4mma\\Q\\x", std::nullopt},
        RelCase{"NonAsciiNamesBelowTheRoot", u"C:\\Users\\\u00c4mma\\Q", u"\\users\\\u00c4mma\\q\\\u00e9t\u00e9",
                "\u00e9t\u00e9"},
        RelCase{"UnpairedSurrogateReplaced", kRoot, std::u16string(u"\\Users\\ann\\Quillmere\\a") + char16_t(0xD800),
                "a\uFFFD"},
        RelCase{"ThisMachinesForm", u"\\home\\ann\\Quillmere", u"\\home\\ann\\Quillmere\\d\\f", "d/f"}),
    testing::PrintToStringParamName());

TEST(AbsOf, JoinsComponentsAndTakesTheLongFormFrom248Bytes) {
  EXPECT_EQ(abs_of(kRoot, RelPath()), kRoot);
  EXPECT_EQ(abs_of(kRoot, RelPath("docs/a.txt")), u"C:\\Users\\ann\\Quillmere\\docs\\a.txt");
  EXPECT_EQ(abs_of(u"C:\\", RelPath("a")), u"C:\\a");

  // kRoot is 22 bytes; a separator and a name of n bytes make 23 + n.
  std::string name247(247 - 23, 'x');
  std::u16string short_form = abs_of(kRoot, RelPath(name247));
  EXPECT_EQ(short_form.size(), 247u);
  EXPECT_FALSE(short_form.starts_with(u"\\\\?\\"));
  std::u16string long_form = abs_of(kRoot, RelPath(name247 + "x"));
  EXPECT_EQ(long_form, u"\\\\?\\" + std::u16string(kRoot) + u"\\" + std::u16string(248 - 23, u'x'));
  // Bytes of UTF-8 count, not UTF-16 units: 112 letters é are 224 bytes, 113 are 226.
  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return RelPath(s);
  };
  EXPECT_FALSE(abs_of(kRoot, accents(112)).starts_with(u"\\\\?\\"));
  EXPECT_TRUE(abs_of(kRoot, accents(113)).starts_with(u"\\\\?\\"));
  EXPECT_EQ(abs_of(u"\\\\?\\C:\\long", RelPath(std::string(300, 'y'))).rfind(u"\\\\?\\", 0), 0u);
  EXPECT_EQ(abs_of(u"\\\\?\\C:\\long", RelPath(std::string(300, 'y'))).find(u"\\\\?\\", 1), std::u16string::npos);
}

TEST(Absolute, KeepsAbsoluteFormsJoinsRelativeOnesAndRefusesEmpty) {
  EXPECT_EQ(absolute(u"C:\\Users\\ann", u"D:\\w").value(), u"C:\\Users\\ann");
  EXPECT_EQ(absolute(u"\\home\\ann", u"\\w").value(), u"\\home\\ann");
  EXPECT_EQ(absolute(u"\\\\?\\C:\\x", u"\\w").value(), u"\\\\?\\C:\\x");
  EXPECT_EQ(absolute(u"Quillmere", u"C:\\Users\\ann").value(), u"C:\\Users\\ann\\Quillmere");
  EXPECT_EQ(absolute(u"Quillmere", u"\\").value(), u"\\Quillmere");
  auto empty = absolute(u"", u"\\w");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "cannot make an empty path absolute");
}

struct BelowCase {
  const char* name;
  std::u16string_view path;
  std::optional<std::string> rel;
};
void PrintTo(const BelowCase& c, std::ostream* out) { *out << c.name; }

class Below : public testing::TestWithParam<BelowCase> {};

TEST_P(Below, ComparesComponentByComponent) {
  auto got = below(kRoot, GetParam().path);
  if (GetParam().rel) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->str(), *GetParam().rel);
  } else {
    EXPECT_FALSE(got.has_value()) << got->str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Below,
    testing::Values(BelowCase{"Child", u"C:\\Users\\ann\\Quillmere\\My Docs", "My Docs"},
                    BelowCase{"DriveLetterInEitherCase", u"c:\\Users\\ann\\Quillmere\\a\\b", "a/b"},
                    BelowCase{"TheRootItself", u"C:\\Users\\ann\\Quillmere\\", ""},
                    BelowCase{"NamesCompareExactly", u"C:\\users\\ann\\Quillmere\\a", std::nullopt},
                    BelowCase{"AnotherDrive", u"D:\\Users\\ann\\Quillmere", std::nullopt},
                    BelowCase{"SiblingWithTheRootAsPrefix", u"C:\\Users\\ann\\QuillmereOld", std::nullopt},
                    BelowCase{"Elsewhere", u"C:\\Users\\bob", std::nullopt},
                    BelowCase{"NoDrive", u"\\Users\\ann\\Quillmere", std::nullopt},
                    BelowCase{"DotDotBelowTheRoot", u"C:\\Users\\ann\\Quillmere\\..\\bob", std::nullopt},
                    BelowCase{"VerbatimAndDoubledSeparators", u"\\\\?\\C:\\Users\\\\ann\\Quillmere\\.\\x", "x"}),
                    testing::PrintToStringParamName());

TEST(DebugText, QuotesAndEscapesOrSaysNone) {
  EXPECT_EQ(debug_text(std::nullopt), "None");
  EXPECT_EQ(debug_text(u"\\Users\\a\"b"), "Some(\"\\\\Users\\\\a\\\"b\")");
  EXPECT_EQ(debug_text(u"a\nb"), "Some(\"a\\u{a}b\")");
}

}  // namespace
}  // namespace ombrix_windows::wire
