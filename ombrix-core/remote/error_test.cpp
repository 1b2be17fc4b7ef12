// The remote error value and its conversion into an I/O error.
#include "ombrix-core/remote/error.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote {
namespace {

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

}  // namespace
}  // namespace ombrix_core::remote
