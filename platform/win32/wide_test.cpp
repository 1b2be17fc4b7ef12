/*
 * Checks the UTF-16 and UTF-8 conversions, how they replace bad input, and the path forms built on
 * them.
 */
#include "platform/win32/wide.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::win32 {
namespace {

TEST(Wide, RoundTripAndReplacement) {
  // Covers two-byte and four-byte UTF-8 sequences in one round trip.
  EXPECT_EQ(narrow(widen("Grüße 😀 a")), "Grüße 😀 a");
  EXPECT_EQ(widen("😀"), (std::u16string{0xD83D, 0xDE00}));
  // Unpaired surrogates and invalid UTF-8 become U+FFFD, one per bad unit or byte.
  EXPECT_EQ(narrow(std::u16string{u'a', 0xD800, u'b', 0xDC00}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // 0xFF starts no sequence, and the final 0xC3 lacks the continuation byte it needs.
  EXPECT_EQ(widen("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  // The lead byte passes the byte checks, but the decoded value 0x2F is below 0x80; after that, AF
  // alone is a stray continuation byte.
  EXPECT_EQ(widen("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong '/'
}

TEST(Wide, PlatformPathForms) {
  EXPECT_EQ(platform_path("/home/ann/Quillmere/"), u"\\home\\ann\\Quillmere");
  EXPECT_EQ(platform_path("/"), u"\\");
  struct Case {
    std::u16string_view in;
    const char* out;
  } cases[] = {
      {u"\\home\\ann\\Q\\a.txt", "/home/ann/Q/a.txt"},
      {u"\\\\?\\C:\\home\\ann\\Q", "/home/ann/Q"},
      {u"C:\\x\\.\\y\\", "/x/y/"},
      {u"/home/ann", "/home/ann"},
      {u"home\\ann", "/home/ann"},
  };
  // Runs the same cases as the path test, but through this file's own narrow.
  for (const auto& c : cases) EXPECT_EQ(local_path(c.in).string(), c.out) << narrow(c.in);
}

}  // namespace
}  // namespace ombrix_platform::win32
