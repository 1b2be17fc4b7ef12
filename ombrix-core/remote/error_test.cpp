// The remote error value, its conversion into an I/O error, FileInfo::of and the HTTP date and encoding helpers.
#include "ombrix-core/remote/error.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/remote/file.hpp"
#include "ombrix-core/remote/http.hpp"

namespace ombrix_core::remote {
namespace {

using namespace std::chrono;

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<SystemTime::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(ErrorTest, DisplayDebugAndSource) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
    std::optional<std::string> source;
  } cases[] = {
      {Error::not_authenticated(), "not authenticated", "NotAuthenticated", {}},
      {Error::permission_denied(), "permission denied", "PermissionDenied", {}},
      {Error::not_found(), "not found", "NotFound", {}},
      {Error::precondition_failed(), "precondition failed", "PreconditionFailed", {}},
      {Error::unsupported(), "not supported by this server", "Unsupported", {}},
      {Error::not_quillmere(), "not a Quillmere server", "NotQuillmere", {}},
      {Error::api("status: error"), "api error: status: error", "Api(\"status: error\")", {}},
      {Error::http(HttpError{"error sending request: refused", "Couldn't connect to server", 7}), "error sending request: refused",
       "Http(HttpError { code: 7, text: \"error sending request: refused\" })", "Couldn't connect to server"},
      {Error::http(HttpError{"plain", std::nullopt, 0}), "plain", "Http(HttpError { code: 0, text: \"plain\" })", {}},
      {Error::url(UrlError{"Bad scheme"}), "invalid url: Bad scheme", "Url(\"Bad scheme\")", "Bad scheme"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), c.source) << c.display;
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ErrorTest, ConvertsIntoIoErrorsKeepingKindsOrTheErrorItself) {
  IoError nf = to_io_error(Error::not_found());
  EXPECT_EQ(nf.kind, IoKind::NotFound);
  EXPECT_EQ(nf.text, kind_text(IoKind::NotFound));
  EXPECT_FALSE(nf.inner.has_value());
  EXPECT_EQ(to_io_error(Error::permission_denied()).kind, IoKind::PermissionDenied);

  for (Error e : {Error::api("x"), Error::precondition_failed(), Error::http(HttpError{"timed out", {}, 28}),
                  Error::not_authenticated()}) {
    IoError io = to_io_error(e);
    EXPECT_EQ(io.kind, IoKind::Other);
    EXPECT_EQ(io.text, e.display());
    ASSERT_NE(io.inner_as<Error>(), nullptr);
    EXPECT_EQ(*io.inner_as<Error>(), e);
  }
}

std::vector<std::pair<std::string, std::string>> H(std::initializer_list<std::pair<std::string, std::string>> l) { return l; }

TEST(FileInfoOfTest, ReadsNameSizeTimeAndType) {
  FileInfo f = FileInfo::of("/docs/report.pdf", H({{"Content-Length", "1234"}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  EXPECT_EQ(f.name, "report.pdf");
  EXPECT_EQ(f.size, 1234u);
  EXPECT_EQ(f.mtime, utc(1994, 11, 6, 8, 49, 37));
  EXPECT_FALSE(f.is_dir);
  EXPECT_TRUE(f.can_read && f.can_write && f.can_rename && f.can_move && f.can_delete);

  EXPECT_EQ(FileInfo::of("/a/b//", {}).name, "b");
  EXPECT_EQ(FileInfo::of("/docs/", {}).name, "docs");
  EXPECT_EQ(FileInfo::of("/", {}).name, "");
  EXPECT_EQ(FileInfo::of("", {}).name, "");
  EXPECT_EQ(FileInfo::of("plain", {}).name, "plain");
}

TEST(FileInfoOfTest, ContentTypeMustBeExactlyInodeDirectory) {
  EXPECT_TRUE(FileInfo::of("/d/", H({{"content-type", "inode/directory"}})).is_dir);
  EXPECT_FALSE(FileInfo::of("/d/", H({{"content-type", "inode/directory; charset=utf-8"}})).is_dir);
  EXPECT_FALSE(FileInfo::of("/d/", H({{"content-type", "Inode/Directory"}})).is_dir);
  EXPECT_FALSE(FileInfo::of("/d/", {}).is_dir);
  // Only the first value counts.
  EXPECT_FALSE(FileInfo::of("/d/", H({{"content-type", "text/plain"}, {"content-type", "inode/directory"}})).is_dir);
}

TEST(FileInfoOfTest, ContentLengthIsStrict) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> size;
  } cases[] = {{"+42", 42},      {"42", 42},  {"-0", {}},   {" 42", {}}, {"42 ", {}}, {"4x2", {}}, {"", {}},
               {"+", {}},        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
               {"4\x80" "2", {}}};
  for (const auto& c : cases) EXPECT_EQ(FileInfo::of("/f", H({{"content-length", c.value}})).size, c.size) << c.value;
  // A byte above 0x7E makes the header count as missing.
  EXPECT_FALSE(FileInfo::of("/f", H({{"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT\xff"}})).mtime);
}

TEST(HttpDateTest, ParsesAllThreeFormsAndWritesImfFixdate) {
  auto t = utc(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(http::parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(http::parse_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(http::parse_date("Sun Nov  6 08:49:37 1994"), t);
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(http::parse_date(bad)) << bad;
  }
  EXPECT_EQ(http::format_date(t + milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::format_date(SystemTime{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_FALSE(http::format_date(SystemTime{} - seconds(1)));
}

TEST(HttpHelpersTest, FormEncodingAndStatusTexts) {
  EXPECT_EQ(http::form_encode("/a b/\xC3\xBC.txt"), "%2Fa+b%2F%C3%BC.txt");
  EXPECT_EQ(http::form_encode("*-._~!"), "*-._%7E%21");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(302), "302 Found");
  EXPECT_EQ(http::status_text(413), "413 Content Too Large");
  // Registered codes outside the core HTTP standard have their standard phrases too.
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(507), "507 Insufficient Storage");
  EXPECT_EQ(http::status_text(423), "423 Locked");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_TRUE(http::valid_header_value("a\tb ~"));
  EXPECT_FALSE(http::valid_header_value("a\nb"));
  EXPECT_FALSE(http::valid_header_value("a\rb"));
  EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(http::valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace ombrix_core::remote
