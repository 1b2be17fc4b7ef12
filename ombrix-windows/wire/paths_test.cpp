/*
 * Checks the wire layer's path mappings against fixed inputs, for paths from callbacks,
 * change-record batches, Explorer locations and search hits, and for the local paths built from a
 * `RelPath`. Most groups are tables of named cases fed through one parameterized test. In these
 * tables an expected value of none means the mapping must give nothing. The `batch` helper writes
 * change records byte for byte in the platform's layout, so `changed_paths` also meets truncated
 * and malformed batches. Each case's name becomes its test name, so a failure names the input that
 * broke.
 */
#include "ombrix-windows/wire/paths.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/files.hpp"

namespace ombrix_windows::wire {
namespace {

// The Windows-form root used by most cases: 22 ASCII characters, so 22 UTF-8 bytes, which the
// AbsOf test counts from.
constexpr std::u16string_view kRoot = u"C:\\Users\\ann\\Quillmere";

TEST(ContextRoot, DropsTheVerbatimPrefixTheDriveAndTrailingSeparators) {
  EXPECT_EQ(context_root(kRoot), "\\Users\\ann\\Quillmere");
  // The verbatim prefix, the drive and both trailing separators drop away, leaving the same text
  // as the plain form.
  EXPECT_EQ(context_root(u"\\\\?\\C:\\Users\\ann\\Quillmere\\\\"), "\\Users\\ann\\Quillmere");
  // A root without a drive letter, as on this machine, comes back unchanged.
  EXPECT_EQ(context_root(u"\\home\\ann\\Quillmere"), "\\home\\ann\\Quillmere");
}

// One rel_path case: the root as an absolute platform path, the path a callback carries (none for
// a callback without one), and the expected `RelPath` text.
struct RelCase {
  const char* name;
  std::u16string_view root;
  std::optional<std::u16string> platform;
  std::optional<std::string> rel;  // none: outside
};
// PrintToStringParamName builds each instantiated test's name from this text, so the case names in
// the tables must be letters and digits only.
void PrintTo(const RelCase& c, std::ostream* out) { *out << c.name; }

class RelPathOfCallback : public testing::TestWithParam<RelCase> {};

TEST_P(RelPathOfCallback, MapsPathsUnderTheRootAndNothingElse) {
  const RelCase& c = GetParam();
  // The root goes through context_root first, as a callback context keeps it, so each case checks
  // the two functions together.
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
  // 224 'x' after the 23 bytes of root and separator make 247 bytes, one short of kLongPathBytes,
  // so the short form is kept.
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
  // é is one UTF-16 unit but two UTF-8 bytes: 23 + 224 = 247 stays short, and 23 + 226 = 249 is at
  // or above 248.
  EXPECT_FALSE(abs_of(kRoot, accents(112)).starts_with(u"\\\\?\\"));
  EXPECT_TRUE(abs_of(kRoot, accents(113)).starts_with(u"\\\\?\\"));
  EXPECT_EQ(abs_of(u"\\\\?\\C:\\long", RelPath(std::string(300, 'y'))).rfind(u"\\\\?\\", 0), 0u);
  // No second prefix is added further on, although the 300-byte name puts the path well past the
  // threshold.
  EXPECT_EQ(abs_of(u"\\\\?\\C:\\long", RelPath(std::string(300, 'y'))).find(u"\\\\?\\", 1), std::u16string::npos);
}

TEST(Absolute, KeepsAbsoluteFormsJoinsRelativeOnesAndRefusesEmpty) {
  EXPECT_EQ(absolute(u"C:\\Users\\ann", u"D:\\w").value(), u"C:\\Users\\ann");
  // A leading separator counts as absolute, so the working folder \w is not used.
  EXPECT_EQ(absolute(u"\\home\\ann", u"\\w").value(), u"\\home\\ann");
  EXPECT_EQ(absolute(u"\\\\?\\C:\\x", u"\\w").value(), u"\\\\?\\C:\\x");
  // A relative path is joined below the working folder with one separator.
  EXPECT_EQ(absolute(u"Quillmere", u"C:\\Users\\ann").value(), u"C:\\Users\\ann\\Quillmere");
  // A working folder that is a lone separator gives \Quillmere, not a doubled separator.
  EXPECT_EQ(absolute(u"Quillmere", u"\\").value(), u"\\Quillmere");
  auto empty = absolute(u"", u"\\w");
  ASSERT_FALSE(empty.has_value());
  // The error text is compared exactly, since callers may show it.
  EXPECT_EQ(empty.error().text, "cannot make an empty path absolute");
}

// One below case; the root is always kRoot, and an expected none means the path is not under it.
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
  // An absent path is written as the bare word None.
  EXPECT_EQ(debug_text(std::nullopt), "None");
  // The backslashes are doubled and the quote is escaped inside Some("…").
  EXPECT_EQ(debug_text(u"\\Users\\a\"b"), "Some(\"\\\\Users\\\\a\\\"b\")");
  EXPECT_EQ(debug_text(u"a\nb"), "Some(\"a\\u{a}b\")");
}

namespace action = ombrix_platform::win32::notify_action;
using testing::ElementsAre;

// A batch as the platform writes it: each record 4-byte aligned, the last with next entry offset 0.
std::vector<std::uint8_t> batch(std::vector<std::pair<std::uint32_t, std::u16string>> records) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [act, name] = records[i];
    std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
    // A record is the 12-byte header plus the name, rounded up to a multiple of 4. For example "x"
    // gives 12 + 2 = 14, which rounds up to 16.
    std::uint32_t size = (12 + length + 3) / 4 * 4;
    // Only the last record has next offset 0, which ends the walk; every other record points just
    // past its own padded size.
    std::uint32_t next = i + 1 == records.size() ? 0 : size;
    std::size_t at = out.size();
    out.resize(at + size);
    // The three 32-bit fields are copied in the machine's byte order, as changed_paths reads them.
    std::memcpy(&out[at], &next, 4);
    std::memcpy(&out[at + 4], &act, 4);
    std::memcpy(&out[at + 8], &length, 4);
    std::memcpy(&out[at + 12], name.data(), length);
  }
  return out;
}

// Turns the result into strings, so ElementsAre can compare texts.
std::vector<std::string> texts(const std::vector<RelPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

TEST(ChangedPaths, NamesEveryRecordButARenamesOldName) {
  // The records cover added, modified, both halves of a rename, removed, and a non-ASCII name;
  // "gone\.\x" comes back as gone/x because RelPath drops the "." component.
  auto records = batch({{action::kAdded, u"docs\\new.txt"},
                        {action::kModified, u"docs\\new.txt"},
                        {action::kRenamedOldName, u"old name"},
                        {action::kRenamedNewName, u"new name"},
                        {action::kRemoved, u"gone\\.\\x"},
                        {action::kAdded, u"\u00e9t\u00e9"}});
  // The duplicate docs/new.txt is kept and the old name of the rename is missing, matching record
  // order.
  EXPECT_THAT(texts(changed_paths(records)),
              ElementsAre("docs/new.txt", "docs/new.txt", "new name", "gone/x", "\u00e9t\u00e9"));
}

TEST(ChangedPaths, PassesOverANameThatIsNotUtf16) {
  std::u16string lone = u"bad";
  // A lone low surrogate makes the name invalid UTF-16, so that record is skipped and the walk
  // goes on to the next one.
  lone += char16_t(0xDC00);
  std::u16string pair = u"ok";
  // A high and low surrogate in order form one valid character, so this name is kept and converted
  // to UTF-8.
  pair += char16_t(0xD83D);
  pair += char16_t(0xDE00);
  auto records = batch({{action::kAdded, u"a"}, {action::kModified, lone}, {action::kAdded, pair}});
  EXPECT_THAT(texts(changed_paths(records)), ElementsAre("a", "ok\U0001F600"));
}

TEST(ChangedPaths, StopsAtARecordThatDoesNotFit) {
  auto records = batch({{action::kAdded, u"first"}, {action::kAdded, u"second"}});
  // "first" takes 12 + 10 bytes padded to 24 and "second" takes 12 + 12 = 24. Cutting 4 bytes
  // leaves the second record's name past the end of the batch, so only the first is returned.
  EXPECT_THAT(texts(changed_paths(std::span(records).first(records.size() - 4))), ElementsAre("first"));
  // 10 bytes cannot even hold the first record's 12-byte header.
  EXPECT_THAT(texts(changed_paths(std::span(records).first(10))), ElementsAre());
  EXPECT_THAT(texts(changed_paths({})), ElementsAre());

  auto odd = batch({{action::kAdded, u"x"}});
  std::uint32_t length = 3;
  // A name length of 3 bytes is not a whole number of UTF-16 units; the record yields no path.
  std::memcpy(&odd[8], &length, 4);
  EXPECT_THAT(texts(changed_paths(odd)), ElementsAre());
}

// One location_folder case: the root, the window's location URL, and the expected folder (none
// when nothing is reported).
struct UrlCase {
  const char* name;
  std::u16string_view root;
  std::u16string_view url;
  std::optional<std::string> folder;  // none: not reported
};
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

class LocationFolder : public testing::TestWithParam<UrlCase> {};

TEST_P(LocationFolder, MapsFileUrlsUnderTheRoot) {
  auto got = location_folder(GetParam().root, GetParam().url);
  if (GetParam().folder) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->str(), *GetParam().folder);
  } else {
    EXPECT_FALSE(got.has_value()) << got->str();
  }
}

// A host between // and the path (NetworkShare) is not a local folder. The scheme must be
// lowercase "file:". %zz and a trailing %4 lack two hex digits and stay literal. Hex digits may be
// in either case, so %C3%a9 gives é. A lone %E9 is invalid UTF-8 and becomes U+FFFD. A ".."
// component rejects the location.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocationFolder,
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

// One hit_path case: the server path and the expected local path, none when the hit is passed
// over.
struct HitCase {
  const char* name;
  std::string_view server_path;
  std::optional<std::u16string_view> path;  // none: passed over
};
void PrintTo(const HitCase& c, std::ostream* out) { *out << c.name; }

class HitPath : public testing::TestWithParam<HitCase> {};

TEST_P(HitPath, IsBelowTheRootOrPassedOver) {
  auto got = hit_path(kRoot, GetParam().server_path);
  if (GetParam().path) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *GetParam().path);
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

// Leading, trailing and doubled '/' vanish, and "/" is the root itself. ".." is refused wherever
// it stands, not resolved. A '\' or ':' inside a name is refused. 0x7F counts as a control
// character. The byte 0xFF is invalid UTF-8. EF BF BE encodes U+FFFE, which XML cannot carry.
INSTANTIATE_TEST_SUITE_P(
    Cases, HitPath,
    testing::Values(HitCase{"File", "/docs/a.txt", u"C:\\Users\\ann\\Quillmere\\docs\\a.txt"},
                    HitCase{"OuterSlashesDropped", "//docs/sub//", u"C:\\Users\\ann\\Quillmere\\docs\\sub"},
                    HitCase{"NamesWithQuotesAndSpaces", "/say \"hi\".txt", u"C:\\Users\\ann\\Quillmere\\say \"hi\".txt"},
                    HitCase{"TheRoot", "/", kRoot},
                    HitCase{"ParentReference", "/../../Windows/win.ini", std::nullopt},
                    HitCase{"ParentReferenceInside", "/docs/../../x", std::nullopt},
                    HitCase{"Backslash", "/docs/..\\..\\x", std::nullopt},
                    HitCase{"DriveColon", "/C:/Windows", std::nullopt},
                    HitCase{"StreamColon", "/a.txt:secret", std::nullopt},
                    HitCase{"ControlCharacter", "/a\x01.txt", std::nullopt},
                    HitCase{"Delete", "/a\x7F.txt", std::nullopt},
                    HitCase{"NotUtf8", "/a\xFF.txt", std::nullopt},
                    HitCase{"NonCharacterXmlRefuses", "/a\xEF\xBF\xBE.txt", std::nullopt}),
    testing::PrintToStringParamName());

}  // namespace
}  // namespace ombrix_windows::wire
