/*
 * Tests reading the sync settings of "ombrix.toml" in a folder, and matching of relative paths by
 * `Ignore`. In the first test, each case writes the file into a fresh scratch folder and checks
 * `ledger_wal` and `ignore` against the expected pair. The second test checks that names match
 * whole path components, case-sensitively. It also checks that a name read from the file is kept
 * even when it can never match.
 */
#include "ombrix-core/config/sync.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/scratch_dir.hpp"

namespace ombrix_core::config {
namespace {

// A default-constructed `Ignore` is checked to equal this set, so the reading cases can expect it
// wherever a setting falls back.
const Ignore kDefaults{"node_modules", ".DS_Store", "Thumbs.db", "desktop.ini"};

// The cases show that a wrongly typed value falls back for its own setting only. A document the
// parser refuses, such as broken syntax elsewhere or a byte that is not UTF-8, gives the defaults
// for both settings.
TEST(SyncSettings, ReadFromTheFile) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool ledger_wal;
    Ignore ignore;
  } cases[] = {
      {std::nullopt, true, kDefaults},
      {"[session]\nurl = \"https://a\"\n", true, kDefaults},
      {"[sync]\n", true, kDefaults},
      {"[sync]\nledger_wal = false\n", false, kDefaults},
      {"[sync]\nledger_wal = true\n", true, kDefaults},
      {"[sync]\nledger_wal = 'false'\n", true, kDefaults},
      {"[sync]\nledger_wal = 0\n", true, kDefaults},
      {"[sync]\nignore = []\n", true, Ignore(std::set<std::string, std::less<>>{})},
      {"[sync]\nignore = ['build']\nledger_wal = false\n", false, Ignore{"build"}},
      {"[sync]\nignore = ['b', 'a', 'b']\n", true, Ignore{"a", "b"}},
      {"[sync]\nignore = 'build'\nledger_wal = false\n", false, kDefaults},  // one reader's bad value
      {"[sync]\nignore = ['a', 1]\nledger_wal = false\n", false, kDefaults},
      {"[sync]\nledger_wal = 'no'\nignore = ['a']\n", true, Ignore{"a"}},
      {"sync = 5\n", true, kDefaults},
      {"sync = { ledger_wal = false, ignore = ['x'] }\n", false, Ignore{"x"}},
      {"[sync]\nledger_wal = false\nunknown = { any = 'thing' }\n[features]\nbogus = 1\n", false, kDefaults},
      {"[sync]\nledger_wal = false\nignore = ['a']\n[windows]\nbroken = = 1\n", true, kDefaults},
      {"[sync]\nledger_wal = false\nignore = ['\xff']\n", true, kDefaults},  // not UTF-8
      {"[sync]\nLedger_Wal = false\nIgnore = ['a']\n", true, kDefaults},        // keys are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    ombrix_testing::ScratchDir dir("sync");
    if (c.content) ombrix_testing::write_file(dir / "ombrix.toml", *c.content);
    EXPECT_EQ(ledger_wal(dir.path()), c.ledger_wal);
    // Names are compared as sets, so ['b', 'a', 'b'] reads as {"a", "b"}.
    EXPECT_EQ(ignore(dir.path()).names(), c.ignore.names());
  }
}

TEST(Ignore, MatchesWholeComponents) {
  const Ignore defaults;
  EXPECT_EQ(defaults, kDefaults);
  struct Case {
    const char* path;
    bool matches;
  } cases[] = {
      {"Thumbs.db", true},         {"THUMBS.DB", false},         {".DS_Store/x", true},
      {"a/desktop.ini", true},     {"a/desktop.ini.bak", false}, {"", false},
      {"node_modules", true},      {"web/node_modules/x/y.js", true},
      {"photos/Thumbs.db", true},  {"photos/thumbs.db", false},  {"node_modules_old/a", false},
  };
  // A match needs a component equal to a name byte for byte: "a/desktop.ini.bak" and
  // "node_modules_old/a" differ, and "" has no component to match.
  for (const auto& c : cases) EXPECT_EQ(defaults.matches(RelPath(c.path)), c.matches) << c.path;

  // A name holding a slash matched neither path in these checks.
  const Ignore slashed{"a/b"};
  EXPECT_FALSE(slashed.matches(RelPath("a/b")));
  EXPECT_FALSE(slashed.matches(RelPath("x/a/b/c")));

  // An empty set matches nothing, not even the default names.
  const Ignore none(std::set<std::string, std::less<>>{});
  EXPECT_FALSE(none.matches(RelPath("node_modules")));

  // An empty name, as `ignore = [""]` gives, matches nothing: not even the root.
  ombrix_testing::ScratchDir dir("sync");
  ombrix_testing::write_file(dir / "ombrix.toml", "[sync]\nignore = ['', 'a']\n");
  const Ignore empty_name = ignore(dir.path());
  EXPECT_EQ(empty_name, (Ignore{"", "a"}));
  for (const char* path : {"", "b", "b/c"}) EXPECT_FALSE(empty_name.matches(RelPath(path))) << path;
  // The other name from the same list still matches as a component.
  EXPECT_TRUE(empty_name.matches(RelPath("b/a")));
}

}  // namespace
}  // namespace ombrix_core::config
