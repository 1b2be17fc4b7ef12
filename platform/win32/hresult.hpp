#pragma once
// Platform error values: HRESULTs, the NTSTATUS completion codes that providers hand back, and their text.
//
// An `Hresult` is the 32-bit value that every platform call returns: negative (high bit set) on failure.
// A Win32 error code becomes an HRESULT as 0x8007xxxx (`from_win32`). `hresult_text` writes a failure the way
// every log record and error text of the program shows it: the system's message, then the value in
// parentheses as "0x" and eight upper-case hexadecimal digits; the value alone when there is no message.
// Plain values and pure functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix_platform::win32 {

using Hresult = std::int32_t;
using NtStatus = std::int32_t;

constexpr bool succeeded(Hresult hr) { return hr >= 0; }
constexpr bool failed(Hresult hr) { return hr < 0; }
constexpr Hresult from_win32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<Hresult>((code & 0xFFFFu) | 0x80070000u);
}

// Win32 error codes that the platform layer reports.
namespace win32_error {
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInvalidName = 123;
constexpr std::uint32_t kDirNotEmpty = 145;
constexpr std::uint32_t kDirectoryInvalid = 267;
constexpr std::uint32_t kAlreadyExists = 183;
constexpr std::uint32_t kCloudFileProviderNotRunning = 362;
constexpr std::uint32_t kNotACloudFile = 376;
constexpr std::uint32_t kCloudFileNotInSync = 377;
constexpr std::uint32_t kCloudFileAlreadyConnected = 378;
constexpr std::uint32_t kCloudFileInvalidRequest = 380;
constexpr std::uint32_t kCloudFileNotUnderSyncRoot = 390;
constexpr std::uint32_t kCloudFileInUse = 391;
constexpr std::uint32_t kCloudFilePinned = 392;
constexpr std::uint32_t kCloudFileRequestCanceled = 398;

constexpr std::uint32_t kCloudFileRequestTimeout = 426;
constexpr std::uint32_t kOplockHandleClosed = 803;
constexpr std::uint32_t kOperationAborted = 995;
}  // namespace win32_error

constexpr Hresult kOk = 0;
constexpr Hresult kFail = static_cast<Hresult>(0x80004005u);
constexpr Hresult kNotImplemented = static_cast<Hresult>(0x80004001u);
constexpr Hresult kInvalidArg = static_cast<Hresult>(0x80070057u);
constexpr Hresult kOutOfMemory = static_cast<Hresult>(0x8007000Eu);
constexpr Hresult kFileNotFound = from_win32(win32_error::kFileNotFound);
constexpr Hresult kPathNotFound = from_win32(win32_error::kPathNotFound);
constexpr Hresult kAccessDenied = from_win32(win32_error::kAccessDenied);
constexpr Hresult kInvalidHandle = from_win32(win32_error::kInvalidHandle);
constexpr Hresult kSharingViolation = from_win32(win32_error::kSharingViolation);
constexpr Hresult kDirNotEmpty = from_win32(win32_error::kDirNotEmpty);
constexpr Hresult kDirectoryInvalid = from_win32(win32_error::kDirectoryInvalid);
constexpr Hresult kAlreadyExists = from_win32(win32_error::kAlreadyExists);
constexpr Hresult kProviderNotRunning = from_win32(win32_error::kCloudFileProviderNotRunning);
constexpr Hresult kNotInSync = from_win32(win32_error::kCloudFileNotInSync);
constexpr Hresult kAlreadyConnected = from_win32(win32_error::kCloudFileAlreadyConnected);
constexpr Hresult kInvalidRequest = from_win32(win32_error::kCloudFileInvalidRequest);
constexpr Hresult kNotUnderSyncRoot = from_win32(win32_error::kCloudFileNotUnderSyncRoot);
constexpr Hresult kPinned = from_win32(win32_error::kCloudFilePinned);
constexpr Hresult kInUse = from_win32(win32_error::kCloudFileInUse);
constexpr Hresult kRequestCanceled = from_win32(win32_error::kCloudFileRequestCanceled);
constexpr Hresult kNotACloudFile = from_win32(win32_error::kNotACloudFile);
constexpr Hresult kRequestTimeout = from_win32(win32_error::kCloudFileRequestTimeout);
constexpr Hresult kOplockHandleClosed = from_win32(win32_error::kOplockHandleClosed);
constexpr Hresult kInvalidName = from_win32(win32_error::kInvalidName);
constexpr Hresult kOperationAborted = from_win32(win32_error::kOperationAborted);

// Completion statuses a provider puts into its answers.
constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001u);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022u);

// The system's message for a value, or none when the system has none.
std::optional<std::string_view> system_message(Hresult hr);
// "{message} (0x8007018E)", or "0x8007018E" alone.
std::string hresult_text(Hresult hr);
// "0x8007018E": eight upper-case hexadecimal digits.
std::string hresult_hex(Hresult hr);

}  // namespace ombrix_platform::win32
