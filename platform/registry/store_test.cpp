/*
 * Tests Registry directly. It covers case folding beyond ASCII and the first spelling of a name
 * being kept, and it checks the error codes for missing keys and values. It checks the difference
 * between delete_key and delete_tree. It also checks that a folder-backed store reads back its
 * keys, values and awkward names after being opened again.
 */
#include "platform/registry/store.hpp"

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

namespace ombrix_platform::registry {
namespace {

constexpr auto kCU = Hive::CurrentUser;

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Registry r;
  // "Ärger" folds to lower case but keeps its umlaut, so "Arger" below names another key.
  ASSERT_EQ(r.create_key(kCU, u"Software\\Quillmere\\Ärger"), win32::kOk);
  struct Case {
    std::u16string_view path;
    bool exists;
  } cases[] = {
      {u"SOFTWARE\\quillmere\\ärger", true},  // letters beyond ASCII fold too
      {u"software\\QUILLMERE", true},
      {u"Software\\\\Quillmere\\", true},  // empty names are skipped
      {u"Software\\Quillmere\\Arger", false},
      {u"Software\\Quillmer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.key_exists(kCU, c.path), c.exists);
  // Hives are separate trees, so a key under one is not under another.
  EXPECT_FALSE(r.key_exists(Hive::LocalMachine, u"Software"));

  ASSERT_EQ(r.set_value(kCU, u"software\\quillmere", u"Run", Value::string(u"\"/usr/bin/ombrix\"")), win32::kOk);
  // The second write replaces the data, but the value keeps the name "Run", as the next line
  // checks.
  ASSERT_EQ(r.set_value(kCU, u"SOFTWARE\\QUILLMERE", u"RUN", Value::string(u"again")), win32::kOk);
  EXPECT_EQ(r.value_names(kCU, u"Software\\Quillmere").value(), std::vector<std::u16string>{u"Run"});
  EXPECT_EQ(*r.get_value(kCU, u"Software\\Quillmere", u"run")->as_string(), u"again");
  EXPECT_EQ(r.subkeys(kCU, u"software").value(), std::vector<std::u16string>{u"Quillmere"});

  EXPECT_EQ(r.get_value(kCU, u"Software\\Quillmere", u"missing").error(), win32::kFileNotFound);
  EXPECT_EQ(r.set_value(kCU, u"Software\\Nope", u"x", Value::dword(1)), win32::kFileNotFound);
  EXPECT_EQ(r.delete_value(kCU, u"Software\\Quillmere", u"missing"), win32::kFileNotFound);
}

TEST(Registry, DeleteKeyNeedsAnEmptyKeyAndDeleteTreeTakesEverything) {
  Registry r;
  ASSERT_EQ(r.create_key(kCU, u"A\\B\\C"), win32::kOk);
  // B still has C below it, so delete_key refuses.
  EXPECT_EQ(r.delete_key(kCU, u"a\\b"), win32::kAccessDenied);
  EXPECT_EQ(r.delete_key(kCU, u"a\\b\\c"), win32::kOk);
  EXPECT_EQ(r.delete_key(kCU, u"a\\b\\c"), win32::kFileNotFound);
  ASSERT_EQ(r.create_key(kCU, u"A\\B\\D"), win32::kOk);
  EXPECT_EQ(r.delete_tree(kCU, u"a"), win32::kOk);
  EXPECT_FALSE(r.key_exists(kCU, u"A"));
  // An empty path would be the hive itself, which is never deleted.
  EXPECT_EQ(r.delete_tree(kCU, u""), win32::kAccessDenied);
}

TEST(Registry, FolderKeepsTheTreeAcrossOpens) {
  ombrix_testing::ScratchDir dir("ombrix-registry");
  {
    auto r = Registry::open(dir.path()).value();
    // '/', '%' and a leading '.' would break folder names unless they were encoded.
    ASSERT_EQ(r->create_key(Hive::LocalMachine, u"Sync\\My/Root%1\\.hidden"), win32::kOk);
    ASSERT_EQ(r->set_value(Hive::LocalMachine, u"sync\\my/root%1", u"Path", Value::string(u"/home/ann/Q ü")), win32::kOk);
    // The empty name is the default value. On disk its name field is "-".
    ASSERT_EQ(r->set_value(Hive::LocalMachine, u"sync\\my/root%1", u"", Value::dword(7)), win32::kOk);
    ASSERT_EQ(r->create_key(Hive::LocalMachine, u"Sync\\Gone"), win32::kOk);
    // Its folder is removed, so it does not come back when the store is opened again.
    ASSERT_EQ(r->delete_tree(Hive::LocalMachine, u"Sync\\Gone"), win32::kOk);
  }
  // The first store has gone out of scope. This one reads everything back from the folder alone.
  auto r = Registry::open(dir.path()).value();
  EXPECT_EQ(r->subkeys(Hive::LocalMachine, u"SYNC").value(), std::vector<std::u16string>{u"My/Root%1"});
  EXPECT_TRUE(r->key_exists(Hive::LocalMachine, u"sync\\my/root%1\\.HIDDEN"));
  // Non-ASCII text and spaces survive because strings are stored as hex.
  EXPECT_EQ(*r->get_value(Hive::LocalMachine, u"Sync\\My/Root%1", u"path")->as_string(), u"/home/ann/Q ü");
  EXPECT_EQ(r->get_value(Hive::LocalMachine, u"Sync\\My/Root%1", u"").value(), Value::dword(7));
}

}  // namespace
}  // namespace ombrix_platform::registry
