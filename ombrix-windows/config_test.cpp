/*
 * Checks AppConfig's reading. parse runs on a table of TOML texts, each compared with a whole
 * AppConfig or with an exact error text. load runs on files in a scratch folder for the missing,
 * unreadable and valid cases. Expected configs are the defaults with the named fields changed, so
 * a changed default shows in every case that relies on it.
 */
#include "ombrix-windows/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_windows::config {
namespace {

using ombrix_testing::ScratchDir;

// A default AppConfig with `change` applied, so a case states only what differs from the defaults.
AppConfig with(auto change) {
  AppConfig config;
  change(config);
  return config;
}

struct Case {
  std::string_view name;
  std::string_view text;
  std::expected<AppConfig, std::string> result;  // the error: exactly this text
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AppConfigParse : public testing::TestWithParam<Case> {};

// A success must equal the whole expected AppConfig, so keys absent from the text must keep their
// defaults; an error must match its text exactly, position included.
TEST_P(AppConfigParse, ReadsTheWindowsAndFeaturesTablesStrictly) {
  const Case& c = GetParam();
  auto result = AppConfig::parse(c.text);
  if (c.result) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *c.result);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.result.error());
  }
}

// An expected failure with exactly this text.
std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigParse,
    testing::Values(
        Case{"EmptyFile", "", AppConfig{}},
        Case{"OnlyAutostart", "[windows]\nautostart = true\n", with([](AppConfig& c) { c.windows.autostart = true; })},
        Case{"EveryKey",
             "[windows]\nprovider_name = \"Work\"\nallow_pinning = false\nrefresh_secs = 60\n"
             "icon = \"C:\\\\icons\\\\q.ico,0\"\nautostart = true\n\n[features]\nserver_locked = true\n"
             "remote_search = true\n",
             AppConfig{{"Work", false, 60, "C:\\icons\\q.ico,0", true}, {true, true}}},
        Case{"ZeroSecondsAndEmptyNameAreTakenAsTheyAre", "[windows]\nrefresh_secs = 0\nprovider_name = \"\"\n",
             with([](AppConfig& c) {
               c.windows.refresh_secs = 0;
               c.windows.provider_name = "";
             })},
        Case{"OtherTablesAndKeysAreNotLookedAt",
             "version = 3\n[session]\nurl = 1\n[sync]\nledger_wal = \"no\"\nbeta = true\n[other]\nx = 1\n",
             AppConfig{}},
        Case{"SubTableOfWindows", "[windows.extra]\n",
             error("unknown field `extra`, expected one of `provider_name`, `allow_pinning`, `refresh_secs`, "
                   "`icon`, `autostart` at line 1, column 1")},
        Case{"MisspeltKey", "[windows]\nrefresh_sec = 5\n",
             error("unknown field `refresh_sec`, expected one of `provider_name`, `allow_pinning`, "
                   "`refresh_secs`, `icon`, `autostart` at line 2, column 15")},
        Case{"NegativeSeconds", "[windows]\nrefresh_secs = -1\n",
             error("invalid value: negative integer, expected an unsigned 64-bit integer for `refresh_secs` at "
                   "line 2, column 16")},
        Case{"FractionalSeconds", "[windows]\nrefresh_secs = 1.5\n",
             error("invalid type: float, expected an unsigned 64-bit integer for `refresh_secs` at line 2, "
                   "column 16")},
        Case{"QuotedBool", "[windows]\nautostart = \"true\"\n",
             error("invalid type: string, expected a boolean for `autostart` at line 2, column 13")},
        Case{"IconNotText", "[windows]\nicon = 3\n",
             error("invalid type: integer, expected a string for `icon` at line 2, column 8")},
        Case{"WindowsNotATable", "windows = true\n",
             error("invalid type: boolean, expected struct WindowsConfig at line 1, column 11")},
        Case{"UnknownFeature", "[features]\nbeta = true\n",
             error("unknown field `beta`, expected `server_locked` or `remote_search` at line 2, column 8")},
        Case{"DuplicatedKey", "[windows]\nautostart = true\nautostart = false\n",
             error("Error while parsing key-value pair: cannot redefine existing boolean 'autostart' at line 3, "
                   "column 13")}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A missing file or folder gives the defaults, a byte that is not valid UTF-8 or a path that is a
// folder gives the read error's text, and a valid file is read.
TEST(AppConfigLoad, AMissingFileGivesTheDefaultsAndAnUnreadableOneItsReadError) {
  ScratchDir dir;
  EXPECT_EQ(AppConfig::load(dir / "ombrix.toml"), AppConfig{});
  EXPECT_EQ(AppConfig::load(dir / "missing" / "ombrix.toml"), AppConfig{});

  ombrix_testing::write_file(dir / "latin1.toml", "[windows]\nprovider_name = \"Caf\xe9\"\n");
  EXPECT_EQ(AppConfig::load(dir / "latin1.toml"), error("stream did not contain valid UTF-8"));
  // The scratch folder itself, not a file.
  EXPECT_EQ(AppConfig::load(dir.path()), error("not a regular file"));

  ombrix_testing::write_file(dir / "good.toml", "[windows]\nrefresh_secs = 30\n");
  EXPECT_EQ(AppConfig::load(dir / "good.toml").value().windows.refresh_secs, 30u);
}

}  // namespace
}  // namespace ombrix_windows::config
