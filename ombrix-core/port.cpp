#include "ombrix-core/port.hpp"

#include <system_error>

#include "ombrix-core/os/os.hpp"
#include "ombrix-core/text/text.hpp"

namespace ombrix_core::port {

std::optional<LocalMeta> LocalStore::metadata(const RelPath& path) const {
  const std::filesystem::path file = backing(path);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  LocalMeta meta;
  if (std::filesystem::is_regular_file(status)) {
    meta.regular = true;
    meta.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
  }
  meta.last_write = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return meta;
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
