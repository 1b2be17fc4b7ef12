#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::shell {
namespace {

TEST(Shell, NotificationsAreRecordedInOrder) {
  clear_notifications();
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
  EXPECT_EQ(file_url("/home/ann/Grüße%"), u"file:///home/ann/Gr%C3%BC%C3%9Fe%25");
  int a = open_window(file_url("/home/ann/Quillmere"));
  int b = open_window(u"search-ms:query=x");
  navigate(a, file_url("/home/ann/Quillmere/sub"));
  EXPECT_EQ(window_locations(), (std::vector<std::u16string>{u"file:///home/ann/Quillmere/sub", u"search-ms:query=x"}));
  close_window(b);
  EXPECT_EQ(window_locations().size(), 1u);
  close_all_windows();
}

}  // namespace
}  // namespace ombrix_platform::shell
