#include "platform/com/shell_windows.hpp"

#include <vector>

#include "platform/faults/faults.hpp"
#include "platform/shell/explorer.hpp"

namespace ombrix_platform::com {

namespace {

class Browser final : public Object<IWebBrowser2> {
 public:
  explicit Browser(std::u16string location) : location_(std::move(location)) {}
  Hresult get_location_url(std::u16string* url) override {
    if (!url) return kPointer;
    if (auto hr = faults::check("get_location_url", location_)) return *hr;
    *url = location_;
    return win32::kOk;
  }

 private:
  std::u16string location_;
};

class Windows final : public Object<IShellWindows> {
 public:
  // The Explorer windows, and the folders other programs show through a mounted sync root.
  Windows() : locations_(shell::shown_locations()) {}
  Hresult get_count(std::int32_t* count) override {
    if (!count) return kPointer;
    if (auto hr = faults::check("get_count")) return *hr;
    *count = static_cast<std::int32_t>(locations_.size());
    return win32::kOk;
  }
  Hresult item(const Variant& index, IDispatch** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    if (index.type != Variant::Type::I4) return win32::kInvalidArg;
    if (index.i4 < 0 || static_cast<std::size_t>(index.i4) >= locations_.size()) return kFalse;
    *out = make<IDispatch, Browser>(locations_[static_cast<std::size_t>(index.i4)]).detach();
    return win32::kOk;
  }

 private:
  std::vector<std::u16string> locations_;
};

class Factory final : public Object<IClassFactory, IAgileObject> {
 public:
  Hresult create_instance(IUnknown* outer, const Guid& iid, void** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    if (outer) return kNoAggregation;
    return make<IShellWindows, Windows>()->query_interface(iid, out);
  }
  Hresult lock_server(bool) override { return win32::kOk; }
};

}  // namespace

Ptr<IUnknown> shell_windows_class_object(const Guid& clsid, std::uint32_t class_context) {
  if (clsid != kShellWindowsClsid || (class_context & context::kLocalServer) == 0) return {};
  return make<IClassFactory, Factory>().as<IUnknown>();
}

}  // namespace ombrix_platform::com
