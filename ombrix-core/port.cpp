#include "ombrix-core/port.hpp"

#include <unistd.h>

#include <climits>

#include "ombrix-core/text/text.hpp"

namespace ombrix_core::port {

std::string LocalStore::device() const {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string text(name);
  if (text::is_utf8(text)) return text;
  // Not UTF-8: keep the ASCII and replace every other byte.
  std::string replaced;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      replaced += c;
    } else {
      replaced += "\xEF\xBF\xBD";
    }
  }
  return replaced;
}

}  // namespace ombrix_core::port
