#include "ombrix-core/config/toml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "testing/scratch_dir.hpp"
#include "testing/toml_check.hpp"

namespace ombrix_core::config {
namespace {

// Values that need care when written: escapes, odd keys, extreme numbers, every date and time form, and
// every shape of table and array the layout distinguishes.
const char* const kAwkwardDocument = R"toml(
plain = "just text"
quotes = 'say "hi" \ back'
controls = "tab\tnl\ncr\rbs\bff\fesc\u001bdel\u007fnul\u0000"
unicode = "snow ☃, emoji 😀, nbsp  "
"" = "empty key"
"key with spaces" = 1
"dotted.key" = 2
"ünïcödé" = 3
"quote\"key" = 4
int_max = 9223372036854775807
int_min = -9223372036854775808
hex = 0xff
tenth = 0.1
whole = 1.0
neg_zero = -0.0
big = 1e300
tiny = 5e-324
million = 1e16
third = 0.3333333333333333
pinf = inf
ninf = -inf
nan = nan
odt = 1979-05-27T07:32:00Z
odt_offset = 1979-05-27T00:32:00.999999-07:30
ldt = 1979-05-27T07:32:00.5
ld = 1979-05-27
lt = 00:32:00.000001
empty_array = []
one = ["only"]
nested = [[1, 2], [], ["a"]]
mixed = [1, "two", 3.0, {x = 1, y = [1, 2]}]
deep_inline = [[{a = {b = 1}}]]
inline = {a = 1, b = {c = "d"}}
dotted.a.b = true

[empty]

[only_subtables.child]
x = 1

[[fruits]]
name = "apple"
[fruits.physical]
color = "red"
[[fruits.varieties]]
name = "red delicious"
[[fruits]]
[[fruits]]
[fruits.only_sub.x]
y = 1

[aot_inline]
points = [{x = 1}, {x = 2}]
)toml";

toml::table parse_ok(std::string_view text) {
  auto doc = parse_document(text);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : toml::table{};
}

// Our own reader and tomllib must both read back exactly the values that were written.
void expect_round_trip(const toml::table& original) {
  auto text = emit_document(original);
  ASSERT_TRUE(text);
  auto again = parse_document(*text);
  ASSERT_TRUE(again) << again.error() << "\n" << *text;

  auto text_again = emit_document(*again);
  ASSERT_TRUE(text_again);
  EXPECT_EQ(*text_again, *text) << "writing is not stable";

  ombrix_testing::ScratchDir dir("toml");
  ombrix_testing::write_file(dir / "doc.toml", *text);
  auto tagged = ombrix_testing::tomllib_read(dir / "doc.toml");
  ASSERT_TRUE(tagged) << "tomllib refused:\n" << *text;
  EXPECT_EQ(ombrix_testing::tomllib_difference(*tagged, original), "") << *text;
  // The comparison itself can fail: one changed value is noticed.
  toml::table changed = original;
  changed.insert_or_assign(changed.begin()->first, "changed");
  EXPECT_NE(ombrix_testing::tomllib_difference(*tagged, changed), "");
}

TEST(TomlWriter, AwkwardValuesRoundTripThroughBothReaders) {
  toml::table doc = parse_ok(kAwkwardDocument);
  ASSERT_FALSE(doc.empty());
  expect_round_trip(doc);
  // toml++'s own equality too (nan aside, which never equals itself).
  doc.erase("nan");
  auto again = parse_document(*emit_document(doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, doc);
}

TEST(TomlWriter, FloatsKeepTheirExactValue) {
  std::mt19937_64 rng(7);
  toml::table doc;
  for (int i = 0; i < 300; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d)) continue;
    doc.insert(std::to_string(i), d);
  }
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::denorm_min(), 123456789012345678.0, 1e-7, 100.0}) {
    doc.insert(fmt::format("k{}", doc.size()), d);
  }
  expect_round_trip(doc);
}

TEST(TomlWriter, Layout) {
  toml::table doc = parse_ok(R"(
z = 1
a = "x"
list = ["one", "two"]
single = [1]
[t]
k = {inner = 1}
)");
  EXPECT_EQ(*emit_document(doc),
            "a = \"x\"\n"
            "list = [\n"
            "    \"one\",\n"
            "    \"two\",\n"
            "]\n"
            "single = [1]\n"
            "z = 1\n"
            "\n"
            "[t.k]\n"
            "inner = 1\n");
}

TEST(TomlWriter, InvalidUtf8CannotBeWritten) {
  toml::table bad_value{{"k", std::string("a\xff")}};
  EXPECT_FALSE(emit_document(bad_value));
  toml::table bad_key{{std::string("\xc3\x28"), 1}};
  EXPECT_FALSE(emit_document(bad_key));
  toml::table nested{{"t", toml::table{{"k", toml::array{std::string("\xed\xa0\x80")}}}}};  // a surrogate
  EXPECT_FALSE(emit_document(nested));
}

// A document whose tables sit in an array is written with them inline, where the parser reads at most 256
// levels: such a document is not written at all rather than into a text its reader refuses.
TEST(TomlWriter, NeverWritesWhatItsReaderRefuses) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  for (std::size_t levels : {100u, 255u, 300u}) {
    SCOPED_TRACE(levels);
    auto doc = parse_document("a = [0, {b" + repeat(".b", levels - 1) + " = 1}]\n");
    ASSERT_TRUE(doc) << doc.error();
    auto written = emit_document(*doc);
    if (levels < 200) { ASSERT_TRUE(written); }
    if (!written) continue;
    auto again = parse_document(*written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *doc);
  }
}

// Inputs built to break the parser or to make it recurse without bound are refused, never a crash.
TEST(ParseDocument, HostileInputIsRefusedWithoutCrashing) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string cases[] = {
      "a" + repeat(".b", 100000) + " = 1",
      "[a" + repeat(".b", 100000) + "]",
      "[[a" + repeat(".\"b\"", 100000) + "]]",
      "a = " + repeat("[", 100000),
      "a = " + repeat("{b=", 100000),
      "a = { " + repeat("b.", 100000) + "c = 1 }",
      "[x" + repeat(".y", 300) + "]\n" + "a" + repeat(".b", 300) + " = 1",
      // A multi-line string may end in four or five quotes: what follows on the line is no string.
      R"(t = { s = """x"""", a)" + repeat(".b", 100000) + " = 1 }",
      R"(t = { s = '''x'''', a)" + repeat(".b", 100000) + " = 1 }",
      R"(t = { s = """x""""", a)" + repeat(".b", 100000) + " = 1 }",
      R"(a = ["""x"""", { b)" + repeat(".b", 100000) + " = 1 }]",
      "a = " + std::string(1 << 20, '"'),  // read once, not once per quote
      "a = \"unterminated",
      "a = \"\"\"never closed",
      "= 1",
      "a = 1\na = 2",
      std::string("a = \"\0\"", 7),
      "[t]\n[t]",
  };
  for (const std::string& text : cases) {
    auto doc = parse_document(text);
    EXPECT_FALSE(doc) << text.substr(0, 60);
    if (!doc) {
      EXPECT_EQ(doc.error().find(text.substr(0, 40)), std::string::npos);
    }
  }
  // Deep but reasonable nesting is still read.
  EXPECT_TRUE(parse_document("[a" + repeat(".b", 100) + "]\nc" + repeat(".d", 100) + " = 1"));
  // Brackets, dots and quotes inside strings and comments do not count as nesting.
  EXPECT_TRUE(parse_document("a = \"" + repeat("[{.", 5000) + "\" # " + repeat("[{.", 5000) + "\n"
                             "b = '''\n" + repeat("[.", 5000) + "\n'''\nc = 1"));
}

// Random damage to a valid document never crashes the reader, and whatever it accepts is written back
// to the same values.
TEST(ParseDocument, DamagedDocumentsNeverCrashAndRoundTrip) {
  const std::string base = kAwkwardDocument;
  const std::string alphabet = "[]{}\"'.=,#\n \\abc01eE+-:TZ";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1 + rng() % 8); break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto doc = parse_document(text);
    if (!doc) continue;
    ++accepted;
    doc->erase("nan");
    auto written = emit_document(*doc);
    if (!written) continue;  // a damaged escape may decode to text that cannot be written
    auto again = parse_document(*written);
    ASSERT_TRUE(again) << again.error() << "\n" << *written;
    EXPECT_EQ(*again, *doc) << *written;
  }
  EXPECT_GT(accepted, 100);
}

// How deeply the parser nested the containers of `node`: each table and array one level, except an array of
// tables, whose tables stand where its key does (as "[[name]]" headers write them).
std::size_t container_depth(const toml::node& node) {
  std::size_t below = 0;
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) below = std::max(below, container_depth(value));
    return 1 + below;
  }
  if (const toml::array* array = node.as_array()) {
    bool tables_only = !array->empty();
    for (const toml::node& element : *array) {
      below = std::max(below, container_depth(element));
      tables_only = tables_only && element.is_table();
    }
    return (tables_only ? 0 : 1) + below;
  }
  return 0;
}

// Random documents built from strings that end in runs of quotes, escapes, and brackets, dots and '#' inside
// strings and comments, around keys, headers, arrays and inline tables: whatever the parser builds from a
// text is never deeper than the depth guard measured for it, and the writer's text never measures deeper
// than what it was read from.
TEST(NestingDepth, NothingHidesFromTheGuard) {
  const std::vector<std::string> strings = {
      R"("""x"""")",   R"('''x'''')",   R"("""x""""")",  R"('''x''''')", R"("""a""b""")",
      R"('''a''b''')", R"("a\"b")",     R"("a\\")",      R"('a\')",      R"("""a\"""b""")",
      R"("[{.=#")",    R"('#]}.')",     "\"\"\"\n[{.\n\"\"\"", "'''\n]}\n'''", R"("")",
      R"('')",         R"('''''')",     R"("""""")",     R"("""""""")",   R"("""a\""")",
  };
  std::mt19937 rng(2024);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto letter = [&]() { return std::string(1, static_cast<char>('a' + pick(26))); };
  auto key = [&]() {
    std::string k;
    for (std::size_t parts = 1 + pick(4), p = 0; p < parts; ++p) {
      if (p > 0) k += pick(3) == 0 ? " . " : ".";
      switch (pick(4)) {
        case 0: k += "\"q." + letter() + "\""; break;
        case 1: k += "'" + letter() + "'"; break;
        default: k += letter();
      }
    }
    return k;
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 0 ? pick(5) : pick(2)) {
      case 0: return strings[pick(strings.size())];
      case 1: return pick(2) ? "1" : strings[pick(strings.size())];
      case 2:
      case 3: {
        std::string out = "[";
        for (std::size_t n = pick(4), e = 0; e < n; ++e) out += (e ? ", " : "") + value(depth - 1);
        return out + (pick(3) == 0 ? "\n]" : "]");
      }
      default: {
        std::string out = "{ ";
        for (std::size_t n = pick(4), e = 0; e < n; ++e) out += (e ? ", " : "") + key() + " = " + value(depth - 1);
        return out + " }";
      }
    }
  };
  int accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    for (std::size_t lines = 1 + pick(5), l = 0; l < lines; ++l) {
      switch (pick(6)) {
        case 0: text += "[" + key() + "]"; break;
        case 1: text += "[[" + key() + "]]"; break;
        case 2: text += "# " + strings[pick(strings.size())] + " [{a.b"; break;
        default: text += key() + " = " + value(3);
      }
      text += pick(4) == 0 ? " # " + strings[pick(strings.size())] + "\n" : "\n";
    }
    auto doc = parse_document(text);
    if (!doc) continue;
    ++accepted;
    const std::size_t measured = nesting_depth(text);
    ASSERT_LE(container_depth(*doc) - 1, measured) << text;
    auto written = emit_document(*doc);
    ASSERT_TRUE(written) << text;
    EXPECT_LE(nesting_depth(*written), measured) << text << "\n---\n" << *written;
  }
  EXPECT_GT(accepted, 600) << "too few documents read to show anything";
}

// A byte-order mark before the first table header hides it from nobody: the parser skips the mark, and so does
// the measure.
TEST(NestingDepth, AByteOrderMarkHidesNothing) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string deep = "[a" + repeat(".a", 299) + "]\nb" + repeat(".b", 299) + " = 1\n";
  EXPECT_EQ(nesting_depth(bom + deep), nesting_depth(deep));
  EXPECT_FALSE(parse_document(bom + deep));
  const std::string fine = "[a.b]\nc = [1, [2]]\n";
  EXPECT_EQ(nesting_depth(bom + fine), 4u);
  auto doc = parse_document(bom + fine);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, *parse_document(fine));
}

// One limit on both sides: a document at the limit, in every form that reaches it, reads and is written back
// into a text that reads; a tree built deeper than the limit is not written at all.
TEST(NestingDepth, WhatTheWriterWritesTheReaderReads) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::size_t m = kMaxNesting;
  const std::string at_limit[] = {
      "a" + repeat(".b", m - 1) + " = 1",
      "[a" + repeat(".b", m - 2) + "]\nc = 1",
      "[[a" + repeat(".b", m - 2) + "]]\nc = [1]",
      "a" + repeat(".b", m - 201) + " = " + repeat("{ c = ", 200) + "{}" + repeat(" }", 200),
      "a" + repeat(".b", m - 201) + " = " + repeat("[", 201) + repeat("]", 201),
      [&] {  // arrays of tables within arrays of tables: the deepest tree that reads, twice the limit
        std::string text;
        for (std::size_t level = 1; level <= m; ++level) text += "[[a" + repeat(".a", level - 1) + "]]\n";
        return text;
      }(),
  };
  for (const std::string& text : at_limit) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(nesting_depth(text), m);
    auto doc = parse_document(text);
    ASSERT_TRUE(doc) << doc.error();
    auto written = emit_document(*doc);
    ASSERT_TRUE(written);
    auto again = parse_document(*written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *doc);

    EXPECT_FALSE(parse_document("x." + text)) << "one level more is refused";
  }

  toml::table deep{{"leaf", 1}};
  for (std::size_t level = 0; level < m + 10; ++level) deep = toml::table{{"t", std::move(deep)}};
  EXPECT_EQ(emit_document(deep), std::nullopt);
  toml::array nested{1};
  for (std::size_t level = 0; level < m + 10; ++level) {
    toml::array outer;
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  EXPECT_EQ(toml_value(nested, false), std::nullopt);
}

}  // namespace
}  // namespace ombrix_core::config
