/*
 * Tests the context-menu verbs against keys written into a test machine's registry. The first test
 * runs the AppliesTo matcher alone over a table of conditions and display paths. The fixture
 * writes user and machine verbs, then checks which verbs each item gets, in which order, and what
 * running them records. The shell's command log is cleared before and after each test, so
 * commands() holds only what that test ran.
 */
#include "platform/shell/verbs.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/text/text.hpp"

#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/machine.hpp"

namespace ombrix_platform::shell {
namespace {

using registry::Hive;
using registry::Value;

// Each case pairs a condition with a display path. Case is ignored in both the property name and
// the quoted text, and any form outside the read operators with exactly one quoted text must give
// false.
TEST(Verbs, ConditionsOnTheDisplayPath) {
  struct Case {
    std::u16string_view condition, path;
    bool holds;
  };
  const Case cases[] = {
      {u"System.ItemPathDisplay:~<\"\\home\\ann\\Q\"", u"\\home\\ann\\Q", true},
      {u"System.ItemPathDisplay:~<\"\\home\\ann\\Q\"", u"\\HOME\\Ann\\q\\sub\\x.txt", true},
      // A text prefix, not a path prefix: a sibling folder whose name extends the root's matches too.
      {u"System.ItemPathDisplay:~<\"\\home\\ann\\Q\"", u"\\home\\ann\\Qux", true},
      {u"System.ItemPathDisplay:~<\"\\home\\ann\\Q\"", u"\\home\\ann", false},
      {u"system.itempathdisplay:~<\"\\home\"", u"\\home\\x", true},
      {u"System.ItemPathDisplay:~>\".txt\"", u"\\a\\b.TXT", true},
      {u"System.ItemPathDisplay:~~\"ann\"", u"\\home\\ann\\x", true},
      {u"System.ItemPathDisplay:=\"\\a\"", u"\\a\\b", false},
      {u"System.ItemPathDisplay:=\"\\a\"", u"\\A", true},
      // Forms not read here never hold.
      {u"System.ItemPathDisplay:~<\\home", u"\\home\\x", false},
      {u"System.ItemPathDisplay:~<\"\\home\" OR System.ItemName:=\"x\"", u"\\home\\x", false},
      {u"System.ItemPathDisplay:~<\"\\ho\"me\"", u"\\ho\"me", false},
      {u"System.ItemName:~<\"\\home\"", u"\\home\\x", false},
      {u"System.ItemPathDisplay:<\"\\home\"", u"\\home\\x", false},
      {u"", u"\\home", false},
  };
  // The condition is printed in UTF-8 on failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(applies(c.condition, c.path), c.holds) << ombrix_core::text::utf8_from_utf16(c.condition);
}

class VerbsTest : public ::testing::Test {
 protected:
  // The user's search verb on Directory and reveal verb on AllFilesystemObjects share one
  // begins-with condition, so they appear only under that root. The machine adds a lower-case copy
  // of the search verb, which the user's key must hide, and an open verb with no condition whose
  // text comes from its default value.
  void SetUp() override {
    clear_commands();
    const std::u16string applies_to = u"System.ItemPathDisplay:~<\"\\home\\ann\\Quillmere\"";
    set(Hive::CurrentUser, u"Software\\Classes\\Directory\\shell\\QuillmereSearch", u"MUIVerb", u"Search in Quillmere");
    set(Hive::CurrentUser, u"Software\\Classes\\Directory\\shell\\QuillmereSearch", u"AppliesTo", applies_to);
    set(Hive::CurrentUser, u"Software\\Classes\\Directory\\shell\\QuillmereSearch\\command", u"",
        u"explorer.exe \"search-ms:query=&crumb=location:\\home\\ann\\Searches\\Quillmere.searchConnector-ms\"");
    set(Hive::CurrentUser, u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal", u"MUIVerb", u"Show in folder");
    set(Hive::CurrentUser, u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal", u"AppliesTo", applies_to);
    set(Hive::CurrentUser, u"Software\\Classes\\AllFilesystemObjects\\shell\\QuillmereReveal\\command", u"",
        u"explorer.exe /select,\"%1\"");
    // The machine's verbs: one shadowed by the user's of the same name, one offered everywhere.
    set(Hive::LocalMachine, u"Software\\Classes\\Directory\\shell\\quillmeresearch\\command", u"", u"other.exe");
    set(Hive::LocalMachine, u"Software\\Classes\\Directory\\shell\\open", u"", u"Open");
    set(Hive::LocalMachine, u"Software\\Classes\\Directory\\shell\\open\\command", u"", u"explorer.exe %V");
  }
  void TearDown() override { clear_commands(); }
  // The key is created before its value is set; an ASSERT failing here ends only this helper, not
  // the calling SetUp.
  void set(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string data) {
    ASSERT_EQ(machine_.registry().create_key(hive, key), win32::kOk);
    ASSERT_EQ(machine_.registry().set_value(hive, key, name, Value::string(std::move(data))), win32::kOk);
  }

  // set() writes into this machine's registry, which verbs_for and run_verb read through
  // registry::machine().
  testing::TestMachine machine_;
};

// Joins each verb as class/name=text so that order, origin and shown text are all compared at
// once.
TEST_F(VerbsTest, OffersTheVerbsThatApplyAndRecordsTheirCommands) {
  auto names = [](const std::vector<Verb>& verbs) {
    std::vector<std::u16string> out;
    for (const auto& v : verbs) out.push_back(v.class_name + u"/" + v.name + u"=" + v.text);
    return out;
  };
  // A folder under the root gets the Directory verbs first: the user's search verb, whose text
  // wins over the machine's other.exe copy, then open. The AllFilesystemObjects verb follows. A
  // file gets only the AllFilesystemObjects verb, because "*" has no verbs here.
  EXPECT_EQ(names(verbs_for("/home/ann/Quillmere/docs", true)),
            (std::vector<std::u16string>{u"Directory/QuillmereSearch=Search in Quillmere", u"Directory/open=Open",
                                         u"AllFilesystemObjects/QuillmereReveal=Show in folder"}));
  EXPECT_EQ(names(verbs_for("/home/ann/Quillmere/a.txt", false)),
            (std::vector<std::u16string>{u"AllFilesystemObjects/QuillmereReveal=Show in folder"}));
  EXPECT_EQ(names(verbs_for("/home/ann/Other", true)), (std::vector<std::u16string>{u"Directory/open=Open"}));

  // A verb can be chosen by its text. %1 becomes the backslash form of the path, and its spaces
  // stay inside the command's own quotes.
  EXPECT_EQ(run_verb("/home/ann/Quillmere/My Docs/a b.txt", false, u"Show in folder").value(),
            u"explorer.exe /select,\"\\home\\ann\\Quillmere\\My Docs\\a b.txt\"");
  // The key name is matched without regard to case, and the user's command runs, not the machine's
  // other.exe.
  EXPECT_EQ(run_verb("/home/ann/Quillmere", true, u"quillmeresearch").value(),
            u"explorer.exe \"search-ms:query=&crumb=location:\\home\\ann\\Searches\\Quillmere.searchConnector-ms\"");
  // The verb exists, but its condition fails for this path, so it is not offered: kFileNotFound.
  EXPECT_EQ(run_verb("/home/ann/Other", false, u"QuillmereReveal").error(), win32::kFileNotFound);
  EXPECT_EQ(run_verb("/home/ann/Quillmere/a\" /evil.txt", false, u"QuillmereReveal").error(), win32::kInvalidArg);
  // Only the two successful runs are logged, in order; the refused and unmatched runs leave
  // nothing behind.
  EXPECT_EQ(commands(),
            (std::vector<std::u16string>{u"explorer.exe /select,\"\\home\\ann\\Quillmere\\My Docs\\a b.txt\"",
                                         u"explorer.exe \"search-ms:query=&crumb=location:\\home\\ann\\Searches\\"
                                         u"Quillmere.searchConnector-ms\""}));
  // %1, %L and %v are replaced; %2, %% and a lone trailing % stay as written.
  EXPECT_EQ(substitute(u"x %1 %L %v %2 %% %", u"\\p"), u"x \\p \\p \\p %2 %% %");
}

}  // namespace
}  // namespace ombrix_platform::shell
