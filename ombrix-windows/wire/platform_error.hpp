#pragma once
// The wire layer's error for a failed platform call: an I/O error of kind other whose text is the platform
// error as win32::hresult_text writes it (the system's message and the HRESULT), after the call's name when
// the caller's contract names it ("CfConnectSyncRoot: {}"); and the one test of a failure for a missing path.

#include <expected>
#include <string>
#include <string_view>

#include "ombrix-core/io_error.hpp"
#include "platform/win32/hresult.hpp"

namespace ombrix_windows::wire {

inline std::unexpected<ombrix_core::IoError> platform_error(ombrix_platform::win32::Hresult hr) {
  return std::unexpected(ombrix_core::IoError::other(ombrix_platform::win32::hresult_text(hr)));
}
inline std::unexpected<ombrix_core::IoError> platform_error(std::string_view call, ombrix_platform::win32::Hresult hr) {
  return std::unexpected(
      ombrix_core::IoError::other(std::string(call) + ": " + ombrix_platform::win32::hresult_text(hr)));
}

// Whether a platform call failed for want of anything at the path: the entry, or a folder on its way to it.
inline bool is_missing(ombrix_platform::win32::Hresult hr) {
  return hr == ombrix_platform::win32::kFileNotFound || hr == ombrix_platform::win32::kPathNotFound;
}

}  // namespace ombrix_windows::wire
