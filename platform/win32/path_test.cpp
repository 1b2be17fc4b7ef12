/*
 * Checks both path conversions, including the dropped prefix, the dropped drive letter and dot
 * segments.
 */
#include "platform/win32/path.hpp"

#include <gtest/gtest.h>

#include "ombrix-core/text/text.hpp"

namespace ombrix_platform::win32 {
namespace {

// A trailing separator is dropped going to platform form, but lexical normalising keeps it going
// to local form.
TEST(PlatformPath, LocalAndPlatformForms) {
  EXPECT_EQ(platform_path("/home/ann/Quillmere/"), u"\\home\\ann\\Quillmere");
  EXPECT_EQ(platform_path("/"), u"\\");
  struct Case {
    std::u16string_view in;
    const char* out;
  } cases[] = {
      {u"\\home\\ann\\Q\\a.txt", "/home/ann/Q/a.txt"},
      {u"\\\\?\\C:\\home\\ann\\Q", "/home/ann/Q"},
      {u"C:\\x\\.\\y\\", "/x/y/"},
      {u"/home/ann", "/home/ann"},
      {u"home\\ann", "/home/ann"},
  };
  // The failing input is printed as UTF-8 so the test message stays readable.
  for (const auto& c : cases) EXPECT_EQ(local_path(c.in).string(), c.out) << ombrix_core::text::utf8_from_utf16(c.in);
}

}  // namespace
}  // namespace ombrix_platform::win32
