/*
 * Turns an HRESULT into text. system_message looks the value up in a fixed table, hresult_hex
 * formats the raw value, and hresult_text joins the two, using the hex alone when the table has no
 * message.
 */
#include "platform/win32/hresult.hpp"

#include <fmt/format.h>

namespace ombrix_platform::win32 {

// Whole values outside the Win32 facility are matched first, then Win32 errors by their low 16
// bits; any other value yields none.
std::optional<std::string_view> system_message(Hresult hr) {
  // The value is cast to unsigned so the case labels can be written as plain 0x8xxxxxxx hex
  // values.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0: return "The operation completed successfully.";
    case 0x80004005u: return "Unspecified error";
    case 0x80004001u: return "Not implemented";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    default: break;
  }
  // Only values of the form 0x8007xxxx carry a Win32 code. For example, 0x80070005 has low bits 5
  // (kAccessDenied) and gives "Access is denied.", while 0x8007ABCD passes this test but matches
  // no case below.
  if ((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) != 0x80070000u) return std::nullopt;
  switch (static_cast<std::uint32_t>(hr) & 0xFFFFu) {
    case win32_error::kFileNotFound: return "The system cannot find the file specified.";
    case win32_error::kPathNotFound: return "The system cannot find the path specified.";
    case win32_error::kAccessDenied: return "Access is denied.";
    case win32_error::kInvalidHandle: return "The handle is invalid.";
    case win32_error::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win32_error::kDirNotEmpty: return "The directory is not empty.";
    case win32_error::kDirectoryInvalid: return "The directory name is invalid.";
    case win32_error::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case win32_error::kCloudFileProviderNotRunning: return "The cloud file provider is not running.";
    case win32_error::kCloudFileNotInSync: return "The file is not in sync with the cloud.";
    case win32_error::kCloudFileAlreadyConnected: return "The cloud sync root is already connected with another cloud sync provider.";
    case win32_error::kCloudFileInvalidRequest: return "The cloud operation is invalid.";
    case win32_error::kCloudFileNotUnderSyncRoot: return "The operation is only supported on files under a cloud sync root.";
    case win32_error::kCloudFileInUse: return "The operation cannot be performed on cloud files in use.";
    case win32_error::kCloudFilePinned: return "The operation cannot be performed on pinned cloud files.";
    case win32_error::kCloudFileRequestCanceled: return "The cloud operation was canceled by user.";
    case win32_error::kNotACloudFile: return "The operation is only supported on cloud files.";
    case win32_error::kCloudFileRequestTimeout: return "The cloud operation was not completed before the time-out period expired.";
    case win32_error::kOplockHandleClosed:
      return "The handle with which this oplock was associated has been closed. The oplock is now broken.";
    case win32_error::kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case win32_error::kOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    // These codes have no named constant in win32_error, so they are matched by number.
    case 259: return "No more data is available.";
    case 1018: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return std::nullopt;
  }
}

// The unsigned cast keeps a negative value from printing with a sign, and {:08X} pads to eight
// upper-case digits, so 1 becomes "0x00000001".
std::string hresult_hex(Hresult hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

// For example, from_win32(398) gives "The cloud operation was canceled by user. (0x8007018E)".
std::string hresult_text(Hresult hr) {
  if (auto message = system_message(hr)) return fmt::format("{} ({})", *message, hresult_hex(hr));
  return hresult_hex(hr);
}

}  // namespace ombrix_platform::win32
