#pragma once
// The file handles that protected handles lend (cloud_files::get_win32_handle_from_protected_handle): they
// name the protected handle's file and live as long as it does. Internal to the platform.

#include <cstdint>
#include <memory>

#include "platform/win32/files.hpp"

namespace ombrix_platform::filter {
class Filter;
}

namespace ombrix_platform::win32 {

// The handle lent by `protected_handle` of `filter` (the same one each time).
Handle lend_protected(std::shared_ptr<filter::Filter> filter, std::int64_t protected_handle);
// Called when the protected handle closes.
void return_protected(std::int64_t protected_handle);

}  // namespace ombrix_platform::win32
