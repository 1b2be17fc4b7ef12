#include "ombrix-windows/gui/webview.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "ombrix-core/text/text.hpp"
#include "platform/registry/registry.hpp"
#include "testing/platform/machine.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_windows::gui::webview {
namespace {

namespace fs = std::filesystem;
namespace reg = ombrix_platform::registry;
namespace win32 = ombrix_platform::win32;

const std::u16string kClientState = u"Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Points one of the runtime's keys at `folder`, or removes the key.
void point(reg::Key hive, const std::u16string& key, const std::optional<fs::path>& folder) {
  if (!folder) {
    reg::delete_tree(hive, key);
    return;
  }
  reg::Key k = 0;
  ASSERT_EQ(reg::create_key(hive, key, reg::access::kReadWrite, &k), win32::kOk);
  ASSERT_EQ(reg::set_value(k, u"EBWebView", reg::Value::string(ombrix_core::text::utf16_from_utf8(folder->string()))),
            win32::kOk);
  reg::close_key(k);
}

// The runtime is found through its keys in the order a program looks: the user's, the machine's 32-bit view,
// the machine's own; a key whose folder lacks the library, or holds another file by that name, is passed over.
TEST(LocateRuntime, FollowsTheKeysToTheFirstFolderThatHoldsTheLibrary) {
  ombrix_platform::testing::TestMachine machine;
  ASSERT_TRUE(locate_runtime()) << "the machine's set-up installed it";
  const fs::path installed = machine.home() / "webview-runtime";
  ombrix_testing::ScratchDir scratch("ombrix-webview-keys");
  const fs::path empty = scratch / "empty", impostor = scratch / "impostor";
  fs::create_directories(empty);
  fs::create_directories(impostor / "EBWebView/x64");
  std::ofstream(impostor / "EBWebView/x64/EmbeddedBrowserWebView.dll") << "MZ something else";

  struct Case {
    const char* name;
    std::optional<fs::path> user, wow, machine;
    bool found;
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, std::nullopt, false},
      {"the machine's own view only", std::nullopt, std::nullopt, installed, true},
      {"the 32-bit view only", std::nullopt, installed, std::nullopt, true},
      {"the user's only", installed, std::nullopt, std::nullopt, true},
      {"the user's names a folder without the library", empty, std::nullopt, std::nullopt, false},
      {"passed over for the next", empty, installed, std::nullopt, true},
      {"another file by the library's name", impostor, std::nullopt, impostor, false},
  };
  for (const Case& c : cases) {
    point(reg::hkey::kCurrentUser, u"SOFTWARE\\" + kClientState, c.user);
    point(reg::hkey::kLocalMachine, u"SOFTWARE\\WOW6432Node\\" + kClientState, c.wow);
    point(reg::hkey::kLocalMachine, u"SOFTWARE\\" + kClientState, c.machine);
    EXPECT_EQ(locate_runtime() != nullptr, c.found) << c.name;
  }
}

}  // namespace
}  // namespace ombrix_windows::gui::webview
