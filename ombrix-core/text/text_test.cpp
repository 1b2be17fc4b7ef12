/*
 * Table-driven tests of the text helpers, where each case carries a label that is streamed into
 * its failure message. They cover UTF-8 validation and decoding, Unicode trimming, ASCII case
 * rules, hex and percent encoding, lossy and strict UTF-16 conversion, and full Unicode
 * lower-casing.
 */
#include "ombrix-core/text/text.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::text {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRefusesEveryIllFormedKind) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool valid;
  };
  // Each invalid case breaks a separate rule of decode_utf8: lead byte range, overlong minimum,
  // surrogate gap, U+10FFFF limit, continuation bits or truncation.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"two, three and four bytes", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong space", "\xC0\xA0", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"truncated", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"F5 lead byte", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8Test, DecodeGivesTheCodeAndLengthOrOneReplacementByte) {
  // Offsets 0, 1, 3 and 6 are the starts of a, ü (two bytes), € (three bytes) and the overlong C0
  // A0.
  std::string_view s = "a\xC3\xBC\xE2\x82\xAC\xC0\xA0";
  Decoded a = decode_utf8(s, 0), u = decode_utf8(s, 1), euro = decode_utf8(s, 3), bad = decode_utf8(s, 6);
  EXPECT_TRUE(a.valid && a.code == U'a' && a.length == 1);
  EXPECT_TRUE(u.valid && u.code == U'\u00FC' && u.length == 2);
  EXPECT_TRUE(euro.valid && euro.code == U'\u20AC' && euro.length == 3);
  // Only C0 is consumed, so a scan would give a second replacement for A0.
  EXPECT_TRUE(!bad.valid && bad.code == 0xFFFD && bad.length == 1);
}

TEST(WhiteSpaceTest, TrimsUnicodeSpaceButNeverInvalidBytes) {
  struct Case {
    std::string_view in, trimmed, word;
  };
  const Case cases[] = {
      {"  x y \t", "x y", ""},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x8A", "x", ""},  // no-break space, ideographic space, hair space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
      {"\xA0x", "\xA0x", "\xA0x"},                                     // a lone continuation byte neither
      {"1.2.3 build", "1.2.3 build", "1.2.3"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    // An empty `word` skips this check; first_word runs on the start-trimmed input so that leading
    // spaces do not make the word empty.
    if (!c.word.empty()) { EXPECT_EQ(first_word(trim_start(c.in)), c.word) << c.in; }
  }
}

TEST(AsciiTest, CaseRulesTouchOnlyAsciiLetters) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("ab", "abc"));
  // C3 9C and C3 BC differ only in a non-ASCII byte, which the ASCII rules leave alone.
  EXPECT_FALSE(iequals("\xC3\x9C", "\xC3\xBC"));  // Ü and ü differ outside ASCII
  EXPECT_EQ(to_lower("HeLLo-\xC3\x9C"), "hello-\xC3\x9C");
  EXPECT_TRUE(istarts_with("HTTPS://x", "https://"));
  EXPECT_FALSE(istarts_with("http", "https"));
}

TEST(EncodingTest, HexIsLowerAndPercentIsUpperCase) {
  // The explicit length keeps the leading NUL byte in the view.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0F\xAB\xFF", 4)), "000fabff");
  EXPECT_EQ(from_hex("000fABff"), std::string("\x00\x0F\xAB\xFF", 4));
  // An odd length is refused before any digit is read.
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
  // Each byte of the UTF-8 ü is escaped on its own, while '~' is unreserved and stays.
  EXPECT_EQ(percent_encode("a b/\xC3\xBC{}~", is_unreserved), "a%20b%2F%C3%BC%7B%7D~");
  EXPECT_EQ(percent_encode("", is_unreserved), "");
}

TEST(EncodingTest, PercentDecodingKeepsEveryPercentThatIsNoEscape) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"My%20Docs", "My Docs"},
      {"%c3%BC", "\xC3\xBC"},        // either case; bytes, not characters
      {"100%", "100%"},              // at the end
      {"%4", "%4"},                  // one character short
      {"%zz%4g", "%zz%4g"},          // not hexadecimal
      {"%%41", "%A"},                // the first '%' stays, the second is an escape
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Utf16Test, LossyReplacesAndStrictRefuses) {
  struct Case {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
    bool valid;
  } cases[] = {
      {"ascii", "a.txt", u"a.txt", true},
      {"two and three bytes", "\xC3\xBC\xE2\x82\xAC", u"\u00FC\u20AC", true},
      {"outside the basic plane", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"empty", "", u"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8) << c.name;
    // For valid input the strict forms give the same text as the lossy ones, in both directions.
    EXPECT_EQ(utf16_from_utf8_strict(c.utf8), std::u16string(c.utf16)) << c.name;
    EXPECT_EQ(utf8_from_utf16_strict(c.utf16), std::string(c.utf8)) << c.name;
  }
  const char16_t lone_high[] = {u'a', 0xD800, u'b'}, lone_low[] = {0xDC00, u'c'};
  // The unpaired high surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, and the following 'b'
  // is kept.
  EXPECT_EQ(utf8_from_utf16({lone_high, 3}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_from_utf16({lone_low, 2}), "\xEF\xBF\xBD" "c");
  EXPECT_EQ(utf8_from_utf16_strict({lone_high, 3}), std::nullopt);
  EXPECT_EQ(utf8_from_utf16_strict({lone_low, 2}), std::nullopt);
  // An invalid sequence is replaced byte by byte, as decode_utf8 reads it.
  EXPECT_EQ(utf16_from_utf8("a\xC0\xA0" "b"), u"a\uFFFD\uFFFDb");
  // The strict form refuses the same input outright instead of replacing.
  EXPECT_EQ(utf16_from_utf8_strict("a\xC0\xA0" "b"), std::nullopt);
  std::string out;
  for (char32_t c : {U'\u00E9', char32_t{0xD800}, char32_t{0x110000}}) append_utf8(out, c);
  // A surrogate and a value above U+10FFFF each become U+FFFD.
  EXPECT_EQ(out, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeLowerTest, LowerCasesEveryScriptFully) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"C:\\USERS\\ANN\\Q", "c:\\users\\ann\\q"},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                    // Ü
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: the final sigma in its own form
      {"\xD0\x96", "\xD0\xB6"},                            // Ж
      {"\xC4\xB0", "i\xCC\x87"},                           // İ: full lower-casing, two characters
      {"\\$RECYCLE.BIN\\", "\\$recycle.bin\\"},
      {"a\xFF", "a\xEF\xBF\xBD"},                          // invalid bytes replaced first
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  // The UTF-16 overload agrees: U+0130 becomes two units and X becomes x.
  EXPECT_EQ(unicode_lower(u"\u0130X"), u"i\u0307x");
}

}  // namespace
}  // namespace ombrix_core::text
