// The login page address and the token made of session cookies.
#include "ombrix-core/remote/quillmere/signin.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote::quillmere {
namespace {

// The server text is only prefixed, never normalised; only the part after next= goes through the
// parser.
TEST(SignInTest, LoginUrlKeepsTheServerTextAndAddsThePath) {
  EXPECT_EQ(login_url("https://files.example.com"), "https://files.example.com/login?next=/api/session/token");
  EXPECT_EQ(login_url("https://files.example.com/sub"), "https://files.example.com/sub/login?next=/sub/api/session/token");
  // With no scheme, this is not an absolute URL, so next= keeps the literal path.
  EXPECT_EQ(login_url("files.example.com"), "files.example.com/login?next=/api/session/token");
  // The non-ASCII byte pair and the braces stay raw in the leading server text but come back
  // percent-encoded after next=.
  EXPECT_EQ(login_url("https://h/\xC3\xBC{x}"), "https://h/\xC3\xBC{x}/login?next=/%C3%BC%7Bx%7D/api/session/token");
}

TEST(SignInTest, AssemblesTokenFromNumberedCookies) {
  using C = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    C cookies;
    std::string token;
  } cases[] = {
      {{{"auth2", "c"}, {"auth", "a"}, {"auth1", "b"}}, "abc"},
      {{{"auth10", "y"}, {"auth9", "x"}}, "xy"},
      {{{"session", "s"}, {"Auth", "t"}}, ""},
      {{{"auth01", "p"}, {"auth1", "q"}}, "pq"},
      {{{"auth1", "q"}, {"auth01", "p"}}, "qp"},
      {{{"auth+7", "z"}, {"auth07", "w"}}, "zw"},
      {{{"auth4294967295", "z"}}, "z"},
      {{{"auth4294967296", "z"}}, ""},
      {{{"auth-1", "a"}, {"auth+", "b"}, {"auth1a", "c"}, {"auth 1", "d"}}, ""},
      {{{"auth", "a"}, {"auth0", "b"}}, "ab"},
      {{}, ""},
  };
  // Each case runs on its own. The "auth01"/"auth1" pair, given in both orders, shows that equal
  // numbers keep their input order.
  for (const auto& c : cases) EXPECT_EQ(assemble_token(c.cookies), c.token);
}

}  // namespace
}  // namespace ombrix_core::remote::quillmere
