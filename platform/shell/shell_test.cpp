/*
 * Tests the shell entry points and the simulated Explorer behind them. Notifications, file URLs
 * and windows are exercised directly. `shell_execute` runs against a sync root registered in a
 * test machine, with a manual clock for program-window expiry and a private dbus-daemon standing
 * in for the desktop file manager. Explorer's records are process-wide, so tests clear the
 * windows, commands or notifications they inspect.
 */
#include "platform/shell/shell.hpp"

#include <dbus/dbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ombrix-core/text/text.hpp"
#include "platform/registry/store.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/sync_root/sync_root.hpp"
#include "platform/win32/path.hpp"
#include "testing/platform/machine.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_platform::shell {
namespace {

namespace fs = std::filesystem;
namespace text = ombrix_core::text;

TEST(Shell, NotificationsAreRecordedInOrder) {
  clear_notifications();
  // `item2` is left to its default here, and it is recorded as an empty string.
  change_notify(change_event::kUpdateItem, change_flags::kPathW, u"\\home\\ann\\Q\\a.txt");
  change_notify(change_event::kUpdateDir, change_flags::kPathW, u"\\home\\ann\\Q\\a.txt");
  EXPECT_EQ(notifications(), (std::vector<Notification>{
                                 {change_event::kUpdateItem, change_flags::kPathW, u"\\home\\ann\\Q\\a.txt", u""},
                                 {change_event::kUpdateDir, change_flags::kPathW, u"\\home\\ann\\Q\\a.txt", u""}}));
  clear_notifications();
  EXPECT_TRUE(notifications().empty());
}

TEST(Shell, WindowsReportFileUrls) {
  close_all_windows();
  EXPECT_EQ(file_url("/home/ann/Quillmere/My Docs/"), u"file:///home/ann/Quillmere/My%20Docs");
  // Non-ASCII characters are percent-encoded as their UTF-8 bytes (ü becomes %C3%BC), and '%'
  // itself becomes %25.
  EXPECT_EQ(file_url("/home/ann/Grüße%"), u"file:///home/ann/Gr%C3%BC%C3%9Fe%25");
  int a = open_window(file_url("/home/ann/Quillmere"));
  int b = open_window(u"search-ms:query=x");
  navigate(a, file_url("/home/ann/Quillmere/sub"));
  // Window `a` stays first after navigating, because order follows the window number, not the last
  // change.
  EXPECT_EQ(window_locations(), (std::vector<std::u16string>{u"file:///home/ann/Quillmere/sub", u"search-ms:query=x"}));
  close_window(b);
  EXPECT_EQ(window_locations().size(), 1u);
  close_all_windows();
}

// A registered root "Q" with a folder "docs" holding "a.txt"; Explorer's windows and log empty.
class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "docs");
    ombrix_testing::write_file(root_ / "docs" / "a.txt", "a");
    sync_root::SyncRootInfo info{.id = u"Quillmere!test", .path = win32::platform_path(root_)};
    ASSERT_EQ(sync_root::register_sync_root(info), win32::kOk);
    // Registration assigns the namespace class; the test reads it back so it can build
    // "shell:::{...}" targets. `value()` throws if it is missing.
    clsid_ = machine_.registry()
                 .get_string(registry::Hive::LocalMachine, std::u16string(sync_root::kManagerKey) + u"\\Quillmere!test",
                             u"NamespaceCLSID")
                 .value();
    close_all_windows();
    clear_commands();
  }
  void TearDown() override {
    sync_root::unregister_sync_root(u"Quillmere!test");
    close_all_windows();
    clear_commands();
  }
  std::u16string platform(const fs::path& p) { return win32::platform_path(p); }

  // `dir_` is declared before `root_`, whose initializer uses it; members are built in declaration
  // order.
  testing::TestMachine machine_;
  ombrix_testing::ScratchDir dir_{"ombrix-shell"};
  fs::path root_ = dir_ / "Q";
  std::u16string clsid_;
};

// A command is recorded for every case, including failing ones, because `shell_execute` logs
// before it resolves the target. An item selected with "/select," shows its parent folder, and a
// file opened directly shows no window.
TEST_F(ShellExecuteTest, OpenAndSelectShowTheFolderTheTargetStandsFor) {
  struct Case {
    std::u16string file, parameters;
    win32::Hresult result;
    std::optional<fs::path> window;  // the folder a window shows afterwards
  } cases[] = {
      {u"shell:::" + clsid_ + u"\\", u"", win32::kOk, root_},
      {u"shell:::" + clsid_ + u"\\docs", u"", win32::kOk, root_ / "docs"},
      {platform(root_ / "docs"), u"", win32::kOk, root_ / "docs"},
      {u"explorer.exe", u"/select,\"" + platform(root_ / "docs" / "a.txt") + u"\"", win32::kOk, root_ / "docs"},
      {u"C:\\Windows\\EXPLORER.EXE", u"/select,\"::" + clsid_ + u"\\docs\\a.txt\"", win32::kOk, root_ / "docs"},
      {platform(root_ / "docs" / "a.txt"), u"", win32::kOk, std::nullopt},  // a file goes to its program
      {platform(root_ / "missing"), u"", win32::kFileNotFound, std::nullopt},
      {u"shell:::{00000000-0000-0000-0000-000000000000}\\", u"", win32::kFileNotFound, std::nullopt},
      {u"explorer.exe", u"/select,\"" + platform(root_ / "missing") + u"\"", win32::kFileNotFound, std::nullopt},
      {u"notepad.exe", platform(root_ / "docs" / "a.txt"), win32::kNotImplemented, std::nullopt},
  };
  for (const auto& c : cases) {
    close_all_windows();
    clear_commands();
    std::string what = text::utf8_from_utf16(c.file + u" " + c.parameters);
    EXPECT_EQ(shell_execute(u"open", c.file, c.parameters, u"", show::kShowNormal), c.result) << what;
    EXPECT_EQ(commands(), std::vector<std::u16string>{c.parameters.empty() ? c.file : c.file + u" " + c.parameters})
        << what;
    std::vector<std::u16string> expected;
    if (c.window) expected.push_back(file_url(*c.window));
    EXPECT_EQ(window_locations(), expected) << what;
  }
  // Only "open" or an empty verb is accepted. An empty file fails before anything is recorded.
  EXPECT_EQ(shell_execute(u"print", platform(root_), u"", u"", show::kShowNormal), win32::kInvalidArg);
  EXPECT_EQ(shell_execute(u"", u"", u"", u"", show::kShowNormal), win32::kInvalidArg);
}

// Nobody on this machine closes the window a program's request opened: it closes by itself after a while,
// as a person closes a window they looked at. The user's own windows stay until they close them.
TEST_F(ShellExecuteTest, AProgramsWindowClosesByItselfAndTheUsersStay) {
  // With the manual clock, the program window's deadline is 30 s after the call below.
  auto clock = std::make_shared<ombrix_core::runtime::ManualClock>();
  set_clock(clock);
  open_window(file_url(root_ / "docs"));
  ASSERT_EQ(shell_execute(u"open", platform(root_), u"", u"", show::kShowNormal), win32::kOk);
  EXPECT_EQ(window_locations(), (std::vector<std::u16string>{file_url(root_ / "docs"), file_url(root_)}));
  // At 29 s the deadline is not yet reached, so both windows remain.
  clock->advance(kProgramWindowLifetime - std::chrono::seconds(1));
  EXPECT_EQ(window_locations().size(), 2u);
  // At exactly 30 s the program window is gone, while the user's window stays.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(window_locations(), std::vector<std::u16string>{file_url(root_ / "docs")});
  // Restores the system clock so later tests do not inherit the manual one.
  set_clock(nullptr);
}

// A session bus of the test's own with a file manager on it that records what it is asked.
class FakeFileManager {
 public:
  // `--print-address=1` makes the daemon write its bus address as one line on stdout, which is
  // read below. The socket lives in the test's scratch folder.
  explicit FakeFileManager(const fs::path& folder) {
    daemon_.emplace(ombrix_testing::Process::spawn(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + (folder / "bus").string()},
        {.capture_stdout = true}));
    address_ = daemon_->read_line().value_or("");
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address_.c_str(), &error);
    // DO_NOT_QUEUE makes the name request fail at once if the name is taken, instead of waiting.
    // Errors here surface later as an empty `asked()`.
    if (bus_ && dbus_bus_register(bus_, &error))
      dbus_bus_request_name(bus_, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    // The thread starts only when the connection opened, so the destructor joins only when there
    // is something to join.
    if (bus_) serving_ = std::thread([this] { serve(); });
  }
  ~FakeFileManager() {
    // The serving loop checks `stop_` at least every 50 ms. The join finishes before the
    // connection is closed, because the thread still uses `bus_`.
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  const std::string& address() const { return address_; }
  // Returns a copy taken under `mu_`, since the serving thread appends at the same time.
  std::vector<std::pair<std::string, std::string>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Answers every FileManager1 method call with an empty reply, so the caller's blocking send
  // returns; other messages are dropped.
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(bus_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
            dbus_message_has_interface(message, "org.freedesktop.FileManager1")) {
          DBusMessageIter args, uris;
          std::string uri;
          // Records the first string of the URI array; a call with no array or no string records
          // an empty URI.
          if (dbus_message_iter_init(message, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&args, &uris);
            const char* value = nullptr;
            if (dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&uris, &value);
            if (value) uri = value;
          }
          {
            std::lock_guard lock(mu_);
            // The member is the method name, "ShowFolders" or "ShowItems", chosen from `Show`.
            asked_.emplace_back(dbus_message_get_member(message), uri);
          }
          DBusMessage* reply = dbus_message_new_method_return(message);
          dbus_connection_send(bus_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
      }
    }
  }

  std::optional<ombrix_testing::Process> daemon_;
  std::string address_;
  DBusConnection* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// Setting the variable makes `desktop()` true, and it is unset again before any expectation, so
// later tests reach no bus.
TEST_F(ShellExecuteTest, OnADesktopTheFileManagerIsAskedWithAFileUri) {
  FakeFileManager manager(dir_.path());
  ASSERT_FALSE(manager.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", manager.address().c_str(), 1);
  EXPECT_EQ(shell_execute(u"open", u"shell:::" + clsid_ + u"\\docs", u"", u"", show::kShowNormal), win32::kOk);
  EXPECT_EQ(shell_execute(u"open", u"explorer.exe", u"/select,\"" + platform(root_ / "docs" / "a.txt") + u"\"", u"",
                          show::kShowNormal),
            win32::kOk);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The folder request sends the folder's URL. The select request sends the item's own URL, while
  // the simulated window shows its parent.
  EXPECT_EQ(manager.asked(),
            (std::vector<std::pair<std::string, std::string>>{
                {"ShowFolders", text::utf8_from_utf16(file_url(root_ / "docs"))},
                {"ShowItems", text::utf8_from_utf16(file_url(root_ / "docs" / "a.txt"))}}));
}

}  // namespace
}  // namespace ombrix_platform::shell
