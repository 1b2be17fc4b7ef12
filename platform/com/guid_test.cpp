#include "platform/com/guid.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::com {
namespace {

TEST(Guid, ParsesTheBracedFormInEitherCaseAndWritesUpperCase) {
  constexpr Guid provider = guid("{48E277F6-4E74-4cd6-BA6F-FA4F42898223}");
  EXPECT_EQ(provider.data1, 0x48E277F6u);
  EXPECT_EQ(provider.data3, 0x4CD6u);
  EXPECT_EQ(provider.data4[7], 0x23u);
  EXPECT_EQ(parse_guid("{48e277f6-4e74-4CD6-ba6f-fa4f42898223}"), provider);
  EXPECT_EQ(parse_guid(u"{48E277F6-4E74-4cd6-BA6F-FA4F42898223}"), provider);
  EXPECT_EQ(format_guid(provider), "{48E277F6-4E74-4CD6-BA6F-FA4F42898223}");
  EXPECT_EQ(format_guid_wide(provider), u"{48E277F6-4E74-4CD6-BA6F-FA4F42898223}");
  EXPECT_EQ(parse_guid(format_guid(provider)), provider);
}

TEST(Guid, RefusesEverythingElse) {
  for (std::string_view text : {
           "48E277F6-4E74-4CD6-BA6F-FA4F42898223",      // no braces
           "{48E277F6-4E74-4CD6-BA6F-FA4F42898223",     // one brace
           " {48E277F6-4E74-4CD6-BA6F-FA4F42898223}",   // white space
           "{48E277F6-4E74-4CD6-BA6F-FA4F4289822}",     // a digit short
           "{48E277F64-E74-4CD6-BA6F-FA4F42898223}",    // a dash out of place
           "{48E277F6-4E74-4CD6-BA6FFFA4F42898223}",    // a dash missing
           "{48E277G6-4E74-4CD6-BA6F-FA4F42898223}",    // not hexadecimal
           "{+8E277F6-4E74-4CD6-BA6F-FA4F42898223}",    // a sign
           "{48E277F6-4E74-4CD6-BA6F-FA4F42898223}x",
           "",
       })
    EXPECT_FALSE(parse_guid(text)) << text;
  EXPECT_FALSE(parse_guid(u"{48E277F6-4E74-4CD6-BA6F-FA4F4289822\u0663}")) << "a digit of another script";
}

}  // namespace
}  // namespace ombrix_platform::com
