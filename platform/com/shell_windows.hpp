#pragma once
// The collection of open Explorer windows as COM serves it: the class ShellWindows, created in the local
// server context, answers IShellWindows; each item answers IWebBrowser2 with the location the window shows
// (shell::window_locations). A collection is a snapshot of the windows open when it was created.
// Tests make calls fail with faults::check: "get_count", and "get_location_url" (for one location or any).
// Safe from any thread.

#include <cstdint>
#include <string>

#include "platform/com/com.hpp"

namespace ombrix_platform::com {

constexpr Guid kShellWindowsClsid = guid("{9BA05972-F6A8-11CF-A442-00A0C90A8F39}");

class IShellWindows : public IDispatch {
 public:
  static constexpr Guid kIid = guid("{85CB6900-4D95-11CF-960C-0080C7F4EE85}");
  using Parent = IDispatch;
  virtual Hresult get_count(std::int32_t* count) = 0;
  // The window at `index` (an I4 variant). An index past the end gives kFalse and a null item.
  virtual Hresult item(const Variant& index, IDispatch** out) = 0;

 protected:
  ~IShellWindows() = default;
};

class IWebBrowser2 : public IDispatch {
 public:
  static constexpr Guid kIid = guid("{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}");
  using Parent = IDispatch;
  virtual Hresult get_location_url(std::u16string* url) = 0;

 protected:
  ~IWebBrowser2() = default;
};

// The class object of the collection when `clsid` is ShellWindows and `class_context` reaches local servers;
// null otherwise. Used by get_class_object.
Ptr<IUnknown> shell_windows_class_object(const Guid& clsid, std::uint32_t class_context);

}  // namespace ombrix_platform::com
