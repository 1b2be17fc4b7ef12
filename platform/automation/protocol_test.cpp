/*
 * Checks the line protocol against a small shape table of its own. The first test round-trips
 * fields that hold every kind of byte through escape, format and parse, for requests and for
 * answers, and shows optional arguments being left out. The second runs a table of malformed
 * lines, each of which must fail with an error that contains a given phrase. It then probes the
 * length limit at exactly kMaxLine bytes and checks answers whose first field or field count is
 * wrong.
 */
#include "platform/automation/protocol.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::automation::protocol {
namespace {

// A few commands of each shape.
std::optional<Shape> shape_of(std::string_view name) {
  if (name == "ping") return Shape{};
  if (name == "read" || name == "list") return Shape{{Arg::Path}};
  if (name == "write") return Shape{{Arg::Path, Arg::Text}};
  if (name == "rename") return Shape{{Arg::Path, Arg::Path}};
  if (name == "close") return Shape{{Arg::Number}};
  if (name == "search") return Shape{{Arg::Absolute, Arg::Text}};
  // "fault" is the only shape here with an optional argument: its last argument, the absolute
  // path, may be left out, so three or four fields after the name parse.
  if (name == "fault") return Shape{{Arg::Text, Arg::Number, Arg::Text, Arg::Absolute}, 1};
  return std::nullopt;
}

// Binds the test's shape table so each case passes only a line.
std::expected<Request, std::string> parse(std::string_view line) { return parse_request(line, shape_of); }

TEST(Protocol, FieldsCarryAnyBytes) {
  const std::string bytes = std::string("a\tb\nc\rd\\e") + '\0' + "\x01\x7F\xFF\xC3\xA9 ";
  // The expected text shows tab, LF, CR, backslash, NUL and \x01 escaped, while \x7F, the high
  // bytes and the trailing space pass through raw.
  EXPECT_EQ(escape(bytes), "a\\tb\\nc\\rd\\\\e\\x00\\x01\\x7F\xFF\xC3\xA9 ");
  EXPECT_EQ(unescape(escape(bytes)), bytes);
  Request write{"write", {"dir/a b.txt", bytes}};
  std::string line = format_request(write);
  ASSERT_TRUE(line.ends_with('\n'));
  // The LF inside the text field is escaped, so the only raw LF left is the terminator.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // parse_request takes the line without its LF, so the terminator is cut off first.
  EXPECT_EQ(parse(std::string_view(line).substr(0, line.size() - 1)), write);

  Answer answer{true, {"", "x\ty"}};
  line = format_answer(answer);
  // An empty field still takes its place between tabs, so "ok" is followed by two tabs in a row.
  EXPECT_EQ(line, "ok\t\tx\\ty\n");
  EXPECT_EQ(parse_answer(std::string_view(line).substr(0, line.size() - 1)), answer);
  EXPECT_EQ(parse_answer("error\terrno:2\tNo such file"), Answer::error("errno:2", "No such file"));
  EXPECT_EQ(parse("list\t"), (Request{"list", {""}})) << "the root is the empty path";
  EXPECT_EQ(parse("search\t/home/ann/Searches/Q.searchConnector-ms\t  a b "),
            (Request{"search", {"/home/ann/Searches/Q.searchConnector-ms", "  a b "}}));
  EXPECT_EQ(parse("fault\texecute\t1\t0x80070005"), (Request{"fault", {"execute", "1", "0x80070005"}}))
      << "an optional argument left out";
  EXPECT_EQ(parse("fault\texecute\t1\t0x80070005\t/home/ann/Q/a.txt"),
            (Request{"fault", {"execute", "1", "0x80070005", "/home/ann/Q/a.txt"}}));
}

TEST(Protocol, RefusesMalformedRequests) {
  struct Case {
    std::string_view line, reason;
  };
  // The phrases show two counting schemes: an escaping fault names the field counted from 1 with
  // the command's name as field 1 (so "field 2" is the first argument), while a shape fault names
  // the argument counted from 1.
  const Case cases[] = {
      {"", "unknown command"},
      {"PING", "unknown command"},
      {"frobnicate\tx", "unknown command"},
      {"ping\t", "takes 0 argument"},
      {"read", "takes 1 argument"},
      {"rename\ta", "takes 2 argument"},
      {"read\t../etc/passwd", "argument 1 of read is malformed"},
      {"read\ta/../../x", "malformed"},
      {"read\t/etc/passwd", "malformed"},
      {"read\ta//b", "malformed"},
      {"read\ta/./b", "malformed"},
      {"read\ta/", "malformed"},
      {"read\ta\\x00b", "malformed"},
      {"read\ta\rb", "field 2 is malformed"},
      {"read\ta\x01", "field 2 is malformed"},
      {"write\ta\tx\\q", "field 3 is malformed"},
      {"write\ta\tx\\", "field 3 is malformed"},
      {"write\ta\t\\x4", "field 3 is malformed"},
      {"write\ta\t\\xZZ", "field 3 is malformed"},
      {"close\t01", "malformed"},
      {"close\t-1", "malformed"},
      {"close\t1234567890", "malformed"},
      {"close\t", "malformed"},
      {"search\tSearches/q\tx", "malformed"},
      {"search\t/\tx", "malformed"},
      {"fault\texecute\t1", "takes 3 to 4 arguments"},
      {"fault\texecute\t1\t0x1\trelative/path", "argument 4 of fault is malformed"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.line);
    // Escaping the case keeps its raw control bytes readable in the failure message.
    ASSERT_FALSE(r) << escape(c.line);
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << escape(c.line) << ": " << r.error();
  }
  // "write\ta\t" is 8 bytes, so this line is exactly kMaxLine bytes long and must pass; one more
  // byte must be refused.
  std::string longest = "write\ta\t" + std::string(kMaxLine - 8, 'x');
  EXPECT_TRUE(parse(longest));
  EXPECT_FALSE(parse(longest + "x"));
  EXPECT_FALSE(parse_answer("maybe\tx"));
  // An error answer needs both its code and its text; one field is refused.
  EXPECT_FALSE(parse_answer("error\tonly-a-code"));
}

}  // namespace
}  // namespace ombrix_platform::automation::protocol
