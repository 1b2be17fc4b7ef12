/*
 * Answers the identity queries from the local machine. The SID is hashed from the machine id and
 * the user id, the computer name is the upper-cased host name, and the executable's path is read
 * from /proc and returned in platform form.
 */
#include "platform/win32/identity.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/faults/faults.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::win32 {

namespace {

// Computes the 64-bit FNV-1a hash of the bytes, which spreads the machine id over the SID's
// sub-authorities.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

}  // namespace

Hresult current_user_sid(std::u16string* sid) {
  if (auto injected = faults::check("current_user_sid")) return *injected;
  std::string machine;
  std::ifstream in("/etc/machine-id");
  std::getline(in, machine);
  // A missing or empty machine-id file leaves the line empty, so the host name is used instead.
  // The zeroed buffer, filled to at most its size minus one, keeps the name terminated.
  if (machine.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    machine = host;
  }
  std::uint64_t a = fnv1a(machine), b = fnv1a(machine + "/2");
  // Maps a hash into the range 100000000 to 4099999999, which fits in 32 bits; a hash of 0 gives
  // 100000000.
  auto sub = [](std::uint64_t v) { return static_cast<std::uint32_t>(v % 4000000000u) + 100000000u; };
  if (sid)
    *sid = ombrix_core::text::utf16_from_utf8(
        fmt::format("S-1-5-21-{}-{}-{}-{}", sub(a), sub(a >> 32), sub(b), 1000u + ::getuid()));
  return kOk;
}

Hresult computer_name(std::u16string* name) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return kFail;
  std::string upper = host;
  // Only ASCII letters are upper-cased; every other byte passes through unchanged.
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name) *name = ombrix_core::text::utf16_from_utf8(upper);
  return kOk;
}

Hresult executable_path(std::u16string* path) {
  if (auto injected = faults::check("executable_path")) return *injected;
  char buffer[4096];
  // readlink does not terminate the text, so the returned length n bounds the view below.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return kFileNotFound;
  if (path) *path = platform_path(std::string_view(buffer, static_cast<std::size_t>(n)));
  return kOk;
}

}  // namespace ombrix_platform::win32
