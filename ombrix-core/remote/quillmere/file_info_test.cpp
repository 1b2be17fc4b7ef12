// file_info_of: the record that an HTTP answer's headers describe.
#include "ombrix-core/remote/quillmere/file_info.hpp"

#include <gtest/gtest.h>

namespace ombrix_core::remote::quillmere {
namespace {

using namespace std::chrono;

// Builds an exact UTC time point to compare against parsed dates.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<SystemTime::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// Turns a braced list into the vector type that file_info_of takes.
std::vector<std::pair<std::string, std::string>> H(std::initializer_list<std::pair<std::string, std::string>> l) { return l; }

TEST(FileInfoOfTest, ReadsNameSizeTimeAndType) {
  FileInfo f = file_info_of("/docs/report.pdf", H({{"Content-Length", "1234"}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  EXPECT_EQ(f.name, "report.pdf");
  EXPECT_EQ(f.size, 1234u);
  EXPECT_EQ(f.mtime, utc(1994, 11, 6, 8, 49, 37));
  EXPECT_FALSE(f.is_dir);
  // Every one of the five permission flags is expected to be true.
  EXPECT_TRUE(f.can_read && f.can_write && f.can_rename && f.can_move && f.can_delete);

  // Repeated trailing slashes are all removed before the last component is taken.
  EXPECT_EQ(file_info_of("/a/b//", {}).name, "b");
  EXPECT_EQ(file_info_of("/docs/", {}).name, "docs");
  EXPECT_EQ(file_info_of("/", {}).name, "");
  EXPECT_EQ(file_info_of("", {}).name, "");
  EXPECT_EQ(file_info_of("plain", {}).name, "plain");
}

TEST(FileInfoOfTest, ContentTypeMustBeExactlyInodeDirectory) {
  EXPECT_TRUE(file_info_of("/d/", H({{"content-type", "inode/directory"}})).is_dir);
  // Parameters after the type, or a different case, stop the value matching exactly.
  EXPECT_FALSE(file_info_of("/d/", H({{"content-type", "inode/directory; charset=utf-8"}})).is_dir);
  EXPECT_FALSE(file_info_of("/d/", H({{"content-type", "Inode/Directory"}})).is_dir);
  EXPECT_FALSE(file_info_of("/d/", {}).is_dir);
  // Only the first value counts.
  EXPECT_FALSE(file_info_of("/d/", H({{"content-type", "text/plain"}, {"content-type", "inode/directory"}})).is_dir);
}

TEST(FileInfoOfTest, ContentLengthIsStrict) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> size;
  } cases[] = {{"+42", 42},      {"42", 42},  {"-0", {}},   {" 42", {}}, {"42 ", {}}, {"4x2", {}}, {"", {}},
               {"+", {}},        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
               {"4\x80" "2", {}}};
  // The literal "4\x80" "2" is split so that '2' cannot join the hex escape. The 0x80 byte makes
  // the header unreadable, so the size is absent rather than a parse failure. The
  // 18446744073709551615 and 18446744073709551616 cases test both sides of the overflow check.
  for (const auto& c : cases) EXPECT_EQ(file_info_of("/f", H({{"content-length", c.value}})).size, c.size) << c.value;
  // A byte above 0x7E makes the header count as missing.
  EXPECT_FALSE(file_info_of("/f", H({{"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT\xff"}})).mtime);
}

}  // namespace
}  // namespace ombrix_core::remote::quillmere
