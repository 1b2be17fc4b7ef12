#include "ombrix-windows/wire/shell.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ombrix_windows::wire::shell {
namespace {

constexpr std::string_view kSid = "S-1-5-21-1-2-3-1001";

struct IdCase {
  const char* name;
  std::string_view provider, account, lowered_root;
  std::string_view id;
};
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class SyncRootId : public testing::TestWithParam<IdCase> {};

TEST_P(SyncRootId, NamesProviderUserAccountAndFolder) {
  const IdCase& c = GetParam();
  EXPECT_EQ(id_of(c.provider, kSid, c.account, c.lowered_root), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRootId,
    testing::Values(
        IdCase{"BangsBecomeUnderscores", "My!Drive", "srv!01", "abc", "My_Drive!S-1-5-21-1-2-3-1001!srv_01.0541574b"},
        IdCase{"HashKeepsLeadingZeros", "Quillmere", "files.example.com", "c:\\users\\ann\\q77800",
               "Quillmere!S-1-5-21-1-2-3-1001!files.example.com.008662d6"},
        IdCase{"PasswordLeftOut", "Quillmere", "ann:s3cret@files.example.com:8443", "abc",
               "Quillmere!S-1-5-21-1-2-3-1001!ann@files.example.com:8443.0541574b"},
        IdCase{"UserKept", "Quillmere", "ann@sftp.example.com", "abc",
               "Quillmere!S-1-5-21-1-2-3-1001!ann@sftp.example.com.0541574b"},
        IdCase{"EmptyAccount", "Quillmere", "", "abc", "Quillmere!S-1-5-21-1-2-3-1001!.0541574b"}),
    testing::PrintToStringParamName());

TEST(WithoutPassword, DropsOnlyWhatFollowsTheUsersColon) {
  EXPECT_EQ(without_password("host:8443"), "host:8443");
  EXPECT_EQ(without_password("ann@host"), "ann@host");
  EXPECT_EQ(without_password("ann:pw@host"), "ann@host");
  EXPECT_EQ(without_password(":pw@host"), "@host");
  // The host follows the last '@': a password holding '@' or ':' is gone whole.
  EXPECT_EQ(without_password("ann:p@ss:w@host:22"), "ann@host:22");
}

TEST(DefaultIcon, ComesFromSystemRootOrCWindows) {
  const char* saved = std::getenv("SystemRoot");
  std::string keep = saved ? saved : "";
  ::setenv("SystemRoot", "D:\\Win", 1);
  EXPECT_EQ(default_icon(), "D:\\Win\\system32\\imageres.dll,-3");
  ::setenv("SystemRoot", "\xff", 1);
  EXPECT_EQ(default_icon(), "C:\\Windows\\system32\\imageres.dll,-3");
  ::unsetenv("SystemRoot");
  EXPECT_EQ(default_icon(), "C:\\Windows\\system32\\imageres.dll,-3");
  if (saved) ::setenv("SystemRoot", keep.c_str(), 1);
}

}  // namespace
}  // namespace ombrix_windows::wire::shell
