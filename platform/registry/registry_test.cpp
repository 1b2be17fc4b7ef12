/*
 * Tests the handle functions of registry.hpp. Handles answer only what they were opened for, and
 * names match without regard to case. Enumeration ends with kNoMoreItems, and a handle whose key
 * was deleted answers kKeyDeleted. Fault injection fails a write or deletion once, chosen by
 * function name and key path. Each test gets its own testing::TestMachine member, since gtest
 * builds a new fixture for every test.
 */
#include "platform/registry/registry.hpp"

#include <gtest/gtest.h>

#include "platform/faults/faults.hpp"
#include "testing/platform/machine.hpp"

namespace ombrix_platform::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Clears any fault a test armed but did not use up, so that it cannot fail a call in a later
  // test.
  void TearDown() override { faults::clear(); }
  testing::TestMachine machine_;
};

TEST_F(RegistryTest, KeysAnswerWhatTheyWereOpenedFor) {
  Key run = 0;
  ASSERT_EQ(create_key(hkey::kCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", access::kReadWrite,
                       &run),
            win32::kOk);
  // Quotes and backslashes go into the value as they are, and the comparison below checks them
  // back unchanged.
  ASSERT_EQ(set_value(run, u"Quillmere", Value::string(u"\"\\usr\\bin\\ombrix\"")), win32::kOk);
  ASSERT_EQ(close_key(run), win32::kOk);

  Key read = 0;
  // Every name is spelt in another case than it was created with, and still reaches the same key
  // and value.
  ASSERT_EQ(open_key(hkey::kCurrentUser, u"SOFTWARE\\microsoft\\windows\\currentversion\\run", access::kRead, &read),
            win32::kOk);
  Value value;
  ASSERT_EQ(query_value(read, u"QUILLMERE", &value), win32::kOk);
  EXPECT_EQ(value, Value::string(u"\"\\usr\\bin\\ombrix\""));
  EXPECT_EQ(query_value(read, u"missing", &value), win32::kFileNotFound);
  // kRead is 0x20019, which lacks the kSetValue bit 0x2, so the write is refused before the value
  // is looked at.
  EXPECT_EQ(set_value(read, u"x", Value::dword(1)), win32::kAccessDenied) << "opened for reading";
  EXPECT_EQ(delete_value(read, u"Quillmere"), win32::kAccessDenied);
  close_key(read);
  // A closed handle is kInvalidHandle, not kFileNotFound: the key itself still exists.
  EXPECT_EQ(query_value(read, u"Quillmere", &value), win32::kInvalidHandle) << "closed";

  Key missing = 0;
  EXPECT_EQ(open_key(hkey::kCurrentUser, u"Software\\Nope", access::kRead, &missing), win32::kFileNotFound);
}

TEST_F(RegistryTest, EnumerationEndsAndTreesGoWithEverythingInThem) {
  // Created out of order on purpose, so the check below shows that enumeration sorts by folded
  // name ("other!x" before "quillmere!s-1!a.2") and not by creation order.
  for (auto name : {u"Quillmere!S-1!b.1", u"Quillmere!S-1!a.2", u"Other!x"}) {
    Key k = 0;
    ASSERT_EQ(create_key(hkey::kLocalMachine, u"SOFTWARE\\SyncRootManager\\" + std::u16string(name) + u"\\UserSyncRoots",
                         access::kReadWrite, &k),
              win32::kOk);
    close_key(k);
  }
  Key manager = 0;
  ASSERT_EQ(open_key(hkey::kLocalMachine, u"SOFTWARE\\SyncRootManager", access::kRead, &manager), win32::kOk);
  std::vector<std::u16string> names;
  std::u16string name;
  // Stops at the first result other than kOk, so a failure would end the list early and fail the
  // comparison.
  for (std::uint32_t i = 0; enum_key(manager, i, &name) == win32::kOk; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Other!x", u"Quillmere!S-1!a.2", u"Quillmere!S-1!b.1"}));
  EXPECT_EQ(enum_key(manager, 3, &name), kNoMoreItems);

  // A different case still finds the key. The repeated call shows the first one really removed it.
  EXPECT_EQ(delete_tree(hkey::kLocalMachine, u"SOFTWARE\\SyncRootManager\\other!X"), win32::kOk);
  EXPECT_EQ(delete_tree(hkey::kLocalMachine, u"SOFTWARE\\SyncRootManager\\Other!x"), win32::kFileNotFound);
  EXPECT_EQ(delete_tree(manager, u""), win32::kOk) << "what is in the key goes, the key stays";
  EXPECT_EQ(enum_key(manager, 0, &name), kNoMoreItems);
  ASSERT_EQ(delete_tree(hkey::kLocalMachine, u"SOFTWARE\\SyncRootManager"), win32::kOk);
  // The handle is still open, but its key is gone, so the answer is kKeyDeleted rather than
  // kInvalidHandle or kNoMoreItems.
  EXPECT_EQ(enum_key(manager, 0, &name), kKeyDeleted);
  close_key(manager);
}

TEST_F(RegistryTest, WritesAndDeletesCanBeFailedOnPurpose) {
  Key k = 0;
  ASSERT_EQ(create_key(hkey::kCurrentUser, u"Software\\Classes\\Directory\\shell\\QuillmereSearch", access::kReadWrite,
                       &k),
            win32::kOk);
  struct Case {
    const char* function;
    std::function<win32::Hresult()> call;
  } cases[] = {
      {"set_value", [&] { return set_value(k, u"MUIVerb", Value::string(u"Search in Quillmere")); }},
      {"delete_value", [&] { return delete_value(k, u"MUIVerb"); }},
      {"delete_tree", [&] { return delete_tree(hkey::kCurrentUser, u"Software\\Classes\\Directory\\shell\\QuillmereSearch"); }},
  };
  for (const auto& c : cases) {
    // A count of 1 fails only the next matching call. The path begins with the hive's name,
    // because faults are matched by key path, not by handle.
    faults::fail_next(c.function, 1, win32::kAccessDenied,
                      u"HKEY_CURRENT_USER\\Software\\Classes\\Directory\\shell\\QuillmereSearch");
    EXPECT_EQ(c.call(), win32::kAccessDenied) << c.function;
    // The order of the cases matters: set_value makes the value that delete_value then removes,
    // and delete_tree comes last because it removes the key that `k` opens.
    EXPECT_EQ(c.call(), win32::kOk) << c.function << ": the next call goes ahead";
  }
  // No path is given, so the fault matches create_key on any key.
  faults::fail_next("create_key", 1, win32::kAccessDenied);
  Key other = 0;
  EXPECT_EQ(create_key(hkey::kCurrentUser, u"Software\\Other", access::kReadWrite, &other), win32::kAccessDenied);
}

}  // namespace
}  // namespace ombrix_platform::registry
