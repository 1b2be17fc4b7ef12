// The HTTP text helpers: dates, form encoding, status texts, the header-value check and the head reader.
#include "ombrix-core/remote/http/text.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

// This test program counts the bytes requested through operator new, to see what reading a head costs.
namespace {
std::atomic<std::size_t> g_allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ombrix_core::remote::http {
namespace {

using namespace std::chrono;

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<SystemTime::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(HttpDateTest, ParsesAllThreeFormsAndWritesImfFixdate) {
  auto t = utc(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parse_date("Sun Nov  6 08:49:37 1994"), t);
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parse_date(bad)) << bad;
  }
  EXPECT_EQ(format_date(t + milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_date(SystemTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_FALSE(format_date(SystemTime{} - seconds(1)));
}

TEST(HttpHelpersTest, FormEncodingAndStatusTexts) {
  EXPECT_EQ(form_encode("/a b/\xC3\xBC.txt"), "%2Fa+b%2F%C3%BC.txt");
  EXPECT_EQ(form_encode("*-._~!"), "*-._%7E%21");
  EXPECT_EQ(form_encode("{\xC3\xBC}"), "%7B%C3%BC%7D");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(413), "413 Content Too Large");
  // Registered codes outside the core HTTP standard have their standard phrases too.
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(507), "507 Insufficient Storage");
  EXPECT_EQ(status_text(423), "423 Locked");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_TRUE(valid_header_value("a\tb ~"));
  EXPECT_FALSE(valid_header_value("a\nb"));
  EXPECT_FALSE(valid_header_value("a\rb"));
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

HeadReader read_head(std::initializer_list<std::string_view> lines) {
  HeadReader r;
  for (auto l : lines) r.line(l);
  return r;
}

TEST(HeadReaderTest, DropsInterimHeadsAndReadsTheFinalOne) {
  HeadReader r = read_head({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                            "Content-Type:  text/plain \t\r\n", "X-Empty:\r\n", "no colon here\r\n"});
  EXPECT_FALSE(r.done());
  r.line("\r\n");
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.status(), 201);
  EXPECT_EQ(r.headers().entries(), (HeaderList{{"Content-Type", "text/plain"}, {"X-Empty", ""}}));
  EXPECT_EQ(*r.headers().first("content-type"), "text/plain");
}

TEST(HeadReaderTest, FoldedLinesStayInsideTheirValueAndMakeItUnreadable) {
  HeadReader r = read_head({"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", " b\r\n", "\tc\r\n", "Last-Modified: x\r\n", "\r\n"});
  ASSERT_TRUE(r.done());
  EXPECT_EQ(*r.headers().first("x-long"), "a\n b\n\tc");
  EXPECT_FALSE(r.headers().readable("x-long"));
  EXPECT_EQ(r.headers().readable("last-modified"), "x");
  // A folded line before any header has nothing to continue.
  EXPECT_TRUE(read_head({"HTTP/1.1 200 OK\r\n", " stray\r\n", "\r\n"}).headers().empty());
}

TEST(HeadReaderTest, TheStatusAndHeadersAreFixedOnceTheHeadIsDone) {
  HeadReader r = read_head({"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"});
  ASSERT_TRUE(r.done());
  // Trailers of a chunked body arrive through the same callback, one of them looking like a status line.
  for (std::string_view trailer : {"HTTP/1.1 500 Internal Server Error\r\n", "Content-Length: 0\r\n", " folded\r\n", "\r\n"}) {
    r.line(trailer);
  }
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.headers().entries(), (HeaderList{{"Content-Length", "5"}}));
}

TEST(HeadReaderTest, ManyFoldedLinesCostTheirOwnLength) {
  constexpr std::size_t kLines = 20'000;
  const std::string piece = " folded-piece\r\n";  // 14 bytes kept per line: its LF and 13 bytes
  HeadReader r;
  r.line("HTTP/1.1 200 OK\r\n");
  r.line("X-Long: start\r\n");
  std::size_t before = g_allocated.load();
  for (std::size_t i = 0; i < kLines; ++i) r.line(piece);
  std::size_t allocated = g_allocated.load() - before;
  r.line("\r\n");
  ASSERT_TRUE(r.done());
  std::size_t kept = r.headers().first("x-long")->size();
  EXPECT_EQ(kept, 5 + kLines * 14);
  // Growing one value in place allocates a small multiple of its final size; rebuilding the map per line
  // allocated about kLines / 2 times it.
  EXPECT_LT(allocated, 8 * kept);
}

TEST(HttpDateTest, DatesTheClockCannotHoldAreNoDates) {
  for (const char* far : {"Sun, 06 Nov 3988 08:49:37 GMT", "Sat, 01 Jan 1000 00:00:00 GMT", "Sun Nov  6 08:49:37 9999",
                          "Fri, 12 Apr 2262 00:00:00 GMT", "Mon, 20 Sep 1677 00:00:00 GMT"}) {
    EXPECT_FALSE(parse_date(far)) << far;
  }
  // The last whole days the clock holds at either end still parse, to the second.
  EXPECT_EQ(parse_date("Sun, 10 Apr 2262 23:59:59 GMT"), utc(2262, 4, 10, 23, 59, 59));
  EXPECT_EQ(parse_date("Wed, 22 Sep 1677 00:00:00 GMT"), utc(1677, 9, 22, 0, 0, 0));
}

}  // namespace
}  // namespace ombrix_core::remote::http
