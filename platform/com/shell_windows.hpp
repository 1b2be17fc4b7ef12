#pragma once
// The class object of the Explorer window collection (com.hpp's ShellWindows), which the class table serves
// itself. Internal to COM.

#include <cstdint>

#include "platform/com/com.hpp"

namespace ombrix_platform::com {

// The class object when `clsid` is ShellWindows and `class_context` reaches local servers; null otherwise.
Ptr<IUnknown> shell_windows_class_object(const Guid& clsid, std::uint32_t class_context);

}  // namespace ombrix_platform::com
