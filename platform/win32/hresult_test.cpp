/*
 * Checks the text form of HRESULTs and how Win32 codes map into them.
 */
#include "platform/win32/hresult.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::win32 {
namespace {

TEST(Hresult, TextIsMessageThenUpperCaseHexInParentheses) {
  EXPECT_EQ(hresult_text(kRequestCanceled), "The cloud operation was canceled by user. (0x8007018E)");
  EXPECT_EQ(hresult_text(kInvalidArg), "The parameter is incorrect. (0x80070057)");
  // No message: the value alone, zero-padded to eight digits.
  EXPECT_EQ(hresult_text(static_cast<Hresult>(0x8007ABCDu)), "0x8007ABCD");
  // A success value other than zero has no message either, because it matches neither table.
  EXPECT_EQ(hresult_text(static_cast<Hresult>(0x00000001)), "0x00000001");
}

TEST(Hresult, Win32CodesMapIntoTheWin32Facility) {
  EXPECT_EQ(from_win32(0), kOk);
  // 398 is 0x18E, so its Win32 form is 0x8007018E.
  EXPECT_EQ(static_cast<std::uint32_t>(from_win32(398)), 0x8007018Eu);
  EXPECT_TRUE(failed(from_win32(win32_error::kAccessDenied)));
  EXPECT_TRUE(succeeded(kOk));
}

}  // namespace
}  // namespace ombrix_platform::win32
