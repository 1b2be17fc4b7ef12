/*
 * Checks the cookie jar against lines as libcurl writes them, a table of requests at time 1000,
 * and clearing one server from a file. Each test builds its input inline, so the cases can be read
 * next to the expected results.
 */
#include "platform/webview/cookie_jar.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::webview::cookie_jar {
namespace {

TEST(CookieJar, ReadsTheLinesLibcurlWrites) {
  // The HttpOnly marker is stripped from the domain and the cookie is still read.
  auto http_only = parse("#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tauth\tabc");
  ASSERT_TRUE(http_only);
  EXPECT_EQ(http_only->domain, "127.0.0.1");
  EXPECT_EQ(http_only->name, "auth");
  EXPECT_EQ(http_only->value, "abc");
  // Expects the trailing carriage return gone, the domain lower-cased, and an '=' inside the value
  // kept.
  auto plain = parse(".Example.org\tTRUE\t/app\tTRUE\t1700000000\tn\tv=w\r");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->domain, ".example.org");
  EXPECT_TRUE(plain->subdomains);
  EXPECT_TRUE(plain->secure);
  EXPECT_EQ(plain->expires, 1700000000);
  EXPECT_EQ(plain->value, "v=w");
  // Bad inputs: the header comment, a blank line, a non-numeric expiry and a line of three fields.
  for (std::string_view bad : {"# Netscape HTTP Cookie File", "", "a\tFALSE\t/\tFALSE\tsoon\tn\tv", "a\tb\tc"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(CookieJar, CarriesWhatABrowserWouldSend) {
  // Every table cookie is named n with value v; only domain, flags, path and expiry vary.
  auto cookie = [](std::string domain, bool subdomains, std::string path, bool secure, std::int64_t expires) {
    return Line{std::move(domain), subdomains, std::move(path), secure, expires, "n", "v"};
  };
  struct Case {
    Line cookie;
    std::string_view address;
    bool carried;
  };
  const Case cases[] = {
      {cookie("127.0.0.1", false, "/", false, 0), "http://127.0.0.1:8080/api/", true},
      {cookie("example.org", false, "/", false, 0), "http://www.example.org/", false},
      {cookie(".example.org", true, "/", false, 0), "http://www.example.org/", true},
      {cookie("example.org", true, "/", false, 0), "http://notexample.org/", false},
      {cookie("example.org", false, "/api", false, 0), "http://example.org/api/session", true},
      {cookie("example.org", false, "/api", false, 0), "http://example.org/apiary", false},
      {cookie("example.org", false, "/api/", false, 0), "http://example.org/api/x", true},
      {cookie("example.org", false, "/", true, 0), "http://example.org/", false},
      {cookie("example.org", false, "/", true, 0), "https://example.org/", true},
      {cookie("example.org", false, "/", false, 999), "http://example.org/", false},
      {cookie("example.org", false, "/", false, 1001), "http://example.org/", true},
      {cookie("example.org", false, "/", false, 0), "ftp://example.org/", false},
      {cookie("example.org", false, "/", false, 0), "not a url", false},
  };
  // All cases run at now 1000, so expiry 999 is past and 1001 still valid.
  for (const auto& c : cases)
    EXPECT_EQ(carries(c.cookie, c.address, 1000), c.carried) << c.cookie.domain << c.cookie.path << " " << c.address;
}

TEST(CookieJar, ClearingAServerKeepsEveryOtherLine) {
  std::string file =
      "# Netscape HTTP Cookie File\n"
      "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tauth\tone\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t1\tauth1\texpired\n"
      "other.org\tFALSE\t/\tFALSE\t0\tauth\tkept\n";
  // At time 1000 only the session cookie "auth" is carried; the one expiring at 1 is skipped.
  EXPECT_EQ(cookies_for(file, "http://127.0.0.1:5/api/", 1000).size(), 1u);
  EXPECT_EQ(without(file, "http://127.0.0.1:5/api/"),
            "# Netscape HTTP Cookie File\nother.org\tFALSE\t/\tFALSE\t0\tauth\tkept\n");
}

}  // namespace
}  // namespace ombrix_platform::webview::cookie_jar
