#include "ombrix-core/port.hpp"

#include <unistd.h>

#include <climits>

namespace ombrix_core::port {

namespace {

// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size() && !(len == 2 && b < 0xc2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (ok && len == 3) {
      auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(b == 0xe0 && b1 < 0xa0) && !(b == 0xed && b1 >= 0xa0);  // overlong, surrogates
    }
    if (ok && len == 4) {
      auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(b == 0xf0 && b1 < 0x90) && !(b == 0xf4 && b1 >= 0x90) && b <= 0xf4;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string LocalStore::device() const {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return valid_utf8(name);
}

}  // namespace ombrix_core::port
