// URL parts as parsed, and the canonical encoding the client writes.
#include "ombrix-core/remote/url.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote::url {
namespace {

TEST(UrlTest, PartsAsParsed) {
  auto u = Url::parse("https://someone:secret@files.example.com:8443/a b/?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), "https://files.example.com:8443");
  EXPECT_EQ(u->user(), "someone");
  EXPECT_EQ(u->path(), "/a%20b/");
  EXPECT_EQ(u->query(), "q=1");
  auto bare = Url::parse("sftp://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->origin(), "sftp://h");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_FALSE(Url::parse("files.example.com"));
  EXPECT_TRUE(Url::parse("sftp://").error().no_host);
}

TEST(UrlTest, WritesUpperCaseHexAndEncodesBraces) {
  struct Case {
    std::string in, canonical, segment;
  } cases[] = {
      {"\xC3\xBC", "%C3%BC", "%C3%BC"},
      {"%c3%bc", "%C3%BC", "%25c3%25bc"},
      {"{x}", "%7Bx%7D", "%7Bx%7D"},
      {"a/b?c=d&e", "a/b?c=d&e", "a%2Fb%3Fc=d&e"},
      {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
      {"100%", "100%25", "100%25"},
      {"%zz %4", "%25zz%20%254", "%25zz%20%254"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.in), c.canonical) << c.in;
    EXPECT_EQ(encode_segment(c.in), c.segment) << c.in;
  }
}

}  // namespace
}  // namespace ombrix_core::remote::url
