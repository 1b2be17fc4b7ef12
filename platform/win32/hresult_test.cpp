#include "platform/win32/hresult.hpp"

#include <gtest/gtest.h>

namespace ombrix_platform::win32 {
namespace {

TEST(Hresult, TextIsMessageThenUpperCaseHexInParentheses) {
  EXPECT_EQ(hresult_text(kRequestCanceled), "The cloud operation was canceled by user. (0x8007018E)");
  EXPECT_EQ(hresult_text(kInvalidArg), "The parameter is incorrect. (0x80070057)");
  // No message: the value alone, zero-padded to eight digits.
  EXPECT_EQ(hresult_text(static_cast<Hresult>(0x8007ABCDu)), "0x8007ABCD");
  EXPECT_EQ(hresult_text(static_cast<Hresult>(0x00000001)), "0x00000001");
}

TEST(Hresult, Win32CodesMapIntoTheWin32Facility) {
  EXPECT_EQ(from_win32(0), kOk);
  EXPECT_EQ(static_cast<std::uint32_t>(from_win32(398)), 0x8007018Eu);
  // The values callers compare against, as the platform defines them.
  struct Case {
    Hresult value;
    std::uint32_t expected;
  } cases[] = {{kFileNotFound, 0x80070002u},       {kPathNotFound, 0x80070003u},
               {kAccessDenied, 0x80070005u},       {kSharingViolation, 0x80070020u},
               {kAlreadyExists, 0x800700B7u},      {kRequestCanceled, 0x8007018Eu},
               {kProviderNotRunning, 0x8007016Au}, {kOplockHandleClosed, 0x80070323u},
               {kStatusUnsuccessful, 0xC0000001u}, {kStatusAccessDenied, 0xC0000022u}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(c.value), c.expected) << hresult_hex(c.value);
  EXPECT_TRUE(failed(kAccessDenied));
  EXPECT_TRUE(succeeded(kOk));
}

}  // namespace
}  // namespace ombrix_platform::win32
