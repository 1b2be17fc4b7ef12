#pragma once
// A registry key handle of the wire layer's own, closed when dropped (a close failure is of no use to anyone
// here). Move-only; one owner.

#include <utility>

#include "platform/registry/registry.hpp"

namespace ombrix_windows::wire {

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&& o) noexcept : key_(std::exchange(o.key_, 0)) {}
  RegistryKey& operator=(RegistryKey o) noexcept {
    std::swap(key_, o.key_);
    return *this;
  }
  ~RegistryKey() {
    if (key_) ombrix_platform::registry::close_key(key_);
  }

  // Opens `subkey` below `parent` (open_key, or create_key with `create`); the platform's result.
  ombrix_platform::win32::Hresult open(ombrix_platform::registry::Key parent, std::u16string_view subkey,
                                       std::uint32_t access, bool create = false) {
    *this = RegistryKey();
    return create ? ombrix_platform::registry::create_key(parent, subkey, access, &key_)
                  : ombrix_platform::registry::open_key(parent, subkey, access, &key_);
  }
  ombrix_platform::registry::Key get() const { return key_; }

 private:
  ombrix_platform::registry::Key key_ = 0;
};

}  // namespace ombrix_windows::wire
