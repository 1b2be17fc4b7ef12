#include "ombrix-core/port.hpp"

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::port {

std::optional<LocalMeta> LocalStore::metadata(const RelPath& path) const {
  auto meta = os::metadata(backing(path));
  if (!meta || meta->kind == os::Kind::Missing) return std::nullopt;
  return LocalMeta{meta->kind == os::Kind::Regular, meta->size, meta->last_write};
}

std::string LocalStore::device() const {
  std::string name = os::host_name();
  if (text::is_utf8(name)) return name;
  // Not UTF-8: keep the ASCII and replace every other byte.
  std::string replaced;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x80) {
      replaced += c;
    } else {
      replaced += "\xEF\xBF\xBD";
    }
  }
  return replaced;
}

}  // namespace ombrix_core::port
