// The event-stream decoder and the WatchMessage reader.
#include "ombrix-core/remote/watch.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote {
namespace {

// Collects, in order, the frames and the error texts produced by one feed.
struct Fed {
  std::vector<WatchFrame> frames;
  std::vector<std::string> errors;
};

// Pushes every byte through the given decoder, so a test can keep feeding a decoder that is
// already spent; a push that gives nothing yet adds nothing, and an error is kept as its Api text.
Fed feed(WatchDecoder& d, std::string_view bytes) {
  Fed out;
  for (char c : bytes) {
    auto r = d.push(static_cast<std::uint8_t>(c));
    if (!r) out.errors.push_back(*r.error().api_text());
    else if (*r) out.frames.push_back(**r);
  }
  return out;
}

// The same with a fresh decoder, for inputs that stand alone.
Fed feed(std::string_view bytes) {
  WatchDecoder d;
  return feed(d, bytes);
}

// Among the cases: only one space after the colon is stripped ("data:  x" keeps " x"); an id
// belongs to its own event, so the frame after "id: 7" has none; the explicit length 15 keeps the
// NUL, so "a\0b" is ignored and the id stays "1"; a blank line with no fields still yields an
// empty frame; a BOM after the first line is not dropped, so that line's field is unknown and its
// event is empty; an unterminated event yields nothing.
TEST(WatchDecoderTest, FramesFieldsAndLineEnds) {
  struct Case {
    std::string input;
    std::vector<WatchFrame> frames;
  } cases[] = {
      {"data: x\n\n", {{"", "x", std::nullopt}}},
      {"data:a\ndata:b\n\n", {{"", "a\nb", std::nullopt}}},
      {"data:\n\n", {{"", "", std::nullopt}}},
      {"data\n\n", {{"", "", std::nullopt}}},
      {"data:  x\n\n", {{"", " x", std::nullopt}}},
      {"data: a\rdata: b\r\ndata: c\n\r\n", {{"", "a\nb\nc", std::nullopt}}},
      {"data: x\r\n\n", {{"", "x", std::nullopt}}},
      {"id: 7\n\ndata: x\n\n", {{"", "", "7"}, {"", "x", std::nullopt}}},
      {"id: 1\nid: 2\nevent: e\nevent: f\n\n", {{"f", "", "2"}}},
      {std::string("id: 1\nid: a\0b\n\n", 15), {{"", "", "1"}}},
      {"data: x\n\n\n", {{"", "x", std::nullopt}, {"", "", std::nullopt}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {{"", "x", std::nullopt}}},
      {"\n\xEF\xBB\xBF" "data: x\n\n", {{"", "", std::nullopt}, {"", "", std::nullopt}}},
      {"retry: 1000\n: keep-alive\ndata: y\n\n", {{"", "y", std::nullopt}}},
      {"data: no end", {}},
  };
  for (const auto& c : cases) {
    Fed f = feed(c.input);
    EXPECT_TRUE(f.errors.empty()) << c.input;
    EXPECT_EQ(f.frames, c.frames) << c.input;
  }
}

// "data: " is 6 bytes and the two LFs are 2, so 65528 x's make exactly 65536 counted bytes.
TEST(WatchDecoderTest, EventSizeLimitSpendsTheDecoder) {
  // Exactly 65536 counted bytes including the blank line's LF passes.
  std::string data_line = "data: " + std::string(65536 - 6 - 2, 'x') + "\n";
  Fed ok = feed(data_line + "\n");
  ASSERT_TRUE(ok.errors.empty());
  ASSERT_EQ(ok.frames.size(), 1u);

  WatchDecoder d;
  // Here "data: " plus 65530 letters already makes 65536, so the line's LF is the 65537th counted
  // byte and fails.
  Fed over = feed(d, "data: " + std::string(65536 - 6 - 1, 'x') + "y\n\n");
  EXPECT_TRUE(over.frames.empty());
  ASSERT_FALSE(over.errors.empty());
  EXPECT_EQ(over.errors.front(), "watch event exceeds 64 KiB");
  // The 9 bytes of this well-formed event each fail.
  Fed after = feed(d, "data: z\n\n");
  EXPECT_EQ(after.errors.size(), 9u);  // every later byte fails the same way

  // Comment lines count towards the limit, so a stream of only comments with no blank line also
  // fails.
  std::string comments;
  while (comments.size() < 70000) comments += ": keep-alive padding\n";
  Fed flooded = feed(comments);
  ASSERT_FALSE(flooded.errors.empty());
  EXPECT_EQ(flooded.errors.front(), "watch event exceeds 64 KiB");
}

// C3 28 is not valid UTF-8; the error comes once, only that line is dropped, and the event goes on
// to its blank line.
TEST(WatchDecoderTest, InvalidUtf8DropsTheLineOnly) {
  WatchDecoder d;
  Fed f = feed(d, "data: a\ndata: \xC3\x28\ndata: b\n\n");
  ASSERT_EQ(f.errors, std::vector<std::string>{"invalid UTF-8 in watch event"});
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].data, "a\nb");
}

// Unknown members, nested ones included, are ignored; the bad inputs are a missing op, a repeated
// path, a non-string op, a numeric target, a non-object, non-JSON and trailing content.
TEST(WatchMessageTest, ReadsRequiredAndOptionalMembers) {
  EXPECT_EQ(parse_watch_message(R"({"kind":"fs","op":"mv","path":"/a","target":"/b"})"),
            (WatchMessage{"fs", "mv", "/a", "/b"}));
  EXPECT_EQ(parse_watch_message(R"({"kind":"fs","op":"rm","path":"/a","extra":{"kind":1}})"),
            (WatchMessage{"fs", "rm", "/a", std::nullopt}));
  EXPECT_EQ(parse_watch_message(R"({"kind":"fs","op":"rm","path":"/a","target":null})"),
            (WatchMessage{"fs", "rm", "/a", std::nullopt}));
  for (const char* bad : {R"({"kind":"fs","path":"/a"})", R"({"kind":"fs","op":"rm","path":"/a","path":"/b"})",
                          R"({"kind":"fs","op":1,"path":"/a"})", R"({"kind":"fs","op":"x","path":"/a","target":3})",
                          R"(["kind"])", "not json", R"({"kind":"fs","op":"rm","path":"/a"} 1)"}) {
    EXPECT_FALSE(parse_watch_message(bad)) << bad;
  }
}

}  // namespace
}  // namespace ombrix_core::remote
